// Windows side of platform/process.h: CreateProcessW with a hidden window and one inheritable
// pipe for the merged output (passed on by an explicit handle list), WaitForSingleObject for
// waits, and the process tree from a Toolhelp snapshot checked against start times. Batch files
// (the default drive executable) are run by the system through its command interpreter. Every
// child is started suspended and placed in this process's kill-on-close job before it runs, so
// that neither it nor anything it starts outlives this process (Windows has no parent-death
// signal).
#include "platform/process.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first
#include <tlhelp32.h>

#include <array>
#include <cwchar>
#include <vector>

#include "platform/process_tree.h"
#include "platform/windows/environment_block.h"
#include "platform/windows/wide_text.h"

namespace platform {
namespace {

using windows::narrow;
using windows::widen;

std::string last_error_text(const std::string& what) {
  return what + ": Windows error " + std::to_string(GetLastError());
}

// One argument quoted by the rules the C runtime uses to split a command line.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      backslashes = 0;
    } else {
      line.append(backslashes, L'\\');
      backslashes = 0;
    }
    if (c != L'\\') line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

struct ChildProcess::Impl {
  PROCESS_INFORMATION info{};
  HANDLE output = nullptr;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (impl_->output) CloseHandle(impl_->output);
  if (impl_->info.hThread) CloseHandle(impl_->info.hThread);
  if (impl_->info.hProcess) CloseHandle(impl_->info.hProcess);
}

namespace {

// The attribute list that limits what a child inherits to the handles named in it. Without it
// CreateProcessW with bInheritHandles passes every inheritable handle of the agent (sockets and
// files that libraries opened inheritable, pipes of an earlier tool still running) to the tool,
// which would then hold them open.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      throw ProcessError(last_error_text("InitializeProcThreadAttributeList"));
    }
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const std::string error = last_error_text("UpdateProcThreadAttribute");
      DeleteProcThreadAttributeList(list());
      throw ProcessError(error);
    }
  }
  ~InheritedHandles() { DeleteProcThreadAttributeList(list()); }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list, which points into it
  std::vector<char> buffer_;
};

// The job every child of this process is placed in, or nothing when none could be made. Its one
// handle is never closed here: the system closes it when this process ends, however it ends (a
// kill included), and JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE then ends every process still in the
// job, the children and the processes they started (which stay in the job: breakaway is not
// allowed). The job is unnamed and its handle not inheritable, so no child holds it open.
// Thread-safe: made once, by the first spawn.
HANDLE kill_on_close_job() {
  static const HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (!made) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(made);
      return HANDLE{nullptr};
    }
    return made;
  }();
  return job;
}

// Puts the suspended child in the job, then lets it run. A child that cannot join the job runs
// all the same, as it would without one: on Windows before 8 a process inside a job of its own
// (a service host, a CI runner) cannot join a second one, and refusing to start the tool there
// would cost more than a tool that may outlive a killed agent (the agent's own close still ends
// it, and the next agent asks a tool left on the drive port to quit). From Windows 8 on the job
// nests inside any job around this process, and the outer job keeps its own hold on the child.
// Throws ProcessError, with the child killed, only when it cannot be resumed.
void run_in_job(const PROCESS_INFORMATION& info, const std::string& program) {
  if (!info.hProcess) return;  // a Linux program under Wine (see spawn): nothing to hold
  if (const HANDLE job = kill_on_close_job()) AssignProcessToJobObject(job, info.hProcess);
  if (ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    const std::string error = last_error_text("cannot start " + program + ": ResumeThread");
    TerminateProcess(info.hProcess, 1);
    throw ProcessError(error);
  }
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& environment) {
  if (argv.empty()) throw ProcessError("no program to start");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    throw ProcessError(last_error_text("CreatePipe"));
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);

  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += L' ';
    append_quoted(line, widen(argv[i]));
  }
  std::wstring env_block = windows::environment_block(environment);

  // The three standard handles and nothing else (output and error share the pipe's write end;
  // the list must not name a handle twice).
  std::vector<HANDLE> standard{write_end};
  if (null_in != INVALID_HANDLE_VALUE) standard.push_back(null_in);
  BOOL ok = FALSE;
  std::string error;
  auto impl = std::make_unique<Impl>();
  try {
    InheritedHandles inherited(std::move(standard));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.StartupInfo.wShowWindow = 0;  // SW_HIDE
    startup.StartupInfo.hStdInput = null_in;
    startup.StartupInfo.hStdOutput = write_end;
    startup.StartupInfo.hStdError = write_end;
    startup.lpAttributeList = inherited.list();
    // Suspended until it is in the job: a child that ran first could start processes outside it.
    ok =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                       env_block.data(), nullptr, &startup.StartupInfo, &impl->info);
    if (!ok) {
      error = last_error_text("cannot start " + argv.front());
    } else {
      if (!impl->info.hProcess) {
        // Wine runs a Linux program by a plain fork and exec and reports success with a null
        // process handle, but leaves the thread handle and both ids as whatever its stack held.
        // That "thread handle" can be one of this process's own (its standard output, seen under
        // Wine): closing or resuming it would break this process. The child has no handle and
        // no id here.
        impl->info = PROCESS_INFORMATION{};
      }
      run_in_job(impl->info, argv.front());
    }
  } catch (const ProcessError& e) {
    if (ok) {
      CloseHandle(impl->info.hThread);
      CloseHandle(impl->info.hProcess);
      ok = FALSE;
    }
    error = e.what();
  }
  CloseHandle(write_end);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!ok) {
    CloseHandle(read_end);
    throw ProcessError(error);
  }
  impl->output = read_end;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

