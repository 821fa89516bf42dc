// Test helpers that make the operating system refuse: every free file descriptor taken (so the
// next open fails with EMFILE), and a check run as an unprivileged user (root reads any folder,
// so permission refusals need a user without its rights). POSIX only; test code only.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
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

}  // namespace test_support
