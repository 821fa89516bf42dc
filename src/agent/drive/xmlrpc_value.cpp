#include "agent/drive/xmlrpc_value.h"

#include <limits>
#include <string_view>
#include <unordered_map>

namespace agent::drive {

const XmlRpcValue* XmlRpcValue::find(std::string_view key) const {
  const auto* members = std::get_if<Struct>(&v_);
  if (members == nullptr) return nullptr;
  for (const auto& [name, value] : *members) {
    if (name == key) return &value;
  }
  return nullptr;
}

XmlRpcValue* XmlRpcValue::find(std::string_view key) {
  return const_cast<XmlRpcValue*>(std::as_const(*this).find(key));
}

const XmlRpcValue& XmlRpcValue::at(std::string_view key) const {
  if (!is_struct()) {
    throw XmlRpcTypeError("expected struct with member '" + std::string(key) + "' but found " +
                          type_name());
  }
  if (const XmlRpcValue* value = find(key)) return *value;
  throw XmlRpcTypeError("'" + std::string(key) + "'");
}

void XmlRpcValue::set(std::string key, XmlRpcValue value) {
  if (XmlRpcValue* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  as_struct().emplace_back(std::move(key), std::move(value));
}

bool XmlRpcValue::erase(std::string_view key) {
  auto* members = std::get_if<Struct>(&v_);
  if (members == nullptr) return false;
  for (auto it = members->begin(); it != members->end(); ++it) {
    if (it->first == key) {
      members->erase(it);
      return true;
    }
  }
  return false;
}

bool XmlRpcValue::truthy() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Nil>) {
          return false;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return v != 0;
        } else if constexpr (std::is_same_v<T, double>) {
          return v != 0.0;
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return true;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return !v.data.empty();
        } else {
          return !v.empty();
        }
      },
      v_);
}

std::size_t XmlRpcValue::size() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return s->size();
  if (const auto* b = std::get_if<Bytes>(&v_)) return b->data.size();
  if (const auto* a = std::get_if<Array>(&v_)) return a->size();
  if (const auto* m = std::get_if<Struct>(&v_)) return m->size();
  return 0;
}

std::string XmlRpcValue::type_name() const {
  static constexpr const char* kNames[] = {"nil",      "string", "int",   "boolean", "double",
                                           "dateTime", "base64", "array", "struct"};
  return kNames[v_.index()];
}

XmlRpcValue XmlRpcValue::from_json(const nlohmann::ordered_json& json) {
  using Type = nlohmann::ordered_json::value_t;
  switch (json.type()) {
    case Type::null:
      return XmlRpcValue();
    case Type::boolean:
      return XmlRpcValue(json.get<bool>());
    case Type::number_integer:
      return XmlRpcValue(json.get<std::int64_t>());
    case Type::number_unsigned: {
      const auto n = json.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return XmlRpcValue(static_cast<std::int64_t>(n));
      }
      return XmlRpcValue(static_cast<double>(n));
    }
    case Type::number_float:
      return XmlRpcValue(json.get<double>());
    case Type::string:
      return XmlRpcValue(json.get<std::string>());
    case Type::array: {
      Array items;
      items.reserve(json.size());
      for (const auto& item : json) items.push_back(from_json(item));
      return XmlRpcValue(std::move(items));
    }
    case Type::object: {
      Struct members;
      members.reserve(json.size());
      for (auto it = json.begin(); it != json.end(); ++it) {
        members.emplace_back(it.key(), from_json(it.value()));
      }
      return XmlRpcValue(std::move(members));
    }
    default:
      throw XmlRpcTypeError("unsupported JSON value");
  }
}

nlohmann::ordered_json XmlRpcValue::to_json() const {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Nil>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, DateTime>) {
          throw XmlRpcTypeError("Object of type DateTime is not JSON serializable");
        } else if constexpr (std::is_same_v<T, Bytes>) {
          throw XmlRpcTypeError("Object of type bytes is not JSON serializable");
        } else if constexpr (std::is_same_v<T, Array>) {
          auto out = nlohmann::ordered_json::array();
          for (const auto& item : v) out.push_back(item.to_json());
          return out;
        } else if constexpr (std::is_same_v<T, Struct>) {
          // Members are appended to the object's storage directly: its own insertion looks for
          // the key first, which made large structs quadratic. The index keeps a repeated key
          // (possible in a Struct built by hand) to its first place with the last value, as
          // that insertion would.
          auto out = nlohmann::ordered_json::object();
          auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(
              out.get_ref<nlohmann::ordered_json::object_t&>());
          members.reserve(v.size());
          std::unordered_map<std::string_view, std::size_t> index;
          index.reserve(v.size());
          for (const auto& [key, value] : v) {
            const auto [place, added] = index.try_emplace(key, members.size());
            if (added) {
              members.emplace_back(key, value.to_json());
            } else {
              members[place->second].second = value.to_json();
            }
          }
          return out;
        } else {
          return nlohmann::ordered_json(v);
        }
      },
      v_);
}

}  // namespace agent::drive
