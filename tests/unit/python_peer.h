// A Python test peer (the HTTP test server, the simulators of tools/sim) run as a child process
// through platform::ChildProcess, bound to the test program by a lease: a loopback connection
// that tests/unit/peer_lease.py opens back to this program before it runs the peer's script.
// The peer ends when the lease closes (the object destroyed, or the test program gone), and the
// first line of the peer's standard output arrives over the lease. Test code only; one thread.
//
// The lease is what makes this work under Wine too: a Windows program there may start the build
// machine's Python (a Linux program) by its path, but Wine gives it neither a process handle nor
// the pipe for its output, so neither could end or hear the peer.
//
// The interpreter: NUV_TEST_PYTHON when set, else /usr/bin/python3 on POSIX (the system Python the
// tests are run with), the build machine's Z:\usr\bin\python3 under Wine, and python3 from PATH
// on Windows.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "loopback.h"
#include "platform/process.h"
#include "wait_bound.h"

namespace test_support {

// True when this Windows program runs under Wine (ntdll exports Wine's own version call).
inline bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

inline std::string python_program() {
  if (const char* chosen = std::getenv("NUV_TEST_PYTHON"); chosen != nullptr && *chosen != '\0') {
    return chosen;
  }
#ifdef _WIN32
  return running_under_wine() ? "Z:\\usr\\bin\\python3" : "python3";
#else
  return "/usr/bin/python3";
#endif
}

// True when Python children are Linux programs started by a Windows program under Wine: they
// run, but the process API cannot wait for them nor kill them (see above).
inline bool python_is_foreign() {
  if (!running_under_wine()) return false;
  std::string program = python_program();
  for (char& c : program) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !program.ends_with(".exe");
}

// `path` as the test Python names it: under Wine a Linux Python needs the Unix path of a Windows
// one (Wine's own mapping, wine_get_unix_file_name).
inline std::string peer_path(const std::filesystem::path& path) {
#ifdef _WIN32
  if (python_is_foreign()) {
    using ToUnix = char*(__cdecl*)(const wchar_t*);
    const HMODULE kernel32 = ::GetModuleHandleA("kernel32.dll");
    // Through void(*)(), the one function pointer type a cast to any other may pass through.
    const auto to_unix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel32, "wine_get_unix_file_name")));
    if (to_unix == nullptr) throw std::runtime_error("no wine_get_unix_file_name");
    char* unix_name = to_unix(std::filesystem::absolute(path).c_str());
    if (unix_name == nullptr) throw std::runtime_error("no Unix name for " + path.string());
    std::string out = unix_name;
    ::HeapFree(::GetProcessHeap(), 0, unix_name);
    return out;
  }
#endif
  return path.string();
}

class PythonPeer {
 public:
  // Starts `script` with `args`; returns once the launcher holds the lease (the script may still
  // be starting). Throws std::runtime_error when the peer cannot be started.
  PythonPeer(const std::string& script, const std::vector<std::string>& args)
      : acceptor_(io_, loopback_endpoint(0)), lease_(io_) {
    std::vector<std::string> argv = {python_program(), NUV_SOURCE_DIR "/tests/unit/peer_lease.py",
                                     std::to_string(acceptor_.local_endpoint().port()), script};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
      child_ = platform::ChildProcess::spawn(argv, platform::current_environment());
    } catch (const platform::ProcessError& e) {
      throw std::runtime_error("cannot start " + script + ": " + e.what());
    }
    accept_lease(script);
  }
  ~PythonPeer() {
    try {
      stop();
    } catch (const platform::ProcessError&) {
      // The child could not be killed: nothing more a destructor can do.
    }
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // The first line of the peer's standard output, without its line end; throws when the peer
  // ended first.
  std::string first_line() {
    boost::system::error_code error;
    boost::asio::read_until(lease_, output_, '\n', error);
    std::string text(boost::asio::buffers_begin(output_.data()),
                     boost::asio::buffers_end(output_.data()));
    const auto end = text.find('\n');
    if (end == std::string::npos) throw std::runtime_error("the test peer ended before its output");
    return text.substr(0, end);
  }

  // True once the peer has ended (its side of the lease is closed); never blocks.
  bool ended() {
    if (!lease_.is_open()) return true;
    boost::system::error_code error;
    lease_.non_blocking(true, error);
    char byte[256];
    for (;;) {
      const std::size_t got = lease_.read_some(boost::asio::buffer(byte), error);
      if (error == boost::asio::error::would_block) break;
      if (error) {
        lease_.non_blocking(false, error);
        return true;
      }
      // Output after the first line: kept so that first_line still finds it.
      auto room = output_.prepare(got);
      std::memcpy(room.data(), byte, got);
      output_.commit(got);
    }
    lease_.non_blocking(false, error);
    return false;
  }

  // Ends the peer and waits for it: the lease's sending side closes, the launcher ends the
  // process, and its side of the lease closes in turn.
  void stop() {
    if (!lease_.is_open()) return;
    boost::system::error_code error;
    lease_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
    char rest[256];
    while (!error) lease_.read_some(boost::asio::buffer(rest), error);
    lease_.close(error);
    // Reaps the child where the process API can; under Wine a Linux child has no handle and is
    // not this process's to reap.
    if (!python_is_foreign()) {
      if (!child_->wait_for(nuv_test::wait_bound(std::chrono::milliseconds(10000)))) {
        child_->kill();
        child_->wait();
      }
    }
  }

  // The launcher's process; meaningless when python_is_foreign().
  platform::ChildProcess& process() { return *child_; }

 private:
  void accept_lease(const std::string& script) {
    boost::system::error_code accepted = boost::asio::error::timed_out;
    acceptor_.async_accept(lease_, [&](const boost::system::error_code& e) { accepted = e; });
    io_.run_for(nuv_test::wait_bound(std::chrono::milliseconds(60000)));
    acceptor_.close();
    if (accepted) {
      if (!python_is_foreign()) child_->kill();
      throw std::runtime_error("the test peer " + script + " did not start: " + accepted.message());
    }
    io_.restart();
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket lease_;
  boost::asio::streambuf output_;
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace test_support
