// Test helpers at the operating system's level. Portable: making a large sparse file, whether
// this build can make symbolic links, and whether what this process holds open on a file stays out
// of the programs it starts (close-on-exec on POSIX, no HANDLE_FLAG_INHERIT on Windows). POSIX only
// (Linux's /proc for the last): every free file descriptor taken (so the next open fails with
// EMFILE), a check run as an unprivileged user (root reads any folder, so permission refusals need
// a user without its rights), and the close-on-exec flag of this process's descriptors. Test code
// only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
// winsock2.h before windows.h, which would otherwise bring the old winsock.h: a test batched
// into the same translation unit may use Asio's sockets.
#include <winsock2.h>
// (kept apart so that include sorting leaves the order)
#include <windows.h>
// (after windows.h, which it builds on)
#include <winioctl.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace test_support {

// Sets the modification (and access) time of `path`; false when the system refused. On Windows
// through SetFileTime, which keeps 100 ns units (the C runtime's utime keeps whole seconds).
inline bool set_modification_time(const std::filesystem::path& path, std::int64_t seconds,
                                  long nanoseconds) {
#ifdef _WIN32
  // FILETIME counts 100 ns units since 1601-01-01.
  constexpr std::int64_t kEpochIn100ns = 116444736000000000;
  const std::int64_t units = kEpochIn100ns + seconds * 10000000 + nanoseconds / 100;
  FILETIME time{.dwLowDateTime = static_cast<DWORD>(units & 0xffffffff),
                .dwHighDateTime = static_cast<DWORD>(units >> 32)};
  HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool set = ::SetFileTime(file, nullptr, &time, &time) != 0;
  ::CloseHandle(file);
  return set;
#else
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                             {static_cast<time_t>(seconds), nanoseconds}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

// Makes `path` a file of `size` bytes that takes no room on disk: on POSIX by truncating it to
// that size. On Windows std::filesystem::resize_file goes through the C runtime's _chsize_s,
// which writes every added zero; there the file is marked sparse and its end moved instead (Wine
// moves it with ftruncate). False when the system refused.
inline bool make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
#ifdef _WIN32
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  // Not every file system has sparse files: without, the end is moved all the same.
  ::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  const bool made =
      ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) != 0 && ::SetEndOfFile(file) != 0;
  ::CloseHandle(file);
  return made;
#else
  std::error_code error;
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, size, error);
  return !error;
#endif
}

// MinGW-w64's libstdc++ cannot create symbolic links (std::filesystem::create_symlink fails with
// ENOSYS), so a test whose subject is a link skips on Windows with this reason; link handling
// there must be checked with what Windows itself offers (reparse points, junctions).
#ifdef _WIN32
inline constexpr bool kCanMakeSymlinks = false;
#else
inline constexpr bool kCanMakeSymlinks = true;
#endif
#define NUV_SKIP_UNLESS_SYMLINKS()                                                     \
  if (!::test_support::kCanMakeSymlinks)                                               \
  GTEST_SKIP() << "MinGW-w64's libstdc++ cannot create symbolic links (ENOSYS); link " \
                  "handling on Windows is checked with reparse points, not here"

#ifdef _WIN32

// For every handle of this process open on the file `path` (UTF-8), whether it is kept from child
// processes (no HANDLE_FLAG_INHERIT): the Windows counterpart of close-on-exec. A file is told by
// its volume and file index, so any name or handle kind (C runtime or CreateFileW) is found.
// Handle values are multiples of 4; the search stops after a run of values that name nothing.
inline std::vector<bool> close_on_exec_of_file(const std::string& path) {
  std::wstring wide(static_cast<std::size_t>(::MultiByteToWideChar(
                        CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0)),
                    L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(),
                        static_cast<int>(wide.size()));
  const auto identity = [](HANDLE handle) -> std::optional<std::tuple<DWORD, DWORD, DWORD>> {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return std::tuple{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  };
  HANDLE probe =
      ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return {};
  const auto wanted = identity(probe);
  ::CloseHandle(probe);
  if (!wanted) return {};
  std::vector<bool> out;
  constexpr std::uintptr_t kEmptyRunToStop = 4096;
  for (std::uintptr_t value = 4, empty_run = 0; empty_run < kEmptyRunToStop; value += 4) {
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!::GetHandleInformation(handle, &flags)) {
      ++empty_run;
      continue;
    }
    empty_run = 0;
    // Only disk files: asking a pipe or a console for its file information may wait.
    if (::GetFileType(handle) != FILE_TYPE_DISK || identity(handle) != wanted) continue;
    out.push_back((flags & HANDLE_FLAG_INHERIT) == 0);
  }
  return out;
}

#else  // !_WIN32

// Until the end of the scope no descriptor can be opened: the soft limit is lowered and every
// descriptor below it taken. Nothing else may open files meanwhile.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// The user "nobody" on Debian.
inline constexpr uid_t kUnprivilegedUser = 65534;

// Runs `check` in a child process that is not root (it gives root up when the tests run as root)
// and ends with status 0 when `check` held, 1 when not. Use inside EXPECT_EXIT.
[[noreturn]] inline void run_unprivileged(const std::function<bool()>& check) {
  if (::geteuid() == 0 && (::setgid(kUnprivilegedUser) != 0 || ::setuid(kUnprivilegedUser) != 0)) {
    std::_Exit(2);
  }
  std::_Exit(check() ? 0 : 1);
}

// What in_bind_mount gives when the system does not let this process mount (no right to).
inline constexpr int kMountRefused = 77;

// Runs `check` in a child process with a mount namespace of its own, in which the folder `source`
// is also mounted on the folder `target` (so a folder can appear inside itself); nothing of the
// mount outlives the child or is seen by anyone else. Gives 0 when `check` held, 1 when it did
// not or threw, kMountRefused when the mount could not be made.
inline int in_bind_mount(const std::string& source, const std::string& target,
                         const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kMountRefused);
    }
    try {
      ::_exit(check() ? 0 : 1);
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

// The close-on-exec flag of every descriptor of this process for which `select(fd, target)`
// holds, `target` being what /proc says the descriptor is open on.
inline std::vector<bool> close_on_exec_of(
    const std::function<bool(int, const std::string&)>& select) {
  std::vector<bool> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !select(fd, target)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) out.push_back((flags & FD_CLOEXEC) != 0);
  }
  return out;
}

// ... of the descriptors open on the file `path`.
inline std::vector<bool> close_on_exec_of_file(const std::string& path) {
  const std::string wanted = std::filesystem::canonical(path).string();
  return close_on_exec_of([&](int, const std::string& target) { return target == wanted; });
}

// ... of the sockets connected to port `port` (on any address).
inline std::vector<bool> close_on_exec_of_connections_to(int port) {
  return close_on_exec_of([port](int fd, const std::string& target) {
    if (!target.starts_with("socket:")) return false;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
    if (peer.ss_family != AF_INET) return false;
    return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) == port;
  });
}

#endif  // !_WIN32

}  // namespace test_support
