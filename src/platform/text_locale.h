// Character handling of the calling thread for libraries that convert names through the C
// locale (libarchive): while a UseUtf8Characters object lives, the thread's character type is
// UTF-8, so file names, which the asset folders hold in UTF-8, convert whatever locale the
// process runs in ("C" in most services). Affects only the thread that made it.
#pragma once

namespace platform {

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
