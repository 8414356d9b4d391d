// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks), as the authorization
// schemes put their bytes in header lines.
#pragma once

#include <string>

namespace lp {

std::string Base64Encode(const std::string& bytes);

// Decodes text into bytes, skipping CR and LF. Returns false, with bytes empty, when the text
// holds any other character outside the alphabet, anything but padding after the first "=",
// or a final group of a single character. Missing padding is accepted.
bool Base64Decode(const std::string& text, std::string& bytes);

} // namespace lp
