// nuv-drive-standin: a native stand-in for the test tool in its drive mode, so that the agent's
// own process supervision (process creation, handle inheritance, output relay, Quit and kill) is
// exercised with a real executable of the platform under test: a Windows console program under
// Wine, where tools/sim/fake_vlf.py would run as a Linux process outside the Windows world.
//
// It serves XML-RPC over HTTP on 127.0.0.1:<-driveport> and answers the methods and script
// commands of fake_vlf.py in the same shapes (see that file's docstring for the script language
// and the -fake-* flags). Left out: nothing the agent's start-up, runs, screens and quit rely on.
// Windows has no signals: "-fake-exit-after-start" with a negative number ends with that number
// as the exit status there.
//
// Threads: one per connection (like Python's ThreadingMixIn); the tool's state is guarded by one
// mutex. The process ends with std::_Exit once Quit (or "exit") has been answered.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/drive/xmlrpc.h"
#include "agent/drive/xmlrpc_value.h"
#include "utils/png.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

using agent::drive::XmlRpcValue;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Limits on what a client may send: the agent's biggest call is a script of a few kilobytes; a
// request beyond these is refused rather than buffered.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr auto kExitDelay = 100ms;  // lets the answer go out before the process ends
constexpr const char* kHostListScript = "put the AllConnectionInfo into HostList\nreturn HostList";

// ---- small helpers ----------------------------------------------------------------------------

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

