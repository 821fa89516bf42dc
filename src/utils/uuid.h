// Random identifiers: UUIDs of version 4 drawn from the system's cryptographic generator.
// Stateless: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utils {

// A new random UUID (version 4) in its lower-case hyphenated form, e.g.
// "1b4e28ba-2fa1-4d3b-883f-0016d3cca427". Throws std::runtime_error when the generator has no
// random bytes to give.
std::string random_uuid4();

// The canonical text (lower-case, 8-4-4-4-12 with hyphens) of a UUID written as 32 hexadecimal
// digits, with or without hyphens, braces or a "urn:uuid:" prefix (as Python's uuid.UUID reads
// it); none for any other text.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace utils
