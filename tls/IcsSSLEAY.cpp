/*
 * Keeps one process-wide count of users of the OpenSSL libraries. The first LoadSsl checks the
 * version and initialises them, the last UnloadSsl cleans up, and the calls between only move the
 * count. All of this state sits in one object whose lock the functions here take before they read
 * or change it.
 */
#include "tls/IcsSSLEAY.h"

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "platform/Messaging.h"

namespace lp {

namespace {

struct TSslLibState {
    TIcsCriticalSection lock;
    int refCount = 0;
    std::uint32_t version = 0;
    std::uint32_t versionForTest = 0;
    TSslLibStats stats;
};

TSslLibState& State() {
    static TSslLibState* state = new TSslLibState; // lives to the end of the process
    return *state;
}

void InitLibraries() {
    TSslLibState& st = State();
    // A non-zero test number replaces the real one in the check and in what SslLibVersion later
    // reports. It matters only here, so changing it while references are held has no effect until
    // the count has returned to 0.
    const std::uint32_t v = st.versionForTest ? st.versionForTest : LibeayVersionNumber();
    CheckLibeayVersion(v, LibeayFileName());
    // What used to be SSL_library_init and SSL_load_error_strings.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
        throw EIcsSsleayException("Unable to initialize " + SsleayFileName() + ": OPENSSL_init_ssl failed");
    const DWORD tick = GetTickCount();
    RAND_seed(&tick, sizeof tick);
    st.version = v;
    ++st.stats.loads;
}

void CleanupLibraries() {
    TSslLibState& st = State();
    // Thread states, error strings, ciphers and ex-data clean themselves up in OpenSSL 3;
    // configuration modules are the one thing left to unload.
    CONF_modules_unload(1);
    st.version = 0;
    ++st.stats.cleanups;
}

} // namespace

void LoadSsl() {
    TSslLibState& st = State();
    std::lock_guard<TIcsCriticalSection> guard(st.lock);
    // The count rises only after InitLibraries returns. If it throws, the count stays 0 and the
    // next LoadSsl tries again from the start.
    if (st.refCount == 0) InitLibraries();
    ++st.refCount;
}

void UnloadSsl() {
    TSslLibState& st = State();
    std::lock_guard<TIcsCriticalSection> guard(st.lock);
    // A surplus call is ignored, so the count cannot go below 0 and the clean-up cannot run twice
    // for one load.
    if (st.refCount <= 0) return;
    if (--st.refCount == 0) CleanupLibraries();
}

int SslRefCount() {
    TSslLibState& st = State();
    std::lock_guard<TIcsCriticalSection> guard(st.lock);
    return st.refCount;
}

std::uint32_t SslLibVersion() {
    TSslLibState& st = State();
    std::lock_guard<TIcsCriticalSection> guard(st.lock);
    return st.version;
}

TIcsCriticalSection& SslLibLock() {
    // Handed out unlocked: the caller does the locking, and LoadSsl and UnloadSsl on other threads
    // wait meanwhile.
    return State().lock;
}

TSslCallbackLocks& SslCallbackLocks() {
    static TSslCallbackLocks* locks = new TSslCallbackLocks; // lives to the end of the process
    return *locks;
}

TSslLibStats SslLibStats() {
    TSslLibState& st = State();
    std::lock_guard<TIcsCriticalSection> guard(st.lock);
    return st.stats;
}

void SetSslVersionForTest(std::uint32_t version) {
    TSslLibState& st = State();
    std::lock_guard<TIcsCriticalSection> guard(st.lock);
    st.versionForTest = version;
}

} // namespace lp
