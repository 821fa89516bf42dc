// Per-user locations that differ between Linux, macOS and Windows: the home directory, "~"
// expansion and the per-user log directory. Pure functions of their inputs and the user database;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/environment.h"

namespace platform {

// The current user's home directory: HOME (USERPROFILE on Windows) when set, else the user
// database. Trailing separators are dropped except for the root itself.
std::string home_directory(const Environment& env);

// Expands a leading "~" (the current user) or "~name" (that user) to the home directory; any other
// path, and a "~name" of an unknown user, is returned unchanged.
std::string expand_user(const std::string& path, const Environment& env);

// The per-user log directory of application `app` by `author`:
// Linux: $XDG_CACHE_HOME/<app>/log (~/.cache when XDG_CACHE_HOME is unset or blank);
// macOS: ~/Library/Logs/<app>; Windows: %LOCALAPPDATA%\<author>\<app>\Logs.
std::string user_log_dir(std::string_view app, std::string_view author, const Environment& env);

}  // namespace platform
