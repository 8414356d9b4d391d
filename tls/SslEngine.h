// TSslEngine: one TLS connection over a memory BIO pair, apart from any transport. It owns the
// SSL object, the SSL filter BIO through which plaintext goes in and out, and the two halves
// of the BIO pair through which ciphertext goes; it answers "is there output for the network"
// and "is there room for input from it", and the owner (the TLS socket) moves the bytes.
//
// Input can instead go direct: the connection reads its ciphertext through a BIO of its own
// whose read asks the owner to receive straight into OpenSSL's record buffer (read ahead, so
// a system read is not cut at the end of a record). That saves copying every received byte
// into the pair and out of it again; the pair then carries the output only.
//
// Every BIO call goes through a traced wrapper: one line per call is logged, and after a read
// or write that failed, the owner's error recorder takes what the call left in the error
// queue before the next BIO call (the owner's failure branches may take it sooner). Calls
// that worked do not look at the queue: the look costs more than most calls.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "dispatch/IcsLogger.h"
#include "tls/IcsOpenSslPtr.h"

namespace lp {

// What the engine needs from its owner: logging under the owner's identity, and the owner's
// handling of the error queue before each BIO call.
class ISslEngineHost {
public:
    virtual bool SslCheckLogOptions(TLogOption logOption) = 0;
    virtual void SslDebugLog(TLogOption logOption, std::string_view msg) = 0;
    // Empties the OpenSSL error queue, keeping what it held for the connection's outcome. Run
    // after a BIO read or write failed without asking to be repeated.
    virtual void RecordSslError() = 0;
    // Direct input: receive at most len bytes of ciphertext into buf. The result is the count
    // received (> 0), or 0 or less when there is nothing to give now (the read is repeated
    // later; the owner keeps the reason: no data yet, the peer's end, an error).
    virtual int SslNetworkRecv(char* buf, int len) = 0;

protected:
    ~ISslEngineHost() = default;
};

// Which BIO a traced call works on; the names are those of the trace lines.
enum class TSslBioEnd : std::uint8_t { SslBio = 0, NBio = 1, IBio = 2 };

class TSslEngine {
public:
    // Sizes of the data path: each half of the BIO pair, the largest single read from the
    // network, the buffer that ciphertext passes through on its way to the network, and the
    // blocks of plaintext waiting to be written (one block is one record when it is full).
    static constexpr int DefaultBioPairSize = 65536;
    static constexpr int DefaultRecvSize = 65536;
    static constexpr int NetworkBufferSize = 16384;
    static constexpr int DefaultSendBlockSize = 16384;

    TSslEngine(ISslEngineHost& host, std::string identity);
    ~TSslEngine();
    TSslEngine(const TSslEngine&) = delete;
    TSslEngine& operator=(const TSslEngine&) = delete;

    // Creates the connection on ctx; false when OpenSSL refuses (the error queue says why).
    bool CreateSsl(SSL_CTX* ctx);
    // Creates the filter BIO and the pair, and with directInput the direct input BIO; false
    // when one of them could not be made.
    bool CreateBios(int pairSize, bool directInput = false);
    // Makes IBio the connection's transport (its output only, with direct input) and attaches
    // the connection to the filter BIO (which does not own it).
    void AttachBios();
    // The connection reads its ciphertext through the direct input BIO rather than the pair.
    bool DirectInput() const { return netIn_ != nullptr; }
    // Room for ciphertext from the network: with direct input always (OpenSSL reads what its
    // record buffer takes), else the free room of the pair's network side.
    int InputRoom() { return netIn_ ? 1 : GetWriteGuarantee(TSslBioEnd::NBio); }
    // Direct input: ciphertext received and not yet taken by a read (records read ahead).
    bool InputBuffered() const { return netIn_ && ssl_ && SSL_has_pending(ssl_.get()) == 1; }
    // Frees everything; the connection is marked shut down first, so freeing it sends nothing.
    void Free();

    SSL* Ssl() const { return ssl_.get(); }
    bool HasSsl() const { return ssl_ != nullptr; }
    // The handshake is complete (and no renegotiation runs).
    bool HandshakeComplete() const;

    // Traced BIO calls. A call on a missing BIO returns 0 without calling OpenSSL.
    int Read(TSslBioEnd end, void* buf, int len);
    int Write(TSslBioEnd end, const void* buf, int len);
    long Ctrl(TSslBioEnd end, int cmd, long larg, void* parg);
    int CtrlPending(TSslBioEnd end);
    int GetWriteGuarantee(TSslBioEnd end);
    int GetReadRequest(TSslBioEnd end);
    bool ShouldRetry(TSslBioEnd end);

    // Want output: ciphertext waiting in the pair for the network.
    int OutputPending() { return CtrlPending(TSslBioEnd::NBio); }
    // Plaintext (or unread ciphertext) waiting behind the filter BIO.
    int PlainPending() { return CtrlPending(TSslBioEnd::SslBio); }
    // Plaintext already decrypted and not yet read (no BIO call, not traced).
    int DecryptedPending() const { return ssl_ ? SSL_pending(ssl_.get()) : 0; }

    // Untraced, for the data path while tracing is off: the free part of the pair's
    // network-side buffer that is contiguous, to receive into in place (the result is its
    // length; 0 or less: none), and the taking of n bytes written there. Together they do
    // what Write on NBio does, without the copy.
    int NetworkInputSpace(char** p);
    void NetworkInputWritten(int n);
    // The same for output: the ciphertext waiting in the pair that is contiguous, to send
    // from in place (the result is its length; 0 or less: none), and the taking of n bytes
    // of it. Together they do what Read on NBio does, without the copy.
    int NetworkOutput(char** p);
    void NetworkOutputTaken(int n);

    // The process-wide counter of trace lines, incremented for each one (and for each error
    // line the owner writes).
    static int NextTraceNumber();

private:
    BIO* BioOf(TSslBioEnd end) const;
    static const char* BioName(TSslBioEnd end);
    bool InfoOn();
    // The direct input BIO's method and read: the owner receives into OpenSSL's buffer.
    static BIO_METHOD* NetworkInputMethod();
    static int NetworkInputRead(BIO* b, char* buf, std::size_t len, std::size_t* got);
    static long NetworkInputCtrl(BIO* b, int cmd, long larg, void* parg);
    // A read or write failed for good: its errors go to the owner before the next call.
    void NoteFailure(BIO* b, int result, int len);
    void RecordLastFailure();
    // The trace line "<identity> <call>(<bio>) = <result>   [<n>]" of a query call.
    void LogCall(const char* call, TSslBioEnd end, long result);

    ISslEngineHost& host_;
    std::string identity_;
    TSslPtr ssl_;
    TBioPtr sslBio_; // plaintext side; attached to ssl_ without owning it
    TBioPtr iBio_;   // the connection's transport (ssl_ holds a reference of its own)
    TBioPtr nBio_;   // the network side of the pair
    TBioPtr netIn_;  // direct input: the connection's read BIO (none: it reads from the pair)
    bool failed_ = false; // the last read or write failed: the error queue is to be recorded
};

// "Data:" text of a trace line: bytes 32 to 126 as themselves, others as "$", two hex digits
// and a blank.
std::string SslTraceData(const void* buf, int len);

} // namespace lp
