// POSIX side of platform/process.h: fork and exec with a pipe for the merged output, waitpid
// polling under a mutex (so two waiting threads never race for the exit status), and the process
// tree read from /proc (Linux) or libproc (macOS).
//
// The child is started by fork rather than posix_spawn because it needs steps that posix_spawn
// cannot take: a parent-death signal (Linux) and the closing of every inherited descriptor. The
// agent has other threads, so between fork and exec the child calls only async-signal-safe
// functions on data prepared before the fork.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/close_range.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "platform/thread_annotations.h"

#if defined(__APPLE__)
#include <libproc.h>
#else
#include <dirent.h>

#include <fstream>
#include <sstream>
#endif

extern char** environ;

namespace platform {
namespace {

std::string errno_text(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// An owned descriptor, closed at the end of its scope unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// `fd` moved to a number above the standard streams (still close-on-exec), so that placing the
// child's streams with dup2 can never overwrite one of the others. An agent started with a
// standard stream closed gets such low numbers from open and pipe.
Fd above_standard_streams(int fd, const std::string& what) {
  if (fd < 0) throw ProcessError(errno_text(what, errno));
  Fd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) throw ProcessError(errno_text(what, errno));
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(errno_text("pipe", errno));
#else
  if (::pipe(fds) != 0) throw ProcessError(errno_text("pipe", errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  Fd read_end = above_standard_streams(fds[0], "pipe");
  Fd write_end = above_standard_streams(fds[1], "pipe");
  return {std::move(read_end), std::move(write_end)};
}

// The paths to try for `program`, as execvp would: the name itself when it has a "/", else each
// folder of the agent's PATH (the default search path when PATH is unset) joined with it.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
    out.push_back((folder.empty() ? std::string(".") : folder) + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// What the child reports through the status pipe when it cannot exec: the step and its errno.
struct StartFailure {
  int step = 0;
  int error = 0;
};
enum StartStep : int { kGroup = 1, kDeathSignal, kParentGone, kStreams, kExec };

const char* step_text(int step) {
  switch (step) {
    case kGroup:
      return "setpgid";
    case kDeathSignal:
      return "parent-death signal";
    case kParentGone:
      return "the agent ended while starting it";
    case kStreams:
      return "standard streams";
    default:
      return nullptr;
  }
}

// Everything the child needs after the fork, prepared before it.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string> candidates;
  std::vector<const char*> candidate_paths;
  pid_t parent = 0;
  int stdin_fd = -1;
  int output_fd = -1;
  int status_fd = -1;
  int max_fd = 0;  // for closing descriptors one by one where close_range is missing
};

[[noreturn]] void fail_start(const ChildPlan& plan, int step, int error) {
  const StartFailure failure{.step = step, .error = error};
  [[maybe_unused]] const ssize_t written = ::write(plan.status_fd, &failure, sizeof failure);
  ::_exit(127);
}

// The child between fork and exec: async-signal-safe calls only. Every signal is blocked on
// entry (the parent blocked them around the fork), so no handler of the agent runs here.
[[noreturn]] void run_child(const ChildPlan& plan) {
  // Its own process group, so that the tool and everything it starts can be signalled at once.
  if (::setpgid(0, 0) != 0) fail_start(plan, kGroup, errno);
#if defined(__linux__)
  // SIGTERM when the agent dies, however it ends (a SIGKILL included). The signal is tied to the
  // thread that forked: the caller's thread must outlive the child.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_start(plan, kDeathSignal, errno);
  // The agent may have died before the signal was set: then nobody would send it.
  if (::getppid() != plan.parent) fail_start(plan, kParentGone, 0);
#endif
  if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0 || ::dup2(plan.output_fd, STDOUT_FILENO) < 0 ||
      ::dup2(plan.output_fd, STDERR_FILENO) < 0) {
    fail_start(plan, kStreams, errno);
  }
  // The tool holds nothing of the agent's but the three standard streams: every other descriptor
  // (sockets, the log file, descriptors libraries opened without close-on-exec) ends at exec.
  // The status pipe stays usable until then.
  bool marked = false;
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  marked = ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#endif
  if (!marked) {
    for (int fd = STDERR_FILENO + 1; fd < plan.max_fd; ++fd) {
      if (fd != plan.status_fd) ::close(fd);
    }
  }
  // A SIGTERM ignored or blocked by the agent would otherwise stay so in the tool, and the
  // parent-death signal would be lost.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As execvp: try each candidate; a missing or inaccessible one passes to the next.
  int error = ENOENT;
  for (const char* path : plan.candidate_paths) {
    ::execve(path, plan.argv.data(), plan.envp.data());
    if (errno == EACCES) {
      error = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  fail_start(plan, kExec, error);
}

// Blocks every signal of the calling thread for the life of the object.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_{};
};

// The child's report: nothing (the status pipe closed at exec) or one StartFailure.
std::optional<StartFailure> read_start_report(int fd) {
  StartFailure failure;
  for (;;) {
    const ssize_t n = ::read(fd, &failure, sizeof failure);
    if (n == static_cast<ssize_t>(sizeof failure)) return failure;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  int output_fd = -1;
  Mutex mutex;
  // The exit status once the child has been reaped.
  std::optional<int> status GUARDED_BY(mutex);

  // Reaps the child if it has ended.
  std::optional<int> poll_locked() REQUIRES(mutex) {
    if (status) return status;
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      status = decode_status(raw);
    } else if (r < 0 && errno != EINTR) {
      status = -1;  // not our child any more: nothing left to wait for
    }
    return status;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (impl_->output_fd >= 0) ::close(impl_->output_fd);
  MutexLock lock(impl_->mutex);
  impl_->poll_locked();
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& environment) {
  if (argv.empty()) throw ProcessError("no program to start");
  const Fd null_input =
      above_standard_streams(::open("/dev/null", O_RDONLY | O_CLOEXEC), "open /dev/null");
  Pipe output = make_pipe();
  Pipe status = make_pipe();

  ChildPlan plan;
  plan.argv = c_strings(argv);
  plan.envp = c_strings(environment);
  plan.candidates = program_candidates(argv.front());
  for (const auto& candidate : plan.candidates) plan.candidate_paths.push_back(candidate.c_str());
  plan.parent = ::getpid();
  plan.stdin_fd = null_input.get();
  plan.output_fd = output.write.get();
  plan.status_fd = status.write.get();
  rlimit files{};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                    : 1 << 16;

  pid_t pid = -1;
  int fork_error = 0;
  {
    const SignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) run_child(plan);
    fork_error = errno;
  }
  if (pid < 0) throw ProcessError(errno_text("cannot start " + argv.front(), fork_error));
  // Also set from this side, so the group exists whichever of the two runs first.
  ::setpgid(pid, pid);
  output.write.reset();
  status.write.reset();

  if (const auto failure = read_start_report(status.read.get())) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    const char* step = step_text(failure->step);
    std::string text = "cannot start " + argv.front();
    if (step != nullptr) text += std::string(": ") + step;
    throw ProcessError(failure->error != 0 ? errno_text(text, failure->error) : text);
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->output_fd = output.read.release();
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

int ChildProcess::pid() const { return impl_->pid; }

std::size_t ChildProcess::read_output(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(impl_->output_fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;  // a broken pipe ends the output like an end of file
  }
}

int ChildProcess::wait() {
  for (;;) {
    if (auto status = wait_for(std::chrono::hours(1))) return *status;
  }
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  // Polling keeps the reaping under the mutex; the step grows so a long wait costs little.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    {
      MutexLock lock(impl_->mutex);
      if (auto status = impl_->poll_locked()) return status;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

KillOutcome ChildProcess::kill() {
  // Reaping happens under the mutex only: while it is held, an unreaped id is still this child's.
  MutexLock lock(impl_->mutex);
  if (impl_->poll_locked()) return KillOutcome::kGone;
  if (::kill(impl_->pid, SIGKILL) == 0) return KillOutcome::kKilled;
  if (errno == ESRCH) return KillOutcome::kGone;
  throw ProcessError(errno_text("kill " + std::to_string(impl_->pid), errno));
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

bool process_exists(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// Every process as (parent, child) links plus names.
struct ProcessTable {
  std::multimap<int, int> children;
  std::map<int, std::string> names;
};

ProcessTable read_process_table() {
  ProcessTable table;
#if defined(__APPLE__)
  std::vector<pid_t> pids(static_cast<std::size_t>(proc_listallpids(nullptr, 0)) + 64);
  const int count = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  for (int i = 0; i < count; ++i) {
    proc_bsdinfo info{};
    if (proc_pidinfo(pids[static_cast<std::size_t>(i)], PROC_PIDTBSDINFO, 0, &info, sizeof info) ==
        static_cast<int>(sizeof info)) {
      const int pid = static_cast<int>(info.pbi_pid);
      table.children.emplace(static_cast<int>(info.pbi_ppid), pid);
      table.names[pid] = info.pbi_name[0] != '\0' ? info.pbi_name : info.pbi_comm;
    }
  }
#else
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) throw ProcessError(errno_text("cannot list /proc", errno));
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so cut at the last ")".
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int ppid = 0;
    if (!(rest >> state >> ppid)) continue;
    const int pid = std::stoi(name);
    table.children.emplace(ppid, pid);
    table.names[pid] = line.substr(open + 1, close - open - 1);
  }
#endif
  return table;
}

}  // namespace

std::vector<ProcessInfo> list_descendants(int pid) {
  const ProcessTable table = read_process_table();
  std::vector<ProcessInfo> out;
  std::deque<int> queue{pid};
  while (!queue.empty()) {
    const int parent = queue.front();
    queue.pop_front();
    const auto [first, last] = table.children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (it->second == pid || it->second == parent) continue;  // pid 0's self-link on Linux
      out.push_back({it->second, table.names.at(it->second)});
      queue.push_back(it->second);
    }
  }
  return out;
}

KillOutcome kill_process(int pid) {
  if (pid <= 0) throw ProcessError("invalid process id " + std::to_string(pid));
  if (::kill(pid, SIGKILL) == 0) return KillOutcome::kKilled;
  if (errno == ESRCH) return KillOutcome::kGone;
  throw ProcessError(errno_text("kill " + std::to_string(pid), errno));
}

}  // namespace platform
