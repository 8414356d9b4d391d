// What a person checking a TLS peer wants to know of each certificate it sent: names, serial,
// validity with the days left, alternative names, key, signature algorithm and SHA-256
// fingerprint. Read straight from the X509 objects, so that a report or a scan can describe a
// chain whether or not it was verified.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace lp {

struct TCertInfo {
    std::string subject;         // one line, RFC 2253 order ("CN=localhost,O=Test")
    std::string issuer;
    std::string serialHex;       // full serial, upper-case hex, no separators
    std::string notBefore;       // "2026-12-15T18:00:00Z"
    std::string notAfter;
    std::int64_t notBeforeEpoch = 0; // seconds since 1970, UTC
    std::int64_t notAfterEpoch = 0;
    // Whole days from the moment of reading until notAfter; negative once expired.
    std::int64_t daysLeft = 0;
    std::vector<std::string> subjectAltNames; // "DNS:localhost", "IP:127.0.0.1", "email:..."
    std::string keyType;                      // "RSA", "EC", "ED25519"...
    int keyBits = 0;
    std::string keyGroup;                     // the curve of an EC key, empty otherwise
    std::string signatureAlgorithm;           // "sha256WithRSAEncryption", "ecdsa-with-SHA256"
    std::string sha256Fingerprint;            // "AB:CD:..." upper-case, as openssl x509 prints it
    bool selfSigned = false;
};

// The description of one certificate; now is the moment the days left are counted from.
TCertInfo DescribeCertificate(X509* cert, std::time_t now);
// The chain the peer of ssl sent, leaf first (a client's view); empty before a handshake or
// when the peer sent none.
std::vector<TCertInfo> DescribePeerChain(const SSL* ssl, std::time_t now);

} // namespace lp
