/*
 * Reports the version and file path of the OpenSSL libraries the process runs with, and refuses a
 * version outside the accepted range. The path comes from asking the dynamic linker which mapped
 * object holds the address of a known function.
 */
#include "tls/IcsLIBEAY.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdio>

namespace lp {

namespace {

// The path of the shared object that defines the symbol at addr.
std::string PathOfSymbol(const void* addr, const char* fallback) {
    Dl_info info{};
    if (dladdr(addr, &info) != 0 && info.dli_fname && *info.dli_fname) return info.dli_fname;
    return fallback;
}

} // namespace

std::uint32_t LibeayVersionNumber() {
    return static_cast<std::uint32_t>(OpenSSL_version_num());
}

std::string LibeayVersionText() {
    return OpenSSL_version(OPENSSL_VERSION);
}

std::string LibeayFileName() {
    return PathOfSymbol(reinterpret_cast<const void*>(&OpenSSL_version_num), "libcrypto.so.3");
}

std::string SsleayFileName() {
    return PathOfSymbol(reinterpret_cast<const void*>(&SSL_CTX_new), "libssl.so.3");
}

std::string IcsIntToHex8(std::uint32_t v) {
    // Eight digits and the terminating zero: 0x1F gives "0000001F".
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

void CheckLibeayVersion(std::uint32_t version, const std::string& fileName) {
    // Both bounds are accepted: 0x30000020 passes, 0x1010100F and 0x40000000 raise. fileName
    // serves only the message.
    if (version >= OSSL_VER_MIN && version <= OSSL_VER_MAX) return;
    throw EIcsLibeayException("Unsupported OpenSSL version (0x" + IcsIntToHex8(version) + ") !\r\n" +
                              "Supported versions are 0x" + IcsIntToHex8(OSSL_VER_MIN) + " - 0x" +
                              IcsIntToHex8(OSSL_VER_MAX) + "\r\nFileName: " + fileName);
}

} // namespace lp
