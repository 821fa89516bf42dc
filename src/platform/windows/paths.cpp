#include "platform/paths.h"

#include <windows.h>
// windows.h first
#include <shlobj.h>

#include "platform/windows/wide_text.h"

namespace platform {
namespace {

using windows::narrow;

std::string known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) out = narrow(path);
  CoTaskMemFree(path);
  return out;
}

// `path` without trailing separators, except the one of a root ("\\", "C:\\").
std::string without_trailing_separators(std::string path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/') &&
         path[path.size() - 2] != ':') {
    path.pop_back();
  }
  return path;
}

std::string profile_folder(const Environment& env) {
  if (auto profile = env_value(env, "USERPROFILE")) return *profile;
  auto drive = env_value(env, "HOMEDRIVE");
  auto path = env_value(env, "HOMEPATH");
  if (drive && path) return *drive + *path;
  return known_folder(FOLDERID_Profile);
}

}  // namespace

std::string home_directory(const Environment& env) {
  return without_trailing_separators(profile_folder(env));
}

std::string expand_user(const std::string& path, const Environment& env) {
  if (path.empty() || path[0] != '~') return path;
  const auto sep = path.find_first_of("/\\");
  const std::string user = path.substr(1, sep == std::string::npos ? sep : sep - 1);
  std::string home = home_directory(env);
  if (!user.empty()) {
    // Another user's profile is taken to sit beside ours, as Windows lays profiles out.
    const auto cut = home.find_last_of("/\\");
    if (cut == std::string::npos) return path;
    home = home.substr(0, cut + 1) + user;
  }
  return home + (sep == std::string::npos ? std::string() : path.substr(sep));
}

std::string user_log_dir(std::string_view app, std::string_view author, const Environment& env) {
  std::string base;
  if (auto local = env_value(env, "LOCALAPPDATA"); local && !local->empty()) {
    base = *local;
  } else {
    base = known_folder(FOLDERID_LocalAppData);
  }
  return base + "\\" + std::string(author) + "\\" + std::string(app) + "\\Logs";
}

}  // namespace platform
