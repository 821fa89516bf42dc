// XmlRpcValue: one value of the test tool's XML-RPC interface (string, int, bool, double,
// dateTime kept as the received text, bytes, array, struct with keys in the order received,
// and nil, which exists only so that a null from JSON can be refused before a call is sent).
// A plain value type: not synchronised, copy it between threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace agent::drive {

// Thrown when a value has not the shape an operation needs (a missing member, a wrong type,
// a value JSON cannot hold). The message names what was wrong.
class XmlRpcTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class XmlRpcValue {
 public:
  struct Nil {
    bool operator==(const Nil&) const = default;
  };
  struct DateTime {
    std::string text;  // as received, e.g. "20240102T03:04:05"
    bool operator==(const DateTime&) const = default;
  };
  struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
  };
  using Array = std::vector<XmlRpcValue>;
  using Member = std::pair<std::string, XmlRpcValue>;
  using Struct = std::vector<Member>;  // keys unique, in insertion order
  using Storage =
      std::variant<Nil, std::string, std::int64_t, bool, double, DateTime, Bytes, Array, Struct>;

  XmlRpcValue() = default;  // nil
  XmlRpcValue(std::string text) : v_(std::move(text)) {}
  XmlRpcValue(const char* text) : v_(std::string(text)) {}
  XmlRpcValue(std::int64_t number) : v_(number) {}
  XmlRpcValue(int number) : v_(static_cast<std::int64_t>(number)) {}
  XmlRpcValue(bool flag) : v_(flag) {}
  XmlRpcValue(double number) : v_(number) {}
  XmlRpcValue(DateTime value) : v_(std::move(value)) {}
  XmlRpcValue(Bytes value) : v_(std::move(value)) {}
  XmlRpcValue(Array items) : v_(std::move(items)) {}
  XmlRpcValue(Struct members) : v_(std::move(members)) {}

  static XmlRpcValue empty_struct() { return XmlRpcValue(Struct{}); }

  bool is_nil() const { return std::holds_alternative<Nil>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_datetime() const { return std::holds_alternative<DateTime>(v_); }
  bool is_bytes() const { return std::holds_alternative<Bytes>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_struct() const { return std::holds_alternative<Struct>(v_); }

  // Typed access; throws XmlRpcTypeError when the value holds another type.
  const std::string& as_string() const { return get<std::string>("string"); }
  std::int64_t as_int() const { return get<std::int64_t>("int"); }
  bool as_bool() const { return get<bool>("boolean"); }
  double as_double() const { return get<double>("double"); }
  const DateTime& as_datetime() const { return get<DateTime>("dateTime"); }
  const Bytes& as_bytes() const { return get<Bytes>("base64"); }
  const Array& as_array() const { return get<Array>("array"); }
  Array& as_array() { return get_mut<Array>("array"); }
  const Struct& as_struct() const { return get<Struct>("struct"); }
  Struct& as_struct() { return get_mut<Struct>("struct"); }

  // Struct members. `find` returns nullptr when absent (or when this is not a struct);
  // `at` throws XmlRpcTypeError naming the key; `set` keeps an existing key's place.
  const XmlRpcValue* find(std::string_view key) const;
  XmlRpcValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const XmlRpcValue& at(std::string_view key) const;
  void set(std::string key, XmlRpcValue value);
  bool erase(std::string_view key);

  // Python truthiness: nil, false, 0, 0.0, empty text/bytes/array/struct are false.
  bool truthy() const;
  // Number of members of an array or struct, characters of a text, bytes of a byte string.
  std::size_t size() const;

  // Name of the held type as XML-RPC writes it ("string", "int", "struct", ...; "nil").
  std::string type_name() const;

  const Storage& storage() const { return v_; }
  bool operator==(const XmlRpcValue& other) const = default;

  // JSON conversion. From JSON: null->nil, integers->int (unsigned above int64 -> double),
  // reals->double, objects->struct in order. To JSON fails (XmlRpcTypeError, "Object of type
  // DateTime is not JSON serializable" / "... bytes ...") for dateTime and bytes values.
  static XmlRpcValue from_json(const nlohmann::ordered_json& json);
  nlohmann::ordered_json to_json() const;

 private:
  template <typename T>
  const T& get(const char* name) const {
    if (const T* p = std::get_if<T>(&v_)) return *p;
    throw XmlRpcTypeError("expected " + std::string(name) + " but found " + type_name());
  }
  template <typename T>
  T& get_mut(const char* name) {
    if (T* p = std::get_if<T>(&v_)) return *p;
    throw XmlRpcTypeError("expected " + std::string(name) + " but found " + type_name());
  }

  Storage v_;
};

}  // namespace agent::drive
