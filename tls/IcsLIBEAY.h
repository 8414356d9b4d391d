// The crypto library (libcrypto) side of the OpenSSL binding: which library series the TLS
// layer accepts, and how an unusable crypto library is reported.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/IcsUtils.h"

namespace lp {

// The crypto library is missing, unusable or of an unsupported version.
class EIcsLibeayException : public Exception {
public:
    using Exception::Exception;
};

// The OpenSSL 3 series, whose interface this binding implements (OpenSSL_version_num layout
// 0xMNN00PP0).
constexpr std::uint32_t OSSL_VER_MIN = 0x30000000;
constexpr std::uint32_t OSSL_VER_MAX = 0x3FFFFFFF;

// The version number of the crypto library linked into the process.
std::uint32_t LibeayVersionNumber();
// The crypto library's own version text ("OpenSSL 3.0.11 19 Sep 2023").
std::string LibeayVersionText();
// Full path of the crypto library file as mapped into the process (its soname when the path
// cannot be found).
std::string LibeayFileName();
// Full path of the TLS library file, likewise.
std::string SsleayFileName();

// Raises EIcsLibeayException "Unsupported OpenSSL version (0x...) !" unless
// OSSL_VER_MIN <= version <= OSSL_VER_MAX.
void CheckLibeayVersion(std::uint32_t version, const std::string& fileName);

// 8 upper-case hexadecimal digits.
std::string IcsIntToHex8(std::uint32_t v);

} // namespace lp
