// Base64 in the standard and URL-safe alphabets, always with "=" padding when encoding.
// Pure functions: safe from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace utils {

// Thrown when base64 text cannot be decoded; the message says why.
class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string base64_encode(std::string_view bytes);              // "+", "/", "=" padding
std::string base64url_encode(std::string_view bytes);           // "-", "_", "=" padding
std::string base64url_encode_unpadded(std::string_view bytes);  // JWT parts

// Lenient decoding: both alphabets accepted, characters outside them skipped, decoding stops at
// the padding that completes a group; a last group that is incomplete is an error
// ("Incorrect padding", or the one-extra-character message).
std::string base64_decode_lenient(std::string_view text);

// Strict decoding for the unpadded URL-safe form (JWT): only "-", "_" and alphanumerics,
// optional "=" padding at the end; anything else throws Base64Error.
std::string base64url_decode_strict(std::string_view text);

}  // namespace utils
