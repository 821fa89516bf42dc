// Test helpers at the operating system's level: every free file descriptor taken (so the next
// open fails with EMFILE), a check run as an unprivileged user (root reads any folder, so
// permission refusals need a user without its rights), and the close-on-exec flag of this
// process's descriptors. POSIX (Linux's /proc for the last); test code only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace test_support {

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

}  // namespace test_support
