#include "platform/ca_store.h"

#include <algorithm>

namespace platform {
namespace {

constexpr std::string_view kBundleVariable = "SSL_CERT_FILE";
constexpr std::string_view kFolderVariable = "SSL_CERT_DIR";
#if defined(_WIN32)
constexpr char kFolderListSeparator = ';';
#else
constexpr char kFolderListSeparator = ':';
#endif

bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' &&
         same_variable_name(entry.substr(0, name.size()), name);
}

}  // namespace

std::optional<std::string> ca_bundle_file(const Environment& env) {
  auto bundle = env_value(env, std::string(kBundleVariable));
  if (bundle && bundle->empty()) return std::nullopt;
  return bundle;
}

std::optional<std::string> ca_folder(const Environment& env) {
  auto folder = env_value(env, std::string(kFolderVariable));
  if (!folder) return std::nullopt;
  folder = folder->substr(0, folder->find(kFolderListSeparator));
  if (folder->empty()) return std::nullopt;
  return folder;
}

std::vector<std::string> without_agent_ca_bundle(std::vector<std::string> entries,
                                                 const std::optional<std::string>& agent_bundle) {
  if (!agent_bundle) return entries;
  std::erase_if(entries, [&](const std::string& entry) {
    return names_variable(entry, kBundleVariable) &&
           std::string_view(entry).substr(kBundleVariable.size() + 1) == *agent_bundle;
  });
  return entries;
}

}  // namespace platform
