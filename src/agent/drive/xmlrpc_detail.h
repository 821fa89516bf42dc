// What the XML-RPC encoder, decoder and text forms (xmlrpc_encode.cpp, xmlrpc_decode.cpp,
// xmlrpc_text.cpp) share behind xmlrpc.h; no other module includes it. Pure: safe from any thread.
#pragma once

#include <string>

namespace agent::drive::xmlrpc_detail {

// Deeper nesting than this is refused: no real result is nested so deep, and the decoder and
// every text form recurse.
inline constexpr int kMaxDepth = 200;

// A real as both the encoder's <double> and the text forms write it: "nan", "inf", "-inf", else
// the shortest round-trip text with a decimal ("1.0").
std::string double_text(double v);

}  // namespace agent::drive::xmlrpc_detail
