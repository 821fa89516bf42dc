// Character handling of the calling thread for libraries that convert names through the C
// locale (libarchive): while a UseUtf8Characters object lives, the thread's character type is
// UTF-8, so file names, which the asset folders hold in UTF-8, convert whatever locale the
// process runs in ("C" in most services). Affects only the thread that made it. And the
// platform's default text encoding of other programs' output. Both safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `bytes` that another program wrote in the platform's default text encoding, as UTF-8: on
// Windows decoded from the ANSI code page (what console programs and Java write to a pipe by
// default); elsewhere, where that encoding is UTF-8, the bytes unchanged (invalid sequences are
// left for the caller to replace).
std::string default_encoding_to_utf8(std::string_view bytes);

class UseUtf8Characters {
 public:
  UseUtf8Characters();
  ~UseUtf8Characters();
  UseUtf8Characters(const UseUtf8Characters&) = delete;
  UseUtf8Characters& operator=(const UseUtf8Characters&) = delete;

 private:
  void* utf8_ = nullptr;      // the locale made for this scope, none when unavailable
  void* previous_ = nullptr;  // the thread's locale before
};

}  // namespace platform
