#include "tls/SslEngine.h"

#include <climits>
#include <cstdio>

namespace lp {

namespace {

std::atomic<int> g_traceCounter{0};

// The lower 32 bits of an address, as the trace lines show it.
std::uint64_t Low32(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) & 0xFFFFFFFFu;
}

// The name of a BIO_ctrl command, or none for the ones shown as numbers.
const char* CtrlName(int cmd) {
    switch (cmd) {
    case BIO_CTRL_PENDING:
        return "BIO_CTRL_PENDING";
    case BIO_CTRL_FLUSH:
        return "BIO_CTRL_FLUSH";
    case BIO_C_DO_STATE_MACHINE:
        return "BIO_C_DO_STATE_MACHINE";
    case BIO_C_SET_SSL:
        return "BIO_C_SET_SSL";
    default:
        return nullptr;
    }
}

} // namespace

std::string SslTraceData(const void* buf, int len) {
    std::string out;
    const auto* p = static_cast<const unsigned char*>(buf);
    for (int i = 0; p && i < len; ++i) {
        if (p[i] >= 32 && p[i] <= 126) {
            out += static_cast<char>(p[i]);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "$%02X ", p[i]);
            out += hex;
        }
    }
    return out;
}

int TSslEngine::NextTraceNumber() {
    return ++g_traceCounter;
}

TSslEngine::TSslEngine(ISslEngineHost& host, std::string identity)
    : host_(host), identity_(std::move(identity)) {}

TSslEngine::~TSslEngine() {
    Free();
}

bool TSslEngine::CreateSsl(SSL_CTX* ctx) {
    ssl_.reset(SSL_new(ctx));
    return ssl_ != nullptr;
}

bool TSslEngine::CreateBios(int pairSize, bool directInput) {
    sslBio_.reset(BIO_new(BIO_f_ssl()));
    BIO* i = nullptr;
    BIO* n = nullptr;
    if (BIO_new_bio_pair(&i, static_cast<std::size_t>(pairSize), &n, static_cast<std::size_t>(pairSize)) ==
        1) {
        iBio_.reset(i);
        nBio_.reset(n);
    }
    if (directInput) {
        if (BIO_METHOD* m = NetworkInputMethod()) netIn_.reset(BIO_new(m));
        if (!netIn_) return false;
        BIO_set_data(netIn_.get(), this);
    }
    return sslBio_ && iBio_ && nBio_;
}

void TSslEngine::AttachBios() {
    // SSL_set_bio takes one reference of each for the connection; ours stay with the members.
    BIO_up_ref(iBio_.get());
    if (netIn_) {
        BIO_up_ref(netIn_.get());
        SSL_set_bio(ssl_.get(), netIn_.get(), iBio_.get());
        // One system read brings the rest of a record and the start of the next. The record
        // buffer keeps its default size: at the start of each record OpenSSL moves what is
        // left in it to the front, so a larger one costs a copy of most of what it holds.
        SSL_set_read_ahead(ssl_.get(), 1);
    } else {
        SSL_set_bio(ssl_.get(), iBio_.get(), iBio_.get());
    }
    Ctrl(TSslBioEnd::SslBio, BIO_C_SET_SSL, BIO_NOCLOSE, ssl_.get());
}

