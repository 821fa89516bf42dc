// Child processes and the process tree: start a child with arguments, environment and one pipe
// for its merged standard output and error; wait for it with a time-out; list and kill the
// descendants of a process. A ChildProcess may be waited for from several threads at once; its
// output is read by one thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// A process operation failed (the child could not be started, a kill was refused, ...).
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class KillOutcome { kKilled, kGone };

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH when it has no directory part) with `argv` and exactly the
  // variables of `environment` ("NAME=value"); no shell. Standard input is the null device;
  // standard output and error go to one pipe read with `read_output`; the child inherits no other
  // descriptor of this process. On Windows the window is hidden. Throws ProcessError when the
  // child cannot be started.
  // On POSIX the child leads a process group of its own. On Linux it also receives SIGTERM when
  // the thread that started it ends (the agent killed or crashed included), so start it from a
  // thread that outlives it. On Windows it runs in a kill-on-close job held by this process: when
  // this process ends (a kill included), the child and every process it started end with it.
  // Where the system refuses the job (before Windows 8, for a process already inside a job) the
  // child runs without one. Under Wine a Linux program runs with neither handle nor id: pid() is
  // 0 and it can be neither waited for nor killed.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& environment);
  // Closes the pipe. A child that still runs is left running (and reaped by nobody).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const;
  // Reads up to `size` bytes of output; 0 once every writer of the pipe has closed it.
  std::size_t read_output(char* buffer, std::size_t size);
  // Blocks until the child has ended. Its exit status; a POSIX child ended by a signal gives
  // the negated signal number.
  int wait();
  // Waits up to `timeout`; the exit status when the child ended in that time.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Kills the child at once (SIGKILL; TerminateProcess on Windows); kGone when it had ended.
  // Unlike kill_process(pid()), it can never hit another process that reused the id of a child
  // already waited for. Throws ProcessError when the kill is refused.
  KillOutcome kill();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The calling process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

struct ProcessInfo {
  int pid = 0;
  std::string name;
};

// True while a process of that id exists (a child that ended but was not waited for counts).
bool process_exists(int pid);
// Every descendant of `pid` at any depth, parents before their children; empty when `pid` has
// none or does not exist.
std::vector<ProcessInfo> list_descendants(int pid);

// Kills `pid` at once (SIGKILL; TerminateProcess on Windows). kGone when it had ended already;
// throws ProcessError for any other failure.
KillOutcome kill_process(int pid);

}  // namespace platform
