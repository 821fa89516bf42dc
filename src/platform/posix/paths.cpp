#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

// Home directory from the user database; empty when the entry is missing.
std::string passwd_home(const char* user) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = user == nullptr
                     ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                     : getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
  return found->pw_dir;
}

std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

}  // namespace

std::string home_directory(const Environment& env) {
  if (auto home = env_value(env, "HOME")) return strip_trailing_slashes(*home);
  return strip_trailing_slashes(passwd_home(nullptr));
}

std::string expand_user(const std::string& path, const Environment& env) {
  if (path.empty() || path[0] != '~') return path;
  const auto slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? slash : slash - 1);
  std::string home;
  if (user.empty()) {
    home = home_directory(env);
  } else {
    home = passwd_home(user.c_str());
    if (home.empty()) return path;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  std::string expanded = home + rest;
  return expanded.empty() ? "/" : expanded;
}

std::string user_log_dir(std::string_view app, std::string_view /*author*/,
                         const Environment& env) {
#if defined(__APPLE__)
  return home_directory(env) + "/Library/Logs/" + std::string(app);
#else
  std::string cache;
  if (auto xdg = env_value(env, "XDG_CACHE_HOME"); xdg && !is_blank(*xdg)) {
    cache = strip_trailing_slashes(*xdg);
  } else {
    cache = home_directory(env) + "/.cache";
  }
  return cache + "/" + std::string(app) + "/log";
#endif
}

}  // namespace platform
