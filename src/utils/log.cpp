#include "utils/log.h"

#include <cxxabi.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <map>

#include "platform/thread_annotations.h"
#include "utils/utf8.h"

namespace utils::log {
namespace {

struct Registry {
  platform::Mutex mutex;
  std::vector<spdlog::sink_ptr> outputs GUARDED_BY(mutex);
  spdlog::level::level_enum level GUARDED_BY(mutex) = spdlog::level::warn;
  std::map<std::string, Logger> loggers GUARDED_BY(mutex);

  Registry() {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_pattern("%v");
    outputs.push_back(std::move(console));
  }
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: loggers outlive static teardown
  return *instance;
}

Logger make_logger(Registry& r, const std::string& name) REQUIRES(r.mutex) {
  auto logger = std::make_shared<spdlog::logger>(name, r.outputs.begin(), r.outputs.end());
  logger->set_level(r.level);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

thread_local std::string t_thread_name;
std::atomic<int> g_thread_counter{0};

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && text ? text.get() : mangled;
  // std::throw_with_nested wraps the thrown type: report the type that was thrown.
  constexpr std::string_view kNested = "std::_Nested_exception<";
  if (name.starts_with(kNested) && name.ends_with('>')) {
    name = name.substr(kNested.size(), name.size() - kNested.size() - 1);
  }
  const auto template_start = name.find('<');
  const auto cut = name.rfind("::", template_start);
  if (cut != std::string::npos) name = name.substr(cut + 2);
  return name;
}

void append_details(std::string& out, const std::exception& error) {
  if (!out.empty()) out += "\nCaused by ";
  out += exception_kind(error);
  out += ": ";
  out += cut(error.what());
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    append_details(out, cause);
  } catch (...) {
    out += "\nCaused by an unknown error";
  }
}

}  // namespace

const Logger& root() {
  static const Logger logger = get("root");
  return logger;
}

Logger get(const std::string& name) {
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) it = r.loggers.emplace(name, make_logger(r, name)).first;
  return it->second;
}

void install_outputs(std::vector<spdlog::sink_ptr> outputs, spdlog::level::level_enum level) {
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  r.outputs = std::move(outputs);
  r.level = level;
  for (auto& [name, logger] : r.loggers) {
    logger->sinks() = r.outputs;
    logger->set_level(level);
  }
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }

const std::string& thread_name() {
  if (t_thread_name.empty()) t_thread_name = next_thread_name();
  return t_thread_name;
}

std::string next_thread_name() { return "Thread-" + std::to_string(++g_thread_counter); }

std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return with_cut_note(std::string(text.substr(0, utf8::cut_point(text, limit))), text.size());
}

std::string with_cut_note(std::string shown, std::size_t full_size) {
  if (full_size > shown.size()) {
    shown += "... (" + std::to_string(full_size - shown.size()) + " more bytes not shown)";
  }
  return shown;
}

std::string exception_kind(const std::exception& error) { return demangle(typeid(error).name()); }

std::string error_details(const std::exception& error) {
  std::string out;
  append_details(out, error);
  return out;
}

std::string current_error_details() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error_details(error);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace utils::log
