// Text files as the agent reads and writes them: UTF-8 only, line ends folded to "\n" when
// reading, a byte-order mark and the platform's line ends when writing. Stateless functions:
// safe from any thread (concurrent writers of one file are the caller's business).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace utils::text {

// The file cannot be opened, read or written, or is not a regular file. The message names the
// path and the system's reason, e.g. "[Errno 2] No such file or directory: 'a.txt'".
class TextFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file is larger than the caller's limit. Found from the file's size before anything is read
// (or, for a file that grows meanwhile, as soon as the read passes the limit).
class FileTooLargeError : public TextFileError {
 public:
  using TextFileError::TextFileError;
};

// The bytes are not valid UTF-8. The message gives the offending byte and its position.
class InvalidUtf8Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

#if defined(_WIN32)
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// Position of the first byte that breaks strict UTF-8 (overlong forms, surrogates and code
// points above U+10FFFF are invalid), or nullopt when the text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// Every "\r\n" and every lone "\r" made "\n".
std::string fold_line_ends(std::string_view text);

// A peer's text (a reason phrase, a provider's error, a header value) as one short printable
// line for an error text or a log line: at most `limit` bytes, each byte outside printable ASCII
// shown as "?", and "..." when cut. It cannot then carry a megabyte or a forged log line.
std::string printable_cut(std::string_view text, std::size_t limit);

// Decodes file bytes: strict UTF-8 (InvalidUtf8Error), a leading byte-order mark dropped, line
// ends folded.
std::string decode_text(std::string_view bytes);
// The same, done in the bytes' own buffer (no second copy of a large file).
std::string decode_text_in_place(std::string bytes);

// All bytes of a regular file (following links). Anything else, a folder, a pipe or a device,
// is a TextFileError rather than a read that could block or never end. With `max_bytes`, a
// larger file is a FileTooLargeError and nothing of it is kept; the memory used is the file's
// size (read once into a buffer of that size).
std::string read_bytes(const std::string& path, std::optional<std::size_t> max_bytes = {});

// read_bytes + decode_text, in one buffer.
std::string read_text(const std::string& path, std::optional<std::size_t> max_bytes = {});

// Creates or empties the file, then writes a UTF-8 byte-order mark and `text` with each "\n"
// written as kLineEnd. The folder must exist. Something other than a regular file under that
// name (a FIFO, a device, a socket) is a TextFileError and is neither emptied nor waited on.
// Throws TextFileError.
void write_text(const std::string& path, std::string_view text);

}  // namespace utils::text
