// Shared by the TLS tests: a throw-away PKI made with the openssl command at run time, and a
// TLS connection between two contexts over an in-memory BIO pair (no sockets involved).
#pragma once

#include <openssl/ssl.h>

#include <exception>
#include <string>
#include <vector>

#include "support/Files.h"
#include "tls/IcsOpenSslPtr.h"
#include "tls/SslSocketCallbacks.h"

namespace lp::test {

// The files of the test PKI, made once per test program in a temporary folder that is removed
// at the end. All keys are P-256; serial numbers are fixed.
struct TTestPki {
    std::string dir;
    std::string caCert, caKey;         // "LinkProbe Test Root CA", serial 1
    std::string otherCaCert;           // a CA nobody trusts
    std::string serverCert, serverKey; // CN=localhost, SAN DNS:localhost IP:127.0.0.1 IP:::1, serial 4097
    std::string serverKeyEnc;          // serverKey encrypted with EncPass
    std::string chain;                 // serverCert + caCert
    std::string wildCert, wildKey;     // CN=wild.example.test, SAN DNS:*.example.test, serial 4098
    std::string ipCert;                // CN=ipcert, SAN IP:127.0.0.1 only, serial 4099
    std::string ipKey;
    std::string cnOnlyCert; // CN=cn.example.test and CN=*.cn.example.test, no SAN, serial 4100
    std::string oddExtCert; // an extension OpenSSL does not know (OID 1.2.3.4) and an
                            // undecodable subjectAltName, serial 4101
    std::string otherKey;   // a key that belongs to no certificate
    std::string crl;        // CRL of the CA (empty revocation list)
    std::string dhParams;   // ffdhe2048 parameters
    std::string missing;    // a path that does not exist
    // Server certificates for serverKey that fail verification: expired (2020), not yet valid
    // (2030), for another host (SAN DNS:wrong.example.invalid), signed by otherCaCert,
    // self-signed (CN=localhost with the server's SANs).
    std::string expiredCert, notYetCert, wrongHostCert, unknownCaCert, selfSignedCert;
    std::string clientCert, clientKey; // CN=test-client, clientAuth, serial 4104
    std::string clientKeyEnc;          // clientKey encrypted with EncPass
    std::string longSerialCert; // as serverCert (serverKey), with the 20-byte serial 7F0102...1213
    static constexpr const char* EncPass = "s3cret-pass";
};

// Makes the PKI on first use; fails the calling test when the openssl command fails.
const TTestPki& Pki();

// Reads a PEM certificate file.
TX509Ptr ReadCert(const std::string& file);
TEvpPkeyPtr ReadKey(const std::string& file, const char* pass = "");

// A client and a server connection over a BIO pair.
struct TMemoryTls {
    TSslPtr client;
    TSslPtr server;
    TMemoryTls(SSL_CTX* clientCtx, SSL_CTX* serverCtx);
    // Runs the handshake on both ends until both are done or one fails; true on success.
    bool Handshake();
    // Sends a little application data each way, so that TLS 1.3 session tickets arrive.
    bool Exchange();
    std::string error; // the OpenSSL error text of a failure
};

// Stands in for the TLS socket: records what the context's callbacks hand it.
class TFakeSslSocket : public ISslSocketCallbacks {
public:
    void SetInSslCallback(bool value) override {
        inCallback = value;
        if (value) ++callbackEntries;
    }
    bool SslCheckLogOptions(TLogOption) override { return true; }
    void SslDebugLog(TLogOption, std::string_view msg) override { log.emplace_back(msg); }
    int SslPeerVerifyCallback(int ok, X509_STORE_CTX* storeCtx) override;
    bool SslSvrNewSessionCallback(SSL_SESSION* session, const unsigned char* sessId, unsigned idLen) override;
    SSL_SESSION* SslSvrGetSessionCallback(const unsigned char* sessId, int idLen, bool& incRefCount) override;
    void SslCallbackFailed(std::exception_ptr e) override { failures.push_back(e); }

    bool inCallback = false;
    int callbackEntries = 0;
    std::vector<std::string> log;
    std::vector<std::exception_ptr> failures;
    // Verification: every (depth, ok) seen; overrideOk >= 0 replaces the verdict.
    std::vector<std::pair<int, int>> verified;
    int overrideOk = -1;
    // Server sessions: the ids announced; the session kept to hand back on lookup.
    std::vector<std::string> newSessionIds;
    std::vector<std::string> lookedUpIds;
    TSslSessionPtr kept;
    bool addToInternalCache = false;
    bool throwInNewSession = false;
};

} // namespace lp::test
