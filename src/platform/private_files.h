// Files and sockets that programs started by this process must not inherit: the log file opened
// that way, and a mark for descriptors that libraries opened without it. Stateless; safe from
// any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace platform {

// Opens `path` for appending in binary mode (created when missing, mode 0644 on POSIX) so that
// child processes do not inherit it. nullptr on failure, with errno set.
std::FILE* open_for_append(const std::string& path);

// Opens `path` for reading in binary mode so that child processes do not inherit it; through
// the path's own form (UTF-16 on Windows), never a narrow name in the ANSI code page. nullptr on
// failure, with errno set.
std::FILE* open_for_reading(const std::filesystem::path& path);

// The same, only for a regular file (links followed), decided on what was opened: a FIFO or a
// device put under the name is neither waited on nor read. nullptr with errno set (EISDIR for a
// folder, EINVAL for anything else that is not a regular file).
std::FILE* open_regular_for_reading(const std::filesystem::path& path);

// A socket as socket(2) makes it, but not inherited by child processes (atomically where the
// system allows). -1 on failure (INVALID_SOCKET on Windows), with the system's error set.
std::intptr_t open_private_socket(int family, int type, int protocol);

// Marks an open descriptor (a SOCKET on Windows) as not inherited by child processes started
// later. For descriptors that a library creates without that flag; failures are ignored (the
// child side closes what it does not need anyway).
void keep_from_child_processes(std::intptr_t native_handle);

}  // namespace platform
