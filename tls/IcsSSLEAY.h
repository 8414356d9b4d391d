// The TLS library (libssl) side of the OpenSSL binding and the process-wide library state:
// the reference count that LoadSsl and UnloadSsl keep, the library lock, and the locks that
// keep two OpenSSL callbacks of one kind from running at the same time anywhere in the process.
//
// OpenSSL is linked at build time, so "loading" checks the version, initialises the
// libraries and counts; the last UnloadSsl runs the clean-up that OpenSSL 3 still needs.
// OPENSSL_cleanup is never called: after it the library cannot start again in the process.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/IcsUtils.h"
#include "tls/IcsLIBEAY.h"

namespace lp {

// The TLS library is missing or unusable.
class EIcsSsleayException : public Exception {
public:
    using Exception::Exception;
};

// Takes one reference on the libraries; the first one checks and initialises them.
// Raises EIcsLibeayException or EIcsSsleayException; after a failure nothing is counted.
void LoadSsl();
// Gives one reference back; the last one cleans up.
void UnloadSsl();

// References taken and not given back.
int SslRefCount();
// The crypto library's version number read by the first LoadSsl (0 while nothing is loaded).
std::uint32_t SslLibVersion();
// The lock LoadSsl and UnloadSsl hold for their whole work; the TLS socket holds it too
// while it sets up a connection.
TIcsCriticalSection& SslLibLock();

// One re-entrant lock per kind of OpenSSL callback.
struct TSslCallbackLocks {
    TIcsCriticalSection passPhrase;
    TIcsCriticalSection verifyPeer;
    TIcsCriticalSection info;
    TIcsCriticalSection removeSession;
    TIcsCriticalSection newSession;
    TIcsCriticalSection getSession;
    TIcsCriticalSection clientCert;
    TIcsCriticalSection serverName;
    TIcsCriticalSection alpnSelect;
};
TSslCallbackLocks& SslCallbackLocks();

// Counters of the library state, for tests and diagnostics.
struct TSslLibStats {
    int loads = 0;    // times the first reference initialised the libraries
    int cleanups = 0; // times the last reference cleaned up
};
TSslLibStats SslLibStats();

// Makes LoadSsl read this version number instead of the library's (0 restores the library's),
// so that the version check can be tried against numbers no installed library has.
void SetSslVersionForTest(std::uint32_t version);

} // namespace lp
