// Random identifiers: UUIDs of version 4 drawn from the system's cryptographic generator.
// Stateless: safe from any thread.
#pragma once

#include <string>

namespace utils {

// A new random UUID (version 4) in its lower-case hyphenated form, e.g.
// "1b4e28ba-2fa1-4d3b-883f-0016d3cca427". Throws std::runtime_error when the generator has no
// random bytes to give.
std::string random_uuid4();

}  // namespace utils