int ChildProcess::pid() const { return static_cast<int>(impl_->info.dwProcessId); }

std::size_t ChildProcess::read_output(char* buffer, std::size_t size) {
  DWORD n = 0;
  if (!ReadFile(impl_->output, buffer, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return n;
}

int ChildProcess::wait() {
  WaitForSingleObject(impl_->info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->info.hProcess, &code);
  return static_cast<int>(code);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (WaitForSingleObject(impl_->info.hProcess, static_cast<DWORD>(timeout.count())) !=
      WAIT_OBJECT_0) {
    return std::nullopt;
  }
  return wait();
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    if (*p != L'=') out.push_back(narrow(p));  // "=C:=C:\..." entries are the shell's own
  }
  FreeEnvironmentStringsW(block);
  return out;
}

bool process_exists(int pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

namespace {

std::uint64_t as_number(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// When process `pid` started (100 ns units since 1601); nothing when it cannot be asked (ended,
// or a process of another user).
std::optional<std::uint64_t> start_time(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return as_number(created);
}

}  // namespace

std::vector<ProcessInfo> list_descendants(int pid) {
  if (pid <= 0) return {};  // no id (a Linux program under Wine): not every parentless process
  // A process that starts after the snapshot cannot be in it under its own id; one that takes a
  // listed id after the snapshot would show a start time after it and is left out.
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t taken = as_number(now);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) throw ProcessError(last_error_text("process snapshot"));
  std::vector<ProcessRecord> table;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    auto created = start_time(entry.th32ProcessID);
    if (created && *created > taken) created.reset();
    table.push_back({.pid = static_cast<int>(entry.th32ProcessID),
                     .parent = static_cast<int>(entry.th32ParentProcessID),
                     .name = narrow(entry.szExeFile),
                     .created = created});
  }
  CloseHandle(snapshot);
  // Parent ids are not cleared when the parent ends and are reused: only a process that started
  // after its recorded parent is its child, so closing the tool never kills an unrelated process.
  return descendants_in(table, pid);
}

KillOutcome ChildProcess::kill() {
  // The process handle keeps the child's identity: its id cannot be reused while it is open.
  if (WaitForSingleObject(impl_->info.hProcess, 0) == WAIT_OBJECT_0) return KillOutcome::kGone;
  if (TerminateProcess(impl_->info.hProcess, 1)) return KillOutcome::kKilled;
  const DWORD error = GetLastError();
  if (WaitForSingleObject(impl_->info.hProcess, 0) == WAIT_OBJECT_0) return KillOutcome::kGone;
  throw ProcessError("TerminateProcess " + std::to_string(impl_->info.dwProcessId) +
                     ": Windows error " + std::to_string(error));
}

KillOutcome kill_process(int pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) {
    if (GetLastError() == ERROR_INVALID_PARAMETER) return KillOutcome::kGone;
    throw ProcessError(last_error_text("OpenProcess " + std::to_string(pid)));
  }
  const BOOL ok = TerminateProcess(h, 1);
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (ok) return KillOutcome::kKilled;
  if (error == ERROR_ACCESS_DENIED && !process_exists(pid)) return KillOutcome::kGone;
  throw ProcessError("TerminateProcess " + std::to_string(pid) + ": Windows error " +
                     std::to_string(error));
}

}  // namespace platform