BIO_METHOD* TSslEngine::NetworkInputMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK | BIO_get_new_index(), "network input");
        if (!m) return m;
        BIO_meth_set_read_ex(m, &TSslEngine::NetworkInputRead);
        BIO_meth_set_ctrl(m, &TSslEngine::NetworkInputCtrl);
        BIO_meth_set_create(m, [](BIO* b) {
            BIO_set_init(b, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

int TSslEngine::NetworkInputRead(BIO* b, char* buf, std::size_t len, std::size_t* got) {
    BIO_clear_retry_flags(b);
    *got = 0;
    auto* engine = static_cast<TSslEngine*>(BIO_get_data(b));
    const int ask = len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    const int r = engine && ask > 0 ? engine->host_.SslNetworkRecv(buf, ask) : 0;
    if (r > 0) {
        *got = static_cast<std::size_t>(r);
        return 1;
    }
    // Nothing now, whatever the reason: OpenSSL asks again later, and the owner acts on
    // the peer's end or an error itself.
    BIO_set_retry_read(b);
    return 0;
}

long TSslEngine::NetworkInputCtrl(BIO*, int cmd, long, void*) {
    // Nothing waits in the BIO itself (received bytes are in OpenSSL's buffer at once).
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

void TSslEngine::Free() {
    failed_ = false;
    if (ssl_) SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN);
    // The filter BIO first: it points to the connection without owning it, but holds a
    // reference on the connection's transport (its next BIO), which goes with it.
    BIO_free_all(sslBio_.release());
    ssl_.reset();
    iBio_.reset();
    nBio_.reset();
    netIn_.reset();
}

bool TSslEngine::HandshakeComplete() const {
    return ssl_ && SSL_is_init_finished(ssl_.get()) == 1;
}

BIO* TSslEngine::BioOf(TSslBioEnd end) const {
    switch (end) {
    case TSslBioEnd::SslBio:
        return sslBio_.get();
    case TSslBioEnd::NBio:
        return nBio_.get();
    case TSslBioEnd::IBio:
        return iBio_.get();
    }
    return nullptr;
}

const char* TSslEngine::BioName(TSslBioEnd end) {
    switch (end) {
    case TSslBioEnd::SslBio:
        return "sslbio";
    case TSslBioEnd::NBio:
        return "nbio";
    case TSslBioEnd::IBio:
        return "ibio";
    }
    return "bio";
}

void TSslEngine::NoteFailure(BIO* b, int result, int len) {
    // Only a call that failed (and does not merely want to be repeated) adds to the queue. A
    // zero-length read that returns 0 has worked.
    if ((result < 0 || (result == 0 && len > 0)) && !BIO_should_retry(b)) failed_ = true;
}

void TSslEngine::RecordLastFailure() {
    if (!failed_) return;
    failed_ = false;
    host_.RecordSslError();
}

void TSslEngine::LogCall(const char* call, TSslBioEnd end, long result) {
    TLogLine line;
    line << identity_ << ' ' << call << '(' << BioName(end) << ") = " << result << "   [" << NextTraceNumber()
         << "]";
    host_.SslDebugLog(TLogOption::loSslInfo, line.Str());
}

bool TSslEngine::InfoOn() {
    return host_.SslCheckLogOptions(TLogOption::loSslInfo);
}

int TSslEngine::Read(TSslBioEnd end, void* buf, int len) {
    BIO* b = BioOf(end);
    if (!b) return 0;
    RecordLastFailure();
    const int r = BIO_read(b, buf, len);
    NoteFailure(b, r, len);
    const bool info = InfoOn();
    if (info || host_.SslCheckLogOptions(TLogOption::loSslDump)) {
        TLogLine line;
        line << identity_ << " BIO_read(" << BioName(end) << ", 0x";
        line.Hex(Low32(buf)) << ", " << len << ") = " << r << "   [" << NextTraceNumber() << "]";
        if (info) {
            host_.SslDebugLog(TLogOption::loSslInfo, line.Str());
        } else {
            line << " Data:" << SslTraceData(buf, r > 0 ? r : 0);
            host_.SslDebugLog(TLogOption::loSslDump, line.Str());
        }
    }
    return r;
}

int TSslEngine::Write(TSslBioEnd end, const void* buf, int len) {
    BIO* b = BioOf(end);
    if (!b) return 0;
    RecordLastFailure();
    const int r = BIO_write(b, buf, len);
    NoteFailure(b, r, len);
    const bool info = InfoOn();
    if (info || host_.SslCheckLogOptions(TLogOption::loSslDump)) {
        TLogLine line;
        line << identity_ << " BIO_write(" << BioName(end) << ", 0x";
        line.Hex(Low32(buf)) << ", " << len << ") = " << r << "   [" << NextTraceNumber() << "]";
        if (info) {
            host_.SslDebugLog(TLogOption::loSslInfo, line.Str());
        } else {
            line << " Data:" << SslTraceData(buf, len);
            host_.SslDebugLog(TLogOption::loSslDump, line.Str());
        }
    }
    return r;
}

long TSslEngine::Ctrl(TSslBioEnd end, int cmd, long larg, void* parg) {
    BIO* b = BioOf(end);
    if (!b) return 0;
    const long r = BIO_ctrl(b, cmd, larg, parg);
    if (InfoOn()) {
        TLogLine line;
        line << identity_ << " BIO_ctrl(" << BioName(end) << ", ";
        if (const char* name = CtrlName(cmd))
            line << name;
        else
            line << cmd;
        line << ", ";
        if (cmd == BIO_C_SET_SSL && larg == 0)
            line << "BIO_NOCLOSE";
        else
            line << larg;
        line << ", 0x";
        line.Hex(Low32(parg)) << ") = " << r << "   [" << NextTraceNumber() << "]";
        host_.SslDebugLog(TLogOption::loSslInfo, line.Str());
    }
    return r;
}

int TSslEngine::CtrlPending(TSslBioEnd end) {
    RecordLastFailure();
    BIO* b = BioOf(end);
    if (!b) return 0;
    const int r = static_cast<int>(BIO_ctrl_pending(b));
    if (InfoOn())
        LogCall("BIO_ctrl_pending", end, r);
    return r;
}

int TSslEngine::GetWriteGuarantee(TSslBioEnd end) {
    RecordLastFailure();
    BIO* b = BioOf(end);
    if (!b) return 0;
    const int r = static_cast<int>(BIO_ctrl_get_write_guarantee(b));
    if (InfoOn())
        LogCall("BIO_ctrl_get_write_guarantee", end, r);
    return r;
}

int TSslEngine::GetReadRequest(TSslBioEnd end) {
    RecordLastFailure();
    BIO* b = BioOf(end);
    if (!b) return 0;
    const int r = static_cast<int>(BIO_ctrl_get_read_request(b));
    if (InfoOn())
        LogCall("BIO_ctrl_get_read_request", end, r);
    return r;
}

bool TSslEngine::ShouldRetry(TSslBioEnd end) {
    BIO* b = BioOf(end);
    if (!b) return false;
    const int r = BIO_should_retry(b);
    if (InfoOn())
        LogCall("BIO_should_retry", end, r);
    return r != 0;
}

int TSslEngine::NetworkInputSpace(char** p) {
    *p = nullptr;
    if (!nBio_) return 0;
    return static_cast<int>(BIO_nwrite0(nBio_.get(), p));
}

int TSslEngine::NetworkOutput(char** p) {
    *p = nullptr;
    if (!nBio_) return 0;
    return static_cast<int>(BIO_nread0(nBio_.get(), p));
}

void TSslEngine::NetworkOutputTaken(int n) {
    char* p = nullptr;
    if (nBio_ && n > 0) BIO_nread(nBio_.get(), &p, n);
}

void TSslEngine::NetworkInputWritten(int n) {
    char* p = nullptr;
    if (nBio_ && n > 0) BIO_nwrite(nBio_.get(), &p, n);
}

} // namespace lp
