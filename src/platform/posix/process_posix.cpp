// POSIX side of platform/process.h: posix_spawn with a pipe for the merged output, waitpid
// polling under a mutex (so two waiting threads never race for the exit status), and the process
// tree read from /proc (Linux) or libproc (macOS).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.h"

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

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  int output_fd = -1;
  std::mutex mutex;
  // Guarded by `mutex`: the exit status once the child has been reaped.
  std::optional<int> status;

  // Reaps the child if it has ended; caller holds `mutex`.
  std::optional<int> poll_locked() {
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
  std::lock_guard lock(impl_->mutex);
  impl_->poll_locked();
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& environment) {
  if (argv.empty()) throw ProcessError("no program to start");
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(errno_text("pipe", errno));
#else
  if (::pipe(fds) != 0) throw ProcessError(errno_text("pipe", errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, fds[1], STDERR_FILENO);

  auto args = c_strings(argv);
  auto env = c_strings(environment);
  pid_t pid = -1;
  const int error =
      ::posix_spawnp(&pid, argv.front().c_str(), &files.actions, nullptr, args.data(), env.data());
  ::close(fds[1]);
  if (error != 0) {
    ::close(fds[0]);
    throw ProcessError(errno_text("cannot start " + argv.front(), error));
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->output_fd = fds[0];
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
      std::lock_guard lock(impl_->mutex);
      if (auto status = impl_->poll_locked()) return status;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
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