fs::path path_of(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Python's str.partition(sep): the part before the first `sep` and the part after it.
std::pair<std::string, std::string> partition(std::string_view text, char sep) {
  const auto at = text.find(sep);
  if (at == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

std::string local_time_text(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  localtime_s(&parts, &now);
#else
  localtime_r(&now, &parts);
#endif
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

// The console output goes through the C runtime's stdout in binary mode (set in main), so line
// ends are written here: CR LF on Windows as a native console program writes them.
void print_line(std::string_view text) {
#ifdef _WIN32
  constexpr std::string_view kLineEnd = "\r\n";
#else
  constexpr std::string_view kLineEnd = "\n";
#endif
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fwrite(kLineEnd.data(), 1, kLineEnd.size(), stdout);
  std::fflush(stdout);
}

void print_raw(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// ---- the screen pattern and images -------------------------------------------------------------

// Red grows to the right, green downwards, blue is fixed (the same pattern as fake_vlf.py).
std::string screen_pixels(std::uint32_t width, std::uint32_t height) {
  std::string out;
  out.reserve(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      out += static_cast<char>((x * 30) & 255);
      out += static_cast<char>((y * 40) & 255);
      out += static_cast<char>(200);
    }
  }
  return out;
}

void write_png(const fs::path& path, std::uint32_t width = 4, std::uint32_t height = 3) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const std::string png = utils::encode_png_rgb8(screen_pixels(width, height), width, height);
  std::ofstream(path, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
}

// ---- outcomes of a call other than a plain return value ----------------------------------------

struct Fault {
  std::int64_t code;
  std::string text;
};
// A script command that ends the run with a value other than the run's struct.
struct Answer {
  XmlRpcValue value;
};
// A broken answer sent as it is (or, when `status500`, an HTTP error instead of a document).
struct RawAnswer {
  std::string bytes;
  bool status500 = false;
};

RawAnswer raw_answer(const std::string& kind) {
  const std::string head = "<?xml version='1.0'?><methodResponse><params><param><value>";
  const std::string tail = "</value></param></params></methodResponse>";
  if (kind == "notxml") return {"this is not XML"};
  if (kind == "wrongroot") {
    return {"<?xml version='1.0'?><methodCall><methodName>x</methodName></methodCall>"};
  }
  if (kind == "noname") {
    return {head + "<struct><member><value><string>x</string></value></member></struct>" + tail};
  }
  if (kind == "unknowntype") return {head + "<float>1</float>" + tail};
  if (kind == "badbase64") return {head + "<base64>abc</base64>" + tail};
  if (kind == "nulchar") {
    return {head +
            "<struct><member><name>Output</name><value><string>a&#0;b</string></value>"
            "</member></struct>" +
            tail};
  }
  if (kind == "badutf8") return {head + "<string>\xff\xfe</string>" + tail};
  if (kind == "status500") return {"", true};
  throw Fault{2, "<answer> unknown kind " + kind};
}

// ---- the command line ---------------------------------------------------------------------------

struct Options {
  int driveport = 0;
  std::string suite_root;
  std::optional<std::string> record;
  std::optional<int> exit_after_start;
  std::string print_hex;
  std::size_t flood = 0;
  bool ignore_quit = false;
  bool spawn_child = false;
  std::optional<double> sleep_only;  // -fake-sleep: the descendant that -fake-spawn-child keeps
  std::uint32_t screen_width = 8;
  std::uint32_t screen_height = 6;
  std::vector<std::string> extra;  // arguments not known here, recorded as they came
};

Options parse_options(const std::vector<std::string>& args) {
  // The tool's own flags, each with one value; accepted and otherwise unused.
  static const std::vector<std::string> kToolFlags = {"-nuv-base-url",
                                                      "-nuv-broker-url",
                                                      "-nuv-environment-name",
                                                      "-nuv-environment-mode",
                                                      "-BonjourDiscoveryEnabled",
                                                      "-nuv-auth-token",
                                                      "-nuv-ini-file",
                                                      "-nuv-execution-environment-id",
                                                      "-runGUI",
                                                      "-RedirectOutputToFile",
                                                      "-drivelogging",
                                                      "-CloudSutEnabled"};
  Options o;
  bool have_port = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::runtime_error("argument " + a + ": expected one value");
      return args[++i];
    };
    if (a == "-driveport") {
      o.driveport = std::stoi(value());
      have_port = true;
    } else if (a == "-nuv-suite-root") {
      o.suite_root = value();
    } else if (std::find(kToolFlags.begin(), kToolFlags.end(), a) != kToolFlags.end()) {
      value();
    } else if (a == "-fake-record") {
      o.record = value();
    } else if (a == "-fake-exit-after-start") {
      o.exit_after_start = std::stoi(value());
    } else if (a == "-fake-print-hex") {
      o.print_hex = value();
    } else if (a == "-fake-flood") {
      o.flood = std::stoul(value());
    } else if (a == "-fake-ignore-quit") {
      o.ignore_quit = true;
    } else if (a == "-fake-spawn-child") {
      o.spawn_child = true;
    } else if (a == "-fake-sleep") {
      o.sleep_only = std::stod(value());
    } else if (a == "-fake-screen") {
      const auto [w, h] = partition(value(), 'x');
      o.screen_width = static_cast<std::uint32_t>(std::stoul(w));
      o.screen_height = static_cast<std::uint32_t>(std::stoul(h));
    } else {
      o.extra.push_back(a);
    }
  }
  if (!have_port && !o.sleep_only) throw std::runtime_error("the argument -driveport is required");
  return o;
}

// ---- process details ---------------------------------------------------------------------------

std::optional<std::string> environment_value(const char* name) {
#ifdef _WIN32
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide.c_str());
  if (value == nullptr) return std::nullopt;
  return utf8_of(fs::path(value));
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

// The id the tests can see the process by. Under Wine a Windows program's own id is Wine's, not
// the Linux process id that /proc and kill(2) know, and Wine has no call that gives the latter
// (files are opened by the wineserver, so even Z:\proc\self is the server). Under Wine (known by
// ntdll's wine_get_version) a Windows program runs as a plain Linux process on x86-64, so Linux's
// getpid system call answers it directly; it is never made on a real Windows system.
std::int64_t visible_pid() {
#if defined(_WIN32) && defined(__x86_64__)
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    constexpr long kLinuxGetpid = 39;
    long pid = kLinuxGetpid;
    asm volatile("syscall" : "+a"(pid) : : "rcx", "r11", "memory");
    if (pid > 0) return pid;
  }
#endif
#ifdef _WIN32
  return static_cast<std::int64_t>(GetCurrentProcessId());
#else
  return static_cast<std::int64_t>(getpid());
#endif
}

double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A descendant that lives until killed: this program again, sleeping.
class Child {
 public:
  explicit Child(const std::string& self) {
#ifdef _WIN32
    std::wstring command = L"\"" + path_of(self).wstring() + L"\" -fake-sleep 3600";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
      throw std::runtime_error("cannot start the child process");
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
#else
    std::string sleep_flag = "-fake-sleep", seconds = "3600", program = self;
    char* argv[] = {program.data(), sleep_flag.data(), seconds.data(), nullptr};
    if (posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start the child process");
    }
#endif
  }
  void kill() {
#ifdef _WIN32
    TerminateProcess(process_, 1);
#else
    ::kill(pid_, SIGKILL);
#endif
  }

 private:
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = 0;
#endif
};

// ---- the tool
// ------------------------------------------------------------------------------------

struct Host {
  std::string name;
  std::string status;
};

// One script run: its output lines, status, return value and folder.
struct Run {
  std::vector<std::string> output;
  std::string status = "Success";
  std::int64_t errors = 0;
  std::optional<XmlRpcValue> return_value;
  fs::path folder;
  fs::path log_file;

  explicit Run(const fs::path& suite)
      : folder(suite / "Results" / "script" / (local_time_text("%Y%m%d_%H%M%S_") + unique())),
        log_file(folder / "LogFile.txt") {}

  XmlRpcValue result() const {
    fs::create_directories(folder);
    std::ofstream(log_file, std::ios::binary) << join(output, "\n") << "\n";
    XmlRpcValue::Struct details = {
        {"Status", status},
        {"Errors", errors},
        {"Successes", std::int64_t{errors ? 0 : 1}},
        {"LogFile", utf8_of(log_file)},
        {"RunDate", XmlRpcValue::DateTime{local_time_text("%Y%m%dT%H:%M:%S")}},
    };
    XmlRpcValue value(XmlRpcValue::Struct{{"Output", join(output, "\n")},
                                          {"Result", XmlRpcValue(std::move(details))}});
    if (return_value) value.set("ReturnValue", *return_value);
    return value;
  }

 private:
  // Runs within one microsecond of each other still get folders of their own.
  static std::string unique() {
    static std::atomic<std::uint64_t> counter{0};
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() %
                        1'000'000;
    return std::to_string(micros) + "_" + std::to_string(counter++);
  }
};

class Tool {
 public:
  Tool(Options options, std::string self) : options_(std::move(options)), self_(std::move(self)) {}

  void start_child() {
    if (options_.spawn_child) child_.emplace(self_);
  }

  // One remote call; the value to answer with, or a Fault / RawAnswer thrown.
  XmlRpcValue call(const std::string& method, const std::vector<XmlRpcValue>& params) {
    const auto arity = [&](std::size_t n) {
      if (params.size() != n) {
        throw Fault{1, "<class 'TypeError'>:" + method + "() takes " + std::to_string(n) +
                           " argument(s) but " + std::to_string(params.size()) + " were given"};
      }
    };
    if (method == "StartSession") {
      arity(1);
      const std::string& path = params[0].as_string();
      std::lock_guard lock(mutex_);
      session_ = path;
      return path.empty() ? "Session started" : "Session started " + path;
    }
    if (method == "EndSession") {
      arity(1);
      std::lock_guard lock(mutex_);
      session_.clear();
      return "Session ended";
    }
    if (method == "execute") {
      arity(1);
      return run_script(params[0].as_string());
    }
    if (method == "ExecuteWithTimeout") {
      arity(2);
      if (!params[0].is_int() || !params[1].is_bytes()) {
        throw Fault{3, "ExecuteWithTimeout wants an int and base64"};
      }
      return run_script(params[1].as_bytes().data);
    }
    if (method == "Update") {
      arity(1);
      Run run(suite());
      run.output.push_back("Update with timeout " + agent::drive::value_repr(params[0]));
      return run.result();
    }
    if (method == "CaptureImage") {
      arity(1);
      const XmlRpcValue* path = params[0].find("path");
      const XmlRpcValue* name = params[0].find("imageName");
      if (path == nullptr || name == nullptr) {
        throw Fault{5, "<CaptureImage> needs path and imageName"};
      }
      const fs::path target =
          path_of(path->as_string()) / "Results" / "captures" / path_of(name->as_string());
      write_png(target);
      return utf8_of(target);
    }
    if (method == "GetScreen") {
      arity(1);
      return screen();
    }
    if (method == "Quit") {
      arity(1);
      if (!options_.ignore_quit) exit_soon(0);
      return "Quitting";
    }
    throw Fault{1, "<class 'Exception'>:method \"" + method + "\" is not supported"};
  }

  void exit_soon(int status) {
    std::thread([this, status] {
      std::this_thread::sleep_for(kExitDelay);
      if (child_) child_->kill();
      std::fflush(stdout);
      std::_Exit(status);
    }).detach();  // the process ends from this thread: nothing outlives it
  }

 private:
  fs::path suite() {
    std::lock_guard lock(mutex_);
    if (!session_.empty()) return path_of(session_);
    if (!options_.suite_root.empty()) return path_of(options_.suite_root);
    return fs::current_path();
  }

  XmlRpcValue host_list() {
    std::lock_guard lock(mutex_);
    XmlRpcValue::Array hosts;
    for (const Host& h : hosts_) {
      hosts.emplace_back(XmlRpcValue::Struct{{"Name", h.name}, {"Status", h.status}});
    }
    return hosts;
  }

  XmlRpcValue screen() {
    std::lock_guard lock(mutex_);
    const XmlRpcValue rectangle(
        XmlRpcValue::Array{0, 0, static_cast<std::int64_t>(options_.screen_width),
                           static_cast<std::int64_t>(options_.screen_height)});
    if (screen_kind_ == "empty") return XmlRpcValue::Array{};
    if (screen_kind_ == "nodata") {
      return XmlRpcValue::Array{XmlRpcValue::Struct{{"rectangle", rectangle}}};
    }
    XmlRpcValue::Bytes data{screen_pixels(options_.screen_width, options_.screen_height)};
    return XmlRpcValue::Array{
        XmlRpcValue::Struct{{"data", std::move(data)}, {"rectangle", rectangle}}};
  }

  XmlRpcValue run_script(const std::string& script) {
    Run run(suite());
    if (script == kHostListScript) {
      run.return_value = host_list();
      return run.result();
    }
    for (const std::string& line : split(script, '\n')) {
      run.output.push_back(">>> " + line);
      auto [word, rest] = partition(trim(line), ' ');
      if (word.empty()) continue;
      std::transform(word.begin(), word.end(), word.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      try {
        command(run, word, rest);
      } catch (Answer& answer) {
        return std::move(answer.value);
      }
    }
    return run.result();
  }

  void write_image(Run& run, const std::string& rest, bool full) {
    const auto [keyword, name] = partition(rest, ' ');
    const fs::path path = run.folder / path_of(name);
    write_png(path);
    run.output.push_back(keyword + "  " + (full ? utf8_of(path) : name));
  }

  // One script command (fake_vlf.py's COMMANDS).
  void command(Run& run, const std::string& word, const std::string& rest) {
    if (word == "put") {
      run.output.push_back(rest);
    } else if (word == "log") {
      run.output.push_back("Log " + rest);
    } else if (word == "fail") {
      run.output.push_back("FAILURE " + rest);
      run.status = "Failure";
      ++run.errors;
    } else if (word == "image") {
      write_image(run, rest, false);
    } else if (word == "imagepath") {
      write_image(run, rest, true);
    } else if (word == "imagerel") {
      const auto [keyword, name] = partition(rest, ' ');
      const fs::path path = run.folder / path_of(name);
      write_png(path);
      run.output.push_back(keyword + "  " + utf8_of(fs::relative(path)));
    } else if (word == "writeimage") {
      write_png(run.folder / path_of(trim(rest)));
    } else if (word == "return") {
      run.return_value = rest;
    } else if (word == "connect") {
      std::string name = trim(rest);
      name.erase(0, name.find_first_not_of('"'));
      name.erase(name.find_last_not_of('"') + 1);
      std::lock_guard lock(mutex_);
      if (std::none_of(hosts_.begin(), hosts_.end(),
                       [&](const Host& h) { return h.name == name; })) {
        throw Fault{7, "<connect> unknown host " + name};
      }
      sut_ = name;
      run.output.push_back("Connected to " + name);
    } else if (word == "hosts") {
      std::vector<Host> hosts;
      if (trim(rest) != "-") {
        for (const std::string& item : split(rest, ',')) {
          const auto [name, status] = partition(item, ':');
          hosts.push_back({trim(name), status});
        }
      }
      std::lock_guard lock(mutex_);
      hosts_ = std::move(hosts);
    } else if (word == "screen") {
      std::lock_guard lock(mutex_);
      screen_kind_ = trim(rest);
    } else if (word == "fault") {
      const auto [code, text] = partition(rest, ' ');
      throw Fault{std::stoll(code), text};
    } else if (word == "sleep") {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(rest)));
    } else if (word == "hang") {
      std::this_thread::sleep_for(1h);
    } else if (word == "waitfor") {
      const auto deadline = std::chrono::steady_clock::now() + 1h;
      while (!fs::exists(path_of(rest)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
    } else if (word == "crash") {
      std::_Exit(3);
    } else if (word == "print") {
      print_line(rest);
    } else if (word == "printhex") {
      print_raw(from_hex(rest));
    } else if (word == "bigoutput") {
      run.output.push_back(std::string(std::stoul(rest), 'x'));
    } else if (word == "answer") {
      const std::string kind = trim(rest);
      if (kind == "array") throw Answer{XmlRpcValue::Array{"not", "a", "struct"}};
      throw raw_answer(kind);
    } else if (word == "bigstruct") {
      XmlRpcValue value(XmlRpcValue::Struct{{"Output", "big struct"}});
      const long count = std::stol(rest);
      for (long i = 0; i < count; ++i) value.set("m" + std::to_string(i), std::int64_t{i});
      throw Answer{std::move(value)};
    } else if (word == "exit") {
      exit_soon(std::stoi(rest));
    } else {
      throw Fault{2, "<syntax> unknown command " + word};
    }
  }

  const Options options_;
  const std::string self_;
  std::optional<Child> child_;  // set before the server starts, then only read

  // Guarded by mutex_:
  std::mutex mutex_;
  std::string session_;
  std::string sut_;
  std::vector<Host> hosts_ = {{"sut-1", "Connected"}, {"sut-2", "Ready"}};
  std::string screen_kind_ = "ok";
};

// ---- XML-RPC over HTTP
// ---------------------------------------------------------------------------

// The method name and parameters of a methodCall. The parameters are read by the agent's own
// response decoder: a methodCall's <params> has the shape of a methodResponse's.
std::pair<std::string, std::vector<XmlRpcValue>> decode_call(const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) throw Fault{1, "not an XML document"};
  const pugi::xml_node call = doc.child("methodCall");
  if (!call) throw Fault{1, "not a methodCall"};
  const std::string method = trim(call.child("methodName").text().as_string());
  const pugi::xml_node params = call.child("params");
  std::vector<XmlRpcValue> values;
  const auto count =
      std::distance(params.children("param").begin(), params.children("param").end());
  if (count == 0) return {method, values};
  std::ostringstream text;
  text << "<?xml version='1.0'?><methodResponse>";
  params.print(text, "", pugi::format_raw);
  text << "</methodResponse>";
  XmlRpcValue decoded = agent::drive::decode_method_response(text.str());
  if (count == 1) {
    values.push_back(std::move(decoded));
  } else {
    values = std::move(decoded.as_array());
  }
  return {method, values};
}

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { closesocket(s); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) { ::close(s); }
#endif

bool send_all(Socket s, std::string_view data) {
  while (!data.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    const auto sent = ::send(s, data.data(), chunk, 0);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads one HTTP request; its path and body, or nothing when the client went away or broke a
// limit.
std::optional<std::pair<std::string, std::string>> read_request(Socket s) {
  std::string data;
  char buffer[16 * 1024];
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeaderBytes) return std::nullopt;
    const auto got = ::recv(s, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string head = data.substr(0, header_end);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t length = 0;
  if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::stoul(lower.substr(at + 17));
  }
  if (length > kMaxBodyBytes) return std::nullopt;
  std::string body = data.substr(header_end + 4);
  while (body.size() < length) {
    const auto got = ::recv(s, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    body.append(buffer, static_cast<std::size_t>(got));
  }
  body.resize(length);
  const auto first = split(head.substr(0, head.find("\r\n")), ' ');
  return std::pair{first.size() > 1 ? first[1] : "", std::move(body)};
}

void respond(Socket s, int status, std::string_view reason, std::string_view body) {
  std::string head = "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nServer: nuv-drive-standin\r\nContent-Type: text/xml\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  send_all(s, head);
  send_all(s, body);
}

// One connection, one request, as Python's HTTP/1.0 server does: the answer, then close.
void serve(Tool& tool, Socket s) {
  try {
    if (auto request = read_request(s)) {
      const auto& [path, body] = *request;
      if (path != "/" && path != "/RPC2") {
        respond(s, 404, "Not Found", "");
      } else {
        std::string answer;
        try {
          const auto [method, params] = decode_call(body);
          answer = agent::drive::encode_method_response(tool.call(method, params));
        } catch (const Fault& fault) {
          answer = agent::drive::encode_fault_response(fault.code, fault.text);
        } catch (const RawAnswer& raw) {
          if (raw.status500) {
            respond(s, 500, "Internal Server Error", "");
            close_socket(s);
            return;
          }
          answer = raw.bytes;
        } catch (const std::exception& e) {
          answer = agent::drive::encode_fault_response(
              1, std::string("<class 'Exception'>:") + e.what());
        }
        respond(s, 200, "OK", answer);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drive stand-in: %s\n", e.what());
  }
  close_socket(s);
}

Socket listen_on(int port) {
  const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) throw std::runtime_error("cannot create a socket");
#ifndef _WIN32
  const int on = 1;  // like allow_reuse_address: a port left in TIME_WAIT is taken again
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 64) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return s;
}

// ---- start-up
// --------------------------------------------------------------------------------------

// This program's own file, to start the descendant from.
std::string own_executable(const std::vector<std::string>& args) {
#ifdef _WIN32
  std::wstring name(32768, L'\0');
  name.resize(GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return name.empty() ? args.front() : utf8_of(fs::path(name));
#else
  return args.front();  // argv[0]; the child is started from /proc/self/exe
#endif
}

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(utf8_of(fs::path(wide[i])));
  LocalFree(wide);
  return out;
#else
  return {argv, argv + argc};
#endif
}

#ifdef _WIN32
// What the standard handles are, as the parent set them up: on Windows the descriptor check of
// the Linux tests has no /proc to read, so the tool says what it was given. "merged" is true when
// output and error are one handle (one pipe for both).
nlohmann::ordered_json std_handles() {
  const auto kind = [](DWORD which) -> std::string {
    const HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(h)) {
      case FILE_TYPE_CHAR:
        return "char";  // the null device or a console
      case FILE_TYPE_PIPE:
        return "pipe";
      case FILE_TYPE_DISK:
        return "disk";
      default:
        return "unknown";
    }
  };
  return {{"stdin", kind(STD_INPUT_HANDLE)},
          {"stdout", kind(STD_OUTPUT_HANDLE)},
          {"stderr", kind(STD_ERROR_HANDLE)},
          {"merged", GetStdHandle(STD_OUTPUT_HANDLE) == GetStdHandle(STD_ERROR_HANDLE)}};
}
#endif

void record_start(const Options& options, const std::vector<std::string>& args) {
  const auto id = environment_value("NUV_VLF_CLIENT_ID");
  const auto secret = environment_value("NUV_VLF_CLIENT_SECRET");
  nlohmann::ordered_json line = {
      {"argv", std::vector<std::string>(args.begin() + 1, args.end())},
      {"extra", options.extra},
      {"pid", visible_pid()},
      {"time", epoch_seconds()},
      {"NUV_VLF_CLIENT_ID", id ? nlohmann::ordered_json(*id) : nullptr},
      {"NUV_VLF_CLIENT_SECRET", secret ? nlohmann::ordered_json(*secret) : nullptr},
  };
#ifdef _WIN32
  line["windows_pid"] = GetCurrentProcessId();
  line["std_handles"] = std_handles();
#endif
  std::ofstream(path_of(*options.record), std::ios::app | std::ios::binary) << line.dump() << "\n";
}

void write_start_output(const Options& options) {
  if (!options.print_hex.empty()) print_raw(from_hex(options.print_hex));
  if (options.flood > 0) {
    std::string noise;
    for (int i = 0; i < 256 * 256; ++i) noise += static_cast<char>(i & 255);
    for (std::size_t left = options.flood; left > 0;) {
      const std::size_t piece = std::min(left, noise.size());
      print_raw(std::string_view(noise).substr(0, piece));
      left -= piece;
    }
  }
}

int run(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("WSAStartup failed");
#endif
  const std::vector<std::string> args = arguments(argc, argv);
  Options options = parse_options(std::vector<std::string>(args.begin() + 1, args.end()));
  if (options.sleep_only) {
    std::this_thread::sleep_for(std::chrono::duration<double>(*options.sleep_only));
    return 0;
  }
  if (options.record) record_start(options, args);
  write_start_output(options);
  if (options.exit_after_start) {
#ifndef _WIN32
    if (*options.exit_after_start < 0) ::kill(getpid(), -*options.exit_after_start);
#endif
    return *options.exit_after_start;
  }
  const int port = options.driveport;
  Tool tool(std::move(options), own_executable(args));
  tool.start_child();
  const Socket listener = listen_on(port);
  print_line("drive stand-in serving on 127.0.0.1:" + std::to_string(port));
  for (;;) {
    const Socket client = ::accept(listener, nullptr, nullptr);
    if (client == kNoSocket) continue;
    // Detached: a connection thread holds only its socket and the tool, which lives until the
    // process ends with std::_Exit.
    std::thread(serve, std::ref(tool), client).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drive stand-in: %s\n", e.what());
    return 2;
  }
}
