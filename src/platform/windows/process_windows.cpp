// Windows side of platform/process.h: CreateProcessW with a hidden window and one inheritable
// pipe for the merged output, WaitForSingleObject for waits, and the process tree from a
// Toolhelp snapshot. Batch files (the default drive executable) are run by the system through
// its command interpreter.
#include "platform/process.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first
#include <tlhelp32.h>

#include <deque>
#include <map>

namespace platform {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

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
  CloseHandle(impl_->info.hThread);
  CloseHandle(impl_->info.hProcess);
}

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
  std::wstring env_block;
  for (const auto& entry : environment) env_block += widen(entry) + L'\0';
  env_block += L'\0';

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.wShowWindow = 0;  // SW_HIDE
  startup.hStdInput = null_in;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  auto impl = std::make_unique<Impl>();
  const BOOL ok =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                     env_block.data(), nullptr, &startup, &impl->info);
  const std::string error = ok ? std::string() : last_error_text("cannot start " + argv.front());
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

std::vector<ProcessInfo> list_descendants(int pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) throw ProcessError(last_error_text("process snapshot"));
  std::multimap<int, ProcessInfo> children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    children.emplace(static_cast<int>(entry.th32ParentProcessID),
                     ProcessInfo{static_cast<int>(entry.th32ProcessID), narrow(entry.szExeFile)});
  }
  CloseHandle(snapshot);
  // Parent ids are reused on Windows: a child is only taken once, and never the root itself.
  std::vector<ProcessInfo> out;
  std::deque<int> queue{pid};
  std::map<int, bool> seen{{pid, true}};
  while (!queue.empty()) {
    const auto [first, last] = children.equal_range(queue.front());
    queue.pop_front();
    for (auto it = first; it != last; ++it) {
      if (seen[it->second.pid]) continue;
      seen[it->second.pid] = true;
      out.push_back(it->second);
      queue.push_back(it->second.pid);
    }
  }
  return out;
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
