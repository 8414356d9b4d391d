// TSslBaseComponent: the logger it attaches, the error-queue exceptions, and the lines the
// TLS context writes through it.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <memory>
#include <vector>

#include "dispatch/IcsLogger.h"
#include "tls/IcsSSLEAY.h"
#include "tls/SslContext.h"
#include "support/TestPki.h"

using namespace lp;
using test::Pki;

namespace {

// A logger that hands its lines to a recorder through the event destination.
struct TRecordingLogger {
    // One line as the event handler received it. The sender pointer is not owned and serves only
    // for comparing addresses.
    struct Line {
        TComponent* sender;
        TLogOption option;
        std::string msg;
    };
    // Held by pointer so that a test can destroy the logger early with reset() and still read the
    // lines recorded before that.
    std::unique_ptr<TIcsLogger> logger = std::make_unique<TIcsLogger>();
    std::vector<Line> lines;

    // The handler captures this, so the recorder must stay at its address while the logger lives.
    // The tests keep it as a local and do not move it.
    explicit TRecordingLogger(TLogOptions categories) {
        TLogOptions opts = categories;
        opts += TLogOption::loDestEvent;
        logger->SetLogOptions(opts);
        logger->SetOnIcsLogEvent([this](TComponent* sender, TLogOption option, const std::string& msg) {
            lines.push_back({sender, option, msg});
        });
    }
    // A search with rfind from position 0 can match only at the very start, so this is a prefix
    // test. The rest of a line, such as a version number, may vary.
    bool Has(TLogOption option, const std::string& prefix) const {
        for (const Line& l : lines)
            if (l.option == option && l.msg.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// Puts two known entries on the OpenSSL error queue.
void PushTwoErrors() {
    // The queue is emptied first so that these two entries are its whole content: the SSL one is
    // the oldest, the PEM one the newest.
    ERR_clear_error();
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
}

// Renders a code the way OpenSSL does, cut to the buffer if need be. Code 0 gives a text as well,
// which the tests expect where a message was built from an empty queue.
std::string ErrText(unsigned long code) {
    char buf[120];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

class SslBaseComponentTest : public ::testing::Test {
protected:
    // The PKI is made before the queue is cleared, so that neither this step nor an earlier test
    // leaves entries behind that would show up in the messages compared here.
    void SetUp() override {
        Pki();
        ERR_clear_error();
    }
    // Runs after the locals of the test body are destroyed, so a count other than 0 means that a
    // context outlived its test.
    void TearDown() override { EXPECT_EQ(SslRefCount(), 0); }
};

} // namespace

TEST_F(SslBaseComponentTest, LoggerAttachedDetachedAndForgottenWhenItGoes) {
    TRecordingLogger rec({TLogOption::loSslErr});
    TSslBaseComponent c;
    EXPECT_FALSE(c.CheckLogOptions(TLogOption::loSslErr));
    c.DebugLog(TLogOption::loSslErr, "dropped"); // no logger: nothing happens

    c.SetIcsLogger(rec.logger.get());
    EXPECT_EQ(c.IcsLogger(), rec.logger.get());
    EXPECT_TRUE(c.CheckLogOptions(TLogOption::loSslErr));
    EXPECT_FALSE(c.CheckLogOptions(TLogOption::loSslInfo));
    c.DebugLog(TLogOption::loSslErr, "one line");
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0].sender, &c);
    EXPECT_EQ(rec.lines[0].msg, "one line");

    // The component has to drop its pointer when the logger is destroyed. If it did not, the three
    // calls below would go through a dangling pointer.
    rec.logger.reset(); // the logger goes first
    EXPECT_EQ(c.IcsLogger(), nullptr);
    EXPECT_FALSE(c.CheckLogOptions(TLogOption::loSslErr));
    c.DebugLog(TLogOption::loSslErr, "after the logger went");

    // And the other way round: a component that goes first leaves the logger intact.
    TRecordingLogger rec2({TLogOption::loSslInfo});
    {
        // Destroyed at the closing brace while rec2's logger is still in use, so the logger must
        // no longer refer to it when WriteLog runs.
        TSslBaseComponent shortLived;
        shortLived.SetIcsLogger(rec2.logger.get());
    }
    rec2.logger->WriteLog(nullptr, TLogOption::loSslInfo, "still fine");
    EXPECT_EQ(rec2.lines.size(), 1u);
}

TEST_F(SslBaseComponentTest, RaiseLastOpenSslErrorCarriesTheQueue) {
    TSslBaseComponent c;
    // dump selects the whole queue or just its oldest entry. An empty msg leaves out the message
    // line.
    struct Row {
        const char* name;
        bool dump;
        std::string msg;
    };
    const Row rows[] = {{"dump with message", true, "Something failed"},
                        {"first entry with message", false, "Something failed"},
                        {"dump without message", true, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PushTwoErrors();
        // Both codes are peeked, which leaves them queued, and must be taken before the call below
        // consumes entries.
        const unsigned long first = ERR_peek_error();
        const unsigned long second = ERR_peek_last_error();
        std::string queue = ErrText(first);
        if (row.dump) queue += "\r\n" + ErrText(second);
        // With dump and a message the text is CRLF, "Something failed", CRLF, first entry, CRLF,
        // second entry, CRLF. Without a message it starts with CRLF and the first entry.
        const std::string expected =
            row.msg.empty() ? "\r\n" + queue + "\r\n" : "\r\n" + row.msg + "\r\n" + queue + "\r\n";
        try {
            c.RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, row.dump, row.msg);
        } catch (const ESslContextException& e) {
            EXPECT_EQ(e.Message(), expected);
        }
        // The oldest code is kept in both modes, even when the dump went on to read the second
        // one.
        EXPECT_EQ(c.LastSslError(), first);
        EXPECT_EQ(ERR_peek_error(), row.dump ? 0u : second) << "entries read leave the queue";
        ERR_clear_error();
    }
    // An empty queue still renders its entry 0.
    EXPECT_EQ(TSslBaseComponent::LastOpenSslErrMsg(true), ErrText(0));
}

TEST_F(SslBaseComponentTest, ContextWritesItsLines) {
    TRecordingLogger rec({TLogOption::loSslInfo, TLogOption::loSslErr});
    auto server = std::make_unique<TSslContext>();
    server->SetIcsLogger(rec.logger.get());
    server->SetSslVersionMethod(TSslVersionMethod::sslTLS_V1_2_SERVER);
    server->SetSslCertFile(Pki().serverCert);
    server->SetSslPrivKeyFile(Pki().serverKey);
    server->SetSslVerifyPeer(false);
    // The removal line needs a session in the server's cache, so caching is switched on here.
    server->SetSslSessionCacheModes({TSslSessCacheMode::sslSESS_CACHE_SERVER});
    server->InitContext();
    EXPECT_TRUE(rec.Has(TLogOption::loSslInfo, std::string("InitCtx> OpenSSL version: OpenSSL 3.")));

    TSslContext client;
    client.SetSslCAFile(Pki().caCert);
    client.InitContext();
    test::TFakeSslSocket socket;
    test::TMemoryTls tls(client.SslCtx(), server->SslCtx());
    // The server's new-session callback looks for a socket on the connection, so the target is set
    // before the handshake.
    ASSERT_TRUE(SslSetCallbackTarget(tls.server.get(), &socket));
    ASSERT_TRUE(tls.Handshake()) << tls.error;
    // Time 0 makes OpenSSL drop the cached sessions whatever their age, which runs the removal
    // callback that writes the line.
    SSL_CTX_flush_sessions(server->SslCtx(), 0);
    EXPECT_TRUE(rec.Has(TLogOption::loSslInfo, "RSCB> Session removed"));
}

TEST_F(SslBaseComponentTest, LoadersLogTheQueueBeforeRaising) {
    // The certificate loader writes the queue at loSslErr, the key loader at loSslInfo; the
    // exception then finds the queue empty and shows entry 0.
    struct Row {
        const char* name;
        TLogOption category;
        bool cert;
        std::string prefix;
    };
    // The DH parameter file exists and is valid PEM but holds neither a certificate nor a key. It
    // passes the check for a missing file and fails inside OpenSSL, which is what fills the queue.
    const Row rows[] = {
        {"certificate", TLogOption::loSslErr, true, "Can't read certificate file "},
        {"private key", TLogOption::loSslInfo, false, "Can't load private key file "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TRecordingLogger rec({row.category});
        TSslContext ctx;
        ctx.SetIcsLogger(rec.logger.get());
        ctx.SetSslVerifyPeer(false);
        if (row.cert)
            ctx.SetSslCertFile(Pki().dhParams);
        else
            ctx.SetSslPrivKeyFile(Pki().dhParams);
        try {
            ctx.InitContext();
            ADD_FAILURE() << "loaded";
        } catch (const ESslContextException& e) {
            EXPECT_EQ(e.Message(),
                      "\r\n" + row.prefix + "\"" + Pki().dhParams + "\"\r\n" + ErrText(0) + "\r\n");
        }
        // Stops the test here when nothing was logged, because back() on an empty vector is
        // undefined.
        ASSERT_FALSE(rec.lines.empty());
        EXPECT_EQ(rec.lines.back().option, row.category);
        EXPECT_NE(rec.lines.back().msg.find("error:"), std::string::npos) << rec.lines.back().msg;
    }
}
