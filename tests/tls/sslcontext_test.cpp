// TSslContext: what InitContext hands to OpenSSL, the loaders and their messages, the
// version methods, and the callbacks seen through real connections over a BIO pair.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tls/IcsSSLEAY.h"
#include "tls/SslContext.h"
#include "support/TestPki.h"
#include "support/Exceptions.h"

using namespace lp;
using test::Pki;

using test::MessageOf;

namespace {

using O = TSslOption;
using VM = TSslVersionMethod;

// The options a fresh SSL_CTX starts with; InitContext adds to them.
std::uint64_t FreshOptions() {
    // The baseline is measured at run time, because OpenSSL switches some options on by itself in
    // a new SSL_CTX. The tests then compare against "fresh bits plus ours" and don't depend on a
    // fixed number.
    TSslCtxPtr ctx(SSL_CTX_new(TLS_method()));
    return SSL_CTX_get_options(ctx.get());
}

// Same idea as FreshOptions: the default security level depends on how the library was built and
// configured, so the tests that expect "unchanged" compare with this value instead of a literal.
int FreshSecurityLevel() {
    TSslCtxPtr ctx(SSL_CTX_new(TLS_method()));
    return SSL_CTX_get_security_level(ctx.get());
}

// A server context with the test server certificate.
std::unique_ptr<TSslContext> ServerContext(VM method = VM::sslBestVer_SERVER) {
    // The context is returned before InitContext, so a test can still change properties.
    // Certificate and key are only stored here; on an initialised context the same setters would
    // load the files at once. Peer verification is off so that the server asks for no client
    // certificate; CertDemandingServer turns it on again.
    auto ctx = std::make_unique<TSslContext>();
    ctx->SetSslVersionMethod(method);
    ctx->SetSslCertFile(Pki().serverCert);
    ctx->SetSslPrivKeyFile(Pki().serverKey);
    ctx->SetSslVerifyPeer(false);
    return ctx;
}

// A client context that trusts the test CA.
std::unique_ptr<TSslContext> ClientContext(VM method = VM::sslBestVer_CLIENT) {
    // Peer verification keeps its default (on), so a handshake made with this context succeeds
    // only when the server's chain leads to caCert. As with ServerContext, the caller still has to
    // call InitContext before SslCtx() gives a usable pointer.
    auto ctx = std::make_unique<TSslContext>();
    ctx->SetSslVersionMethod(method);
    ctx->SetSslCAFile(Pki().caCert);
    return ctx;
}

// Common frame of the tests below: a clean OpenSSL error queue before the body, and a reference
// count that is back at zero after it.
class SslContextTest : public ::testing::Test {
protected:
    // Calling Pki() here creates the files before the body builds paths from them. The queue is
    // cleared because error texts are built from OpenSSL's per-thread queue and several tests
    // expect ERR_peek_error() to be 0; an entry left by an earlier test would spoil both.
    void SetUp() override {
        Pki();
        ERR_clear_error();
    }
    // TearDown runs after the body's local variables are destroyed, so whatever holds a count must
    // be a local or be released by then. A context kept in a fixture member would still be alive
    // at this point.
    void TearDown() override { EXPECT_EQ(SslRefCount(), 0); }
};

} // namespace

// Looks at the properties of an object whose InitContext was never called; no SSL_CTX exists, so
// the values come from the object itself.
TEST_F(SslContextTest, DefaultsAfterConstruction) {
    TSslContext ctx;
    EXPECT_EQ(ctx.SslCtx(), nullptr);
    EXPECT_FALSE(ctx.SslLoaded());
    EXPECT_EQ(ctx.SslCipherList(), "ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH");
    EXPECT_EQ(ctx.SslVersionMethod(), VM::sslBestVer);
    EXPECT_TRUE(ctx.SslVerifyPeer());
    EXPECT_EQ(ctx.SslVerifyDepth(), 9);
    EXPECT_TRUE(ctx.SslVerifyPeerModes() == TSslVerifyPeerModes{TSslVerifyPeerMode::SslVerifyMode_PEER});
    // The set {PEER} becomes OpenSSL's bit mask: SSL_VERIFY_PEER is 1, and no other mode adds a
    // bit.
    EXPECT_EQ(ctx.VerifyModeValue(), 1);
    EXPECT_TRUE(ctx.SslOptions().Empty());
    EXPECT_TRUE(ctx.SslSessionCacheModes().Empty());
    EXPECT_TRUE(ctx.SslVerifyFlags().Empty());
    EXPECT_EQ(ctx.SslECDHMethod(), TSslECDHMethod::sslECDHNone);
    EXPECT_EQ(ctx.SslSessionTimeout(), 0u);
    EXPECT_EQ(ctx.SslSessionCacheSize(), 20480);
    EXPECT_EQ(ctx.SslDefaultSessionIDContext(), "");
    for (const std::string& s :
         {ctx.SslCertFile(), ctx.SslPassPhrase(), ctx.SslPrivKeyFile(), ctx.SslCAFile(), ctx.SslCAPath(),
          ctx.SslCRLFile(), ctx.SslCRLPath(), ctx.SslDHParamFile()})
        EXPECT_EQ(s, "");
    EXPECT_FALSE(ctx.CheckLogOptions(TLogOption::loSslInfo)) << "no logger attached";
}

// Initialises with nothing set and reads the result back through OpenSSL's own getters, so a
// changed default or a call that was dropped shows up here.
TEST_F(SslContextTest, DefaultContextInitialises) {
    TSslContext ctx;
    ctx.InitContext();
    SSL_CTX* c = ctx.SslCtx();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(SSL_CTX_get_ssl_method(c), TLS_method());
    // For OpenSSL a bound of 0 means "no bound": the lowest and highest versions the library
    // supports apply.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c), 0);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(c), 0);
    // SSL_OP_NO_TICKET is added although the option set is empty. With tickets off, a TLS 1.2
    // server resumes by session id, which is what makes the session callbacks tested further down
    // take part.
    EXPECT_EQ(SSL_CTX_get_options(c), FreshOptions() | SSL_OP_NO_TICKET);
    EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_verify_callback(c), &TSslContext::PeerVerifyCallback);
    EXPECT_EQ(SSL_CTX_get_verify_depth(c), 9);
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(c))), 0u);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(c), SSL_SESS_CACHE_OFF);
    // Slot 0 holds the way back from the SSL_CTX to its TSslContext. OpenSSL passes the removal
    // callback just the SSL_CTX and the session, so a static function needs such a pointer to find
    // the object.
    EXPECT_EQ(SSL_CTX_get_ex_data(c, 0), &ctx);
    EXPECT_EQ(SSL_CTX_sess_get_remove_cb(c), &TSslContext::RemoveSessionCallback);
    // 20480 is also OpenSSL's own default (1024 * 20), so this value alone doesn't tell whether
    // the size was set; the cache size test below settles that.
    EXPECT_EQ(SSL_CTX_sess_get_cache_size(c), 20480);
    // No session cache mode is set, so neither the new-session nor the lookup callback is
    // installed. With sslSESS_CACHE_SERVER both are, as the cache size test shows.
    EXPECT_EQ(SSL_CTX_sess_get_new_cb(c), nullptr);
    EXPECT_EQ(SSL_CTX_sess_get_get_cb(c), nullptr);
    EXPECT_EQ(SSL_CTX_get_default_passwd_cb(c), &TSslContext::PasswordCallBack);
    // OpenSSL passes this user data as the last argument of the password callback. It must be the
    // context itself, because that is where the pass phrase is kept.
    EXPECT_EQ(SSL_CTX_get_default_passwd_cb_userdata(c), &ctx);
    EXPECT_EQ(SSL_CTX_get_security_level(c), FreshSecurityLevel());

    // Ends the SSL_CTX while the object lives on. The object keeps its properties and can be
    // initialised again.
    ctx.DeInitContext();
    EXPECT_EQ(ctx.SslCtx(), nullptr);
    EXPECT_FALSE(ctx.SslLoaded());
}

// Follows an option set through three stages: the number computed from it, the set read back from
// the property, and the bits found in the SSL_CTX. An option OpenSSL 3 has no bit for must vanish
// at the first stage, since its former number would switch on something else.
TEST_F(SslContextTest, OptionValueHandedToOpenSsl) {
    struct Row {
        const char* name;
        TSslOptions set;
        std::uint64_t handed; // besides SSL_OP_NO_TICKET, which is always there
        TSslOptions readBack;
    };
    // Worked sum for the first row: NO_SSLv3 0x02000000 + NO_TLSv1 0x04000000 + NO_TLSv1_2
    // 0x08000000 + NO_TLSv1_1 0x10000000 = 0x1E000000. NO_SSLv2 adds nothing and is therefore
    // absent from the set read back.
    const Row rows[] = {
        {"the five NO_ options",
         {O::sslOpt_NO_SSLv2, O::sslOpt_NO_SSLv3, O::sslOpt_NO_TLSv1, O::sslOpt_NO_TLSv1_1,
          O::sslOpt_NO_TLSv1_2},
         0x1E000000,
         {O::sslOpt_NO_SSLv3, O::sslOpt_NO_TLSv1, O::sslOpt_NO_TLSv1_1, O::sslOpt_NO_TLSv1_2}},
        {"NO_TLSv1_3", {O::sslOpt_NO_TLSv1_3}, 0x20000000, {O::sslOpt_NO_TLSv1_3}},
        {"CIPHER_SERVER_PREFERENCE",
         {O::sslOpt_CIPHER_SERVER_PREFERENCE},
         0x00400000,
         {O::sslOpt_CIPHER_SERVER_PREFERENCE}},
        // Members without an OpenSSL 3 bit: their old numbers now mean other options.
        {"SSLREF2_REUSE_CERT_TYPE_BUG", {O::sslOpt_SSLREF2_REUSE_CERT_TYPE_BUG}, 0, {}},
        {"MICROSOFT_BIG_SSLV3_BUFFER (0x20)", {O::sslOpt_MICROSOFT_BIG_SSLV3_BUFFER}, 0, {}},
        {"MICROSOFT_SESS_ID_BUG (now NO_EXTENDED_MASTER_SECRET)", {O::sslOpt_MICROSOFT_SESS_ID_BUG}, 0, {}},
        {"SSLEAY_080_CLIENT_DH_BUG (now IGNORE_UNEXPECTED_EOF)", {O::sslOpt_SSLEAY_080_CLIENT_DH_BUG}, 0, {}},
        {"TLS_D5_BUG (now ALLOW_CLIENT_RENEGOTIATION)", {O::sslOpt_TLS_D5_BUG}, 0, {}},
        {"NETSCAPE_CA_DN_BUG (now NO_TLSv1_3)", {O::sslOpt_NETSCAPE_CA_DN_BUG}, 0, {}},
        {"NETSCAPE_DEMO_CIPHER_CHANGE_BUG (now NO_RENEGOTIATION)",
         {O::sslOpt_NETSCAPE_DEMO_CIPHER_CHANGE_BUG},
         0,
         {}},
        {"NO_SSLv2 (now NO_ANTI_REPLAY)", {O::sslOpt_NO_SSLv2}, 0, {}},
        {"SINGLE_DH_USE, EPHEMERAL_RSA, PKCS1_CHECK_1/2",
         {O::sslOpt_SINGLE_DH_USE, O::sslOpt_EPHEMERAL_RSA, O::sslOpt_PKCS1_CHECK_1, O::sslOpt_PKCS1_CHECK_2},
         0,
         {}},
    };
    const std::uint64_t fresh = FreshOptions();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TSslContext ctx;
        ctx.SetSslVerifyPeer(false);
        ctx.SetSslOptions(row.set);
        EXPECT_EQ(ctx.OptionsValue(), row.handed);
        EXPECT_TRUE(ctx.SslOptions() == row.readBack);
        ctx.InitContext();
        // Equality rather than a bit test: an extra bit that slipped in would fail the row just as
        // a missing one would.
        EXPECT_EQ(SSL_CTX_get_options(ctx.SslCtx()), fresh | SSL_OP_NO_TICKET | row.handed);
    }
}

// Shows when InitContext passes the cache size on. 20480 counts as "nothing to do" because it is
// the default, so 20481, one above it, is the smallest step up that must reach OpenSSL.
TEST_F(SslContextTest, SessionCacheSizeCallMadeOnlyForOtherSizes) {
    TSslContext ctx;
    ctx.SetSslVerifyPeer(false);
    ctx.SetSslSessionCacheSize(20481);
    ctx.InitContext();
    EXPECT_EQ(SSL_CTX_sess_get_cache_size(ctx.SslCtx()), 20481);

    // Applied again to the same SSL_CTX: 20480 makes no call, so the earlier size stays.
    ctx.SetSslSessionCacheSize(20480);
    ctx.InitContext();
    EXPECT_EQ(SSL_CTX_sess_get_cache_size(ctx.SslCtx()), 20481);

    ctx.SetSslSessionCacheSize(100);
    ctx.InitContext();
    // A smaller size is passed on too: the condition is "differs from 20480", not "is larger".
    EXPECT_EQ(SSL_CTX_sess_get_cache_size(ctx.SslCtx()), 100);

    // Without the internal store: no back-pointer, no removal callback, no size call.
    TSslContext noStore;
    noStore.SetSslVerifyPeer(false);
    noStore.SetSslSessionCacheSize(7);
    // NO_INTERNAL_STORE means OpenSSL keeps no sessions itself, so a size and a removal callback
    // would have no object. The 7 set above is not handed over and OpenSSL's 20480 stays, while
    // the two callbacks for an external cache are installed because of CACHE_SERVER.
    noStore.SetSslSessionCacheModes(
        {TSslSessCacheMode::sslSESS_CACHE_SERVER, TSslSessCacheMode::sslSESS_CACHE_NO_INTERNAL_STORE});
    noStore.InitContext();
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(noStore.SslCtx()),
              SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    EXPECT_EQ(SSL_CTX_get_ex_data(noStore.SslCtx(), 0), nullptr);
    EXPECT_EQ(SSL_CTX_sess_get_remove_cb(noStore.SslCtx()), nullptr);
    EXPECT_EQ(SSL_CTX_sess_get_cache_size(noStore.SslCtx()), 20480);
    EXPECT_EQ(SSL_CTX_sess_get_new_cb(noStore.SslCtx()), &TSslContext::NewSessionCallback);
    EXPECT_EQ(SSL_CTX_sess_get_get_cb(noStore.SslCtx()), &TSslContext::GetSessionCallback);
}

// OpenSSL allows at most 32 bytes of session id context (SSL_MAX_SID_CTX_LENGTH), so the property
// cuts a longer text when it is written. The test checks the property and also the sessions a
// server makes.
TEST_F(SslContextTest, SessionIdContextCutTo32) {
    const std::string forty = "0123456789abcdefghijABCDEFGHIJ0123456789";
    // Guards the literal. Digits and letters fill 30 characters, so the 32 that remain after the
    // cut end in "IJ01"; a literal of another length would make the later comparisons mean
    // something else.
    ASSERT_EQ(forty.size(), 40u);
    auto server = ServerContext();
    server->SetSslSessionCacheModes({TSslSessCacheMode::sslSESS_CACHE_SERVER});
    server->SetSslDefaultSessionIDContext(forty);
    EXPECT_EQ(server->SslDefaultSessionIDContext(), forty.substr(0, 32));
    server->InitContext(); // OpenSSL refuses more than 32 bytes: this would fail uncut

    // The sessions the server makes carry the context.
    auto client = ClientContext();
    client->InitContext();
    test::TMemoryTls tls(client->SslCtx(), server->SslCtx());
    ASSERT_TRUE(tls.Handshake()) << tls.error;
    unsigned int len = 0;
    // The session and the id context are both borrowed from the connection, so the bytes must be
    // copied while tls is alive. They carry a length and no terminating zero, hence the string
    // built from pointer and len.
    const unsigned char* sid = SSL_SESSION_get0_id_context(SSL_get_session(tls.server.get()), &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sid), len), forty.substr(0, 32));

    // Written on an initialised context it acts at once, cut as well.
    server->SetSslDefaultSessionIDContext(std::string(40, 'z'));
    EXPECT_EQ(server->SslDefaultSessionIDContext(), std::string(32, 'z'));
    // A new connection is needed: SSL_new copies the id context out of the SSL_CTX, so the
    // connection made earlier keeps the old one.
    test::TMemoryTls tls2(client->SslCtx(), server->SslCtx());
    ASSERT_TRUE(tls2.Handshake()) << tls2.error;
    sid = SSL_SESSION_get0_id_context(SSL_get_session(tls2.server.get()), &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sid), len), std::string(32, 'z'));
}

// Two kinds of failure: the empty list is caught by the context's own check, whose message is one
// plain line, while an unknown cipher is refused by OpenSSL, whose reasons are appended to the
// message.
TEST_F(SslContextTest, CipherListEmptyOrRejected) {
    TSslContext ctx;
    ctx.SetSslVerifyPeer(false);
    ctx.SetSslCipherList("");
    EXPECT_EQ(MessageOf<ESslContextException>([&] { ctx.InitContext(); }), "Cipher list empty");
    EXPECT_EQ(ctx.SslCtx(), nullptr);
    EXPECT_EQ(ctx.SslCipherList(), "");

    ctx.SetSslCipherList("NO-SUCH-CIPHER");
    const std::string msg = MessageOf<ESslContextException>([&] { ctx.InitContext(); });
    // rfind with position 0 asks "does the message start with this?". The layout is CR LF, our
    // line, CR LF, the OpenSSL entries, and a CR LF at the end; SslErrorOneLine depends on this
    // layout.
    EXPECT_EQ(msg.rfind("\r\nError loading cipher list\r\n", 0), 0u) << msg;
    EXPECT_NE(msg.find("no cipher match"), std::string::npos) << msg;
    EXPECT_EQ(msg.substr(msg.size() - 2), "\r\n");
    // The code of the failure stays available from the object even though the OpenSSL queue,
    // checked next, has been emptied into the message.
    EXPECT_NE(ctx.LastSslError(), 0u);
    EXPECT_EQ(ERR_peek_error(), 0u) << "the queue went into the message";
    EXPECT_EQ(ctx.SslCtx(), nullptr);

    // The failure changed no property: the next attempt with a good list works.
    ctx.SetSslCipherList("DEFAULT");
    ctx.InitContext();
    EXPECT_NE(ctx.SslCtx(), nullptr);
}

// The verify settings are applied to a live SSL_CTX as soon as they are written, without a second
// InitContext.
TEST_F(SslContextTest, VerifyPeerSwitchedOffAndOnWhileInitialised) {
    TSslContext ctx;
    ctx.InitContext();
    SSL_CTX* c = ctx.SslCtx();

    ctx.SetSslVerifyPeer(false);
    EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_NONE);
    // Switching off also sets the depth to 0 and removes the callback in OpenSSL, but the object's
    // own depth is kept: switching on again below brings back 9.
    EXPECT_EQ(SSL_CTX_get_verify_depth(c), 0);
    EXPECT_EQ(SSL_CTX_get_verify_callback(c), nullptr);

    ctx.SetSslVerifyPeer(true);
    EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_verify_depth(c), 9);
    EXPECT_EQ(SSL_CTX_get_verify_callback(c), &TSslContext::PeerVerifyCallback);

    ctx.SetSslVerifyPeerModes(
        {TSslVerifyPeerMode::SslVerifyMode_PEER, TSslVerifyPeerMode::SslVerifyMode_FAIL_IF_NO_PEER_CERT});
    EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    // The same SSL_CTX was changed in place, so a pointer taken earlier is still valid after these
    // writers.
    EXPECT_EQ(ctx.SslCtx(), c);
}

// Two of the three flags have a bit: CRL_CHECK 0x4 and X509_STRICT 0x20, together 0x24. That
// number is checked as computed and again in the parameters of the certificate store after
// InitContext.
TEST_F(SslContextTest, VerifyFlagsReachTheStore) {
    TSslContext ctx;
    ctx.SetSslVerifyFlags({TSslVerifyFlag::sslX509_V_FLAG_CRL_CHECK,
                           TSslVerifyFlag::sslX509_V_FLAG_X509_STRICT,
                           TSslVerifyFlag::sslX509_V_FLAG_CB_ISSUER_CHECK});
    EXPECT_EQ(ctx.VerifyFlagsValue(),
              static_cast<unsigned long>(X509_V_FLAG_CRL_CHECK | X509_V_FLAG_X509_STRICT));
    // CB_ISSUER_CHECK has no bit in OpenSSL 3 and does not read back.
    EXPECT_TRUE(ctx.SslVerifyFlags() == (TSslVerifyFlags{TSslVerifyFlag::sslX509_V_FLAG_CRL_CHECK,
                                                         TSslVerifyFlag::sslX509_V_FLAG_X509_STRICT}));
    ctx.InitContext();
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(ctx.SslCtx()))),
              static_cast<unsigned long>(X509_V_FLAG_CRL_CHECK | X509_V_FLAG_X509_STRICT));
}

TEST_F(SslContextTest, MissingFilesReportedBeforeOpenSslIsCalled) {
    const std::string missing = Pki().missing;
    const std::string missingDir = Pki().dir + "/no-such-dir";
    struct Row {
        const char* property;
        std::function<void(TSslContext&)> set;
        std::string message;
    };
    // The file caCert given as a CA folder shows that the check asks for a directory and not just
    // for something that exists. The CRL properties have wording of their own ("CRL file", "CRL
    // directory"), so the rows spell out each full message.
    const Row rows[] = {
        {"SslCAFile", [&](TSslContext& c) { c.SetSslCAFile(missing); }, "File not found \"" + missing + "\""},
        {"SslCAPath", [&](TSslContext& c) { c.SetSslCAPath(missingDir); },
         "Directory not found \"" + missingDir + "\""},
        {"SslCAPath (a file)", [&](TSslContext& c) { c.SetSslCAPath(Pki().caCert); },
         "Directory not found \"" + Pki().caCert + "\""},
        {"SslCertFile", [&](TSslContext& c) { c.SetSslCertFile(missing); },
         "File not found \"" + missing + "\""},
        {"SslPrivKeyFile", [&](TSslContext& c) { c.SetSslPrivKeyFile(missing); },
         "File not found \"" + missing + "\""},
        {"SslDHParamFile", [&](TSslContext& c) { c.SetSslDHParamFile(missing); },
         "File not found \"" + missing + "\""},
        {"SslCRLFile", [&](TSslContext& c) { c.SetSslCRLFile(missing); },
         "CRL file not found \"" + missing + "\""},
        {"SslCRLPath", [&](TSslContext& c) { c.SetSslCRLPath(missingDir); },
         "CRL directory not found \"" + missingDir + "\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.property);
        TSslContext ctx;
        row.set(ctx);
        EXPECT_EQ(MessageOf<ESslContextException>([&] { ctx.InitContext(); }), row.message);
        // An empty queue is the evidence that the path was checked before OpenSSL tried it; a
        // failed open inside OpenSSL would have left an entry.
        EXPECT_EQ(ERR_peek_error(), 0u);
        EXPECT_EQ(ctx.SslCtx(), nullptr);
    }
}

TEST_F(SslContextTest, LoadersNeedAContextAndWritersActAtOnce) {
    TSslContext ctx;
    // The names are empty on purpose: these loaders check for an initialised context first, so
    // that is the message that comes out, not one about the name. OpenFileBio below needs no
    // context and therefore complains about the name.
    for (const auto& load : std::vector<std::function<void()>>{
             [&] { ctx.LoadVerifyLocations("", ""); }, [&] { ctx.LoadCertChainFile(""); },
             [&] { ctx.LoadPrivateKeyFile(""); }, [&] { ctx.LoadCrlFile(""); }, [&] { ctx.LoadCrlPath(""); },
             [&] { ctx.LoadDHParamFile(""); }})
        EXPECT_EQ(MessageOf<ESslContextException>(load), "SSL context not initialized");
    EXPECT_EQ(MessageOf<ESslContextException>([&] { ctx.OpenFileBio("", false); }),
              "File name not specified");

    ctx.InitContext();
    SSL_CTX* c = ctx.SslCtx();
    // A writer whose loader fails keeps the new value and the context as it was.
    EXPECT_EQ(MessageOf<ESslContextException>([&] { ctx.SetSslCAFile(Pki().missing); }),
              "File not found \"" + Pki().missing + "\"");
    // The writer stores the value before it loads. After an exception the property already holds
    // the new name, so a caller who wants the former one must write it back.
    EXPECT_EQ(ctx.SslCAFile(), Pki().missing);
    EXPECT_EQ(ctx.SslCtx(), c);

    // Certificate and key written on an initialised context are loaded at once.
    ctx.SetSslCAFile("");
    // The order matters: OpenSSL compares a key with the certificate already loaded, and
    // SSL_CTX_check_private_key needs both.
    ctx.SetSslCertFile(Pki().serverCert);
    ctx.SetSslPrivKeyFile(Pki().serverKey);
    EXPECT_NE(SSL_CTX_get0_certificate(c), nullptr);
    EXPECT_EQ(SSL_CTX_check_private_key(c), 1);

    // A file that is no certificate: OpenSSL's reasons follow the message.
    const std::string msg = MessageOf<ESslContextException>([&] { ctx.SetSslCertFile(Pki().dhParams); });
    EXPECT_EQ(msg.rfind("\r\nCan't read certificate file \"" + Pki().dhParams + "\"\r\n", 0), 0u) << msg;
}

// The same encrypted key is tried with three pass phrases. A failed load must name the file and
// leave no half-built SSL_CTX behind.
TEST_F(SslContextTest, EncryptedKeyWithAndWithoutItsPassPhrase) {
    struct Row {
        const char* name;
        std::string pass;
        bool loads;
    };
    const Row rows[] = {
        {"right pass phrase", test::TTestPki::EncPass, true},
        {"no pass phrase", "", false},
        {"wrong pass phrase", "wrong", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TSslContext ctx;
        ctx.SetSslVerifyPeer(false);
        ctx.SetSslCertFile(Pki().serverCert);
        ctx.SetSslPrivKeyFile(Pki().serverKeyEnc);
        ctx.SetSslPassPhrase(row.pass);
        if (row.loads) {
            ASSERT_NO_THROW(ctx.InitContext());
            EXPECT_EQ(SSL_CTX_check_private_key(ctx.SslCtx()), 1);
        } else {
            const std::string msg = MessageOf<ESslContextException>([&] { ctx.InitContext(); });
            EXPECT_EQ(msg.rfind("\r\nCan't load private key file \"" + Pki().serverKeyEnc + "\"\r\n", 0), 0u)
                << msg;
            EXPECT_EQ(ctx.SslCtx(), nullptr);
        }
    }
}

// Calls the callback directly, as OpenSSL would while reading an encrypted key. The result is the
// length without the terminating zero, and 0 means there is no pass phrase to give.
TEST_F(SslContextTest, PasswordCallbackCopiesThePassPhraseWhenItFits) {
    TSslContext ctx;
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(TSslContext::PasswordCallBack(buf, sizeof buf, 0, &ctx), 0) << "empty pass phrase";
    ctx.SetSslPassPhrase("1234567");
    // The limit case: seven characters and the zero fill the eight bytes exactly.
    EXPECT_EQ(TSslContext::PasswordCallBack(buf, sizeof buf, 0, &ctx), 7);
    EXPECT_STREQ(buf, "1234567");
    ctx.SetSslPassPhrase("12345678"); // needs 9 bytes with its terminating zero
    // A pass phrase that doesn't fit gives 0 and is not cut short, as a shortened one would look
    // like a wrong pass phrase.
    EXPECT_EQ(TSslContext::PasswordCallBack(buf, sizeof buf, 0, &ctx), 0);
    // With null user data there is no context to ask, and the callback answers 0 instead of
    // following the pointer.
    EXPECT_EQ(TSslContext::PasswordCallBack(buf, sizeof buf, 0, nullptr), 0);
}

// Each method selects an OpenSSL constructor, both protocol bounds and a security level. A pinned
// version sets the lower and upper bound to the same value; the "V23" and "best" methods leave
// both at 0.
TEST_F(SslContextTest, VersionMethodsGiveProtocolBoundsAndSecurityLevel) {
    const int fresh = FreshSecurityLevel();
    struct Row {
        VM method;
        const SSL_METHOD* (*ctor)();
        int minVersion;
        int maxVersion;
        // OpenSSL 3 refuses TLS 1.0 and 1.1 at security level 1 and above because of their weak
        // handshake signatures, so pinning one of them must lower the level to 0 or no handshake
        // could succeed.
        bool oldOnly; // security level 0
    };
    const Row rows[] = {
        {VM::sslTLS_V1, TLS_method, TLS1_VERSION, TLS1_VERSION, true},
        {VM::sslTLS_V1_CLIENT, TLS_client_method, TLS1_VERSION, TLS1_VERSION, true},
        {VM::sslTLS_V1_SERVER, TLS_server_method, TLS1_VERSION, TLS1_VERSION, true},
        {VM::sslV23, TLS_method, 0, 0, false},
        {VM::sslV23_CLIENT, TLS_client_method, 0, 0, false},
        {VM::sslV23_SERVER, TLS_server_method, 0, 0, false},
        {VM::sslTLS_V1_1, TLS_method, TLS1_1_VERSION, TLS1_1_VERSION, true},
        {VM::sslTLS_V1_1_CLIENT, TLS_client_method, TLS1_1_VERSION, TLS1_1_VERSION, true},
        {VM::sslTLS_V1_1_SERVER, TLS_server_method, TLS1_1_VERSION, TLS1_1_VERSION, true},
        {VM::sslTLS_V1_2, TLS_method, TLS1_2_VERSION, TLS1_2_VERSION, false},
        {VM::sslTLS_V1_2_CLIENT, TLS_client_method, TLS1_2_VERSION, TLS1_2_VERSION, false},
        {VM::sslTLS_V1_2_SERVER, TLS_server_method, TLS1_2_VERSION, TLS1_2_VERSION, false},
        {VM::sslBestVer, TLS_method, 0, 0, false},
        {VM::sslBestVer_CLIENT, TLS_client_method, 0, 0, false},
        {VM::sslBestVer_SERVER, TLS_server_method, 0, 0, false},
        {VM::sslTLS_V1_3, TLS_method, TLS1_3_VERSION, TLS1_3_VERSION, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.method));
        TSslContext ctx;
        ctx.SetSslVerifyPeer(false);
        ctx.SetSslVersionMethod(row.method);
        ctx.InitContext();
        SSL_CTX* c = ctx.SslCtx();
        // The constructors return the address of a fixed table, so comparing pointers tells the
        // generic, client and server methods apart.
        EXPECT_EQ(SSL_CTX_get_ssl_method(c), row.ctor());
        EXPECT_EQ(SSL_CTX_get_min_proto_version(c), row.minVersion);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(c), row.maxVersion);
        EXPECT_EQ(SSL_CTX_get_security_level(c), row.oldOnly ? 0 : fresh);
        // Level 0 must not let anonymous suites in: they would skip the server's authentication.
        TSslPtr ssl(SSL_new(c));
        // The list asked for next is the one a client would send, with version bounds and security
        // level already applied, so the connection is put in the client role first.
        SSL_set_connect_state(ssl.get());
        STACK_OF(SSL_CIPHER)* offered = SSL_get1_supported_ciphers(ssl.get());
        ASSERT_NE(offered, nullptr);
        // Without this check an empty list would skip the loop and let the row pass with nothing
        // examined.
        EXPECT_GT(sk_SSL_CIPHER_num(offered), 0);
        for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i)
            EXPECT_NE(SSL_CIPHER_get_auth_nid(sk_SSL_CIPHER_value(offered, i)), NID_auth_null)
                << SSL_CIPHER_get_name(sk_SSL_CIPHER_value(offered, i));
        // The "get1" call hands over the stack to the caller, but the ciphers in it belong to
        // OpenSSL, so only the stack is freed.
        sk_SSL_CIPHER_free(offered);
    }
}

// The level depends on the highest version still allowed after method and options are combined,
// not on the method alone.
TEST_F(SslContextTest, VersionOptionsDecideTheHighestVersionForTheSecurityLevel) {
    const int fresh = FreshSecurityLevel();
    struct Row {
        const char* name;
        VM method;
        TSslOptions options;
        int level;
    };
    // With 1.2 and 1.3 excluded, 1.1 is the highest left, so the level drops to 0. With just 1.3
    // excluded, 1.2 is left and the level stays. The last two rows leave no version at all, and
    // then there is no reason to lower it.
    const Row rows[] = {
        {"best, 1.2 and 1.3 excluded", VM::sslBestVer, {O::sslOpt_NO_TLSv1_2, O::sslOpt_NO_TLSv1_3}, 0},
        {"best, 1.3 excluded", VM::sslBestVer, {O::sslOpt_NO_TLSv1_3}, fresh},
        {"best, the application's four boxes but 1.3 left",
         VM::sslBestVer,
         {O::sslOpt_NO_SSLv2, O::sslOpt_NO_SSLv3, O::sslOpt_NO_TLSv1, O::sslOpt_NO_TLSv1_1,
          O::sslOpt_NO_TLSv1_2},
         fresh},
        {"every version excluded",
         VM::sslBestVer,
         {O::sslOpt_NO_TLSv1, O::sslOpt_NO_TLSv1_1, O::sslOpt_NO_TLSv1_2, O::sslOpt_NO_TLSv1_3},
         fresh},
        {"1.2 pinned and excluded", VM::sslTLS_V1_2, {O::sslOpt_NO_TLSv1_2}, fresh},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TSslContext ctx;
        ctx.SetSslVerifyPeer(false);
        ctx.SetSslVersionMethod(row.method);
        ctx.SetSslOptions(row.options);
        ctx.InitContext();
        EXPECT_EQ(SSL_CTX_get_security_level(ctx.SslCtx()), row.level);
    }
}

TEST_F(SslContextTest, UnavailableAndUnknownVersionMethods) {
    for (VM m :
         {VM::sslV2, VM::sslV2_CLIENT, VM::sslV2_SERVER, VM::sslV3, VM::sslV3_CLIENT, VM::sslV3_SERVER}) {
        SCOPED_TRACE(static_cast<int>(m));
        TSslContext ctx;
        ctx.SetSslVersionMethod(m);
        const std::string msg = MessageOf<ESslContextException>([&] { ctx.InitContext(); });
        // The comparison relies on the order of the enumeration: the three SSLv2 methods come
        // before the SSLv3 ones, so "up to sslV2_SERVER" picks the expected text.
        EXPECT_NE(msg.find(m <= VM::sslV2_SERVER ? "SSLv2 is not supported" : "SSLv3 is not supported"),
                  std::string::npos)
            << msg;
        EXPECT_EQ(ctx.SslCtx(), nullptr);
    }
    TSslContext ctx;
    // 22 is a number InitContext has no case for; it must end in an exception and not fall back to
    // some default method.
    ctx.SetSslVersionMethod(static_cast<VM>(22));
    EXPECT_EQ(MessageOf<ESslContextException>([&] { ctx.InitContext(); }), "Unknown SslVersionMethod");
}

TEST_F(SslContextTest, ForcedOldVersionReallyConnects) {
    for (VM pinned : {VM::sslTLS_V1, VM::sslTLS_V1_1, VM::sslTLS_V1_2, VM::sslTLS_V1_3}) {
        SCOPED_TRACE(static_cast<int>(pinned));
        auto server = ServerContext(VM::sslBestVer_SERVER);
        // The server side of the test allows the old versions too.
        server->InitContext();
        // These calls go straight to the SSL_CTX and bypass the object, so they must follow
        // InitContext: before it SslCtx() is null. Without level 0 here the server end would
        // refuse TLS 1.0 and 1.1, however the client is set.
        SSL_CTX_set_min_proto_version(server->SslCtx(), TLS1_VERSION);
        SSL_CTX_set_security_level(server->SslCtx(), 0);
        auto client = ClientContext(pinned);
        client->InitContext();
        test::TMemoryTls tls(client->SslCtx(), server->SslCtx());
        ASSERT_TRUE(tls.Handshake()) << tls.error;
        // A pinned client has equal bounds, so its upper bound is the version that must have been
        // negotiated. For sslTLS_V1_1 both sides of the comparison are TLS1_1_VERSION.
        EXPECT_EQ(SSL_version(tls.client.get()), SSL_CTX_get_max_proto_version(client->SslCtx()));
    }
}

// One server is met by three clients that differ in nothing but their trust: the right CA as a
// file, another CA, and the right CA found through a folder.
TEST_F(SslContextTest, TrustStoreDecidesTheServerCertificate) {
    auto server = ServerContext();
    server->SetSslCertFile(Pki().chain);
    server->InitContext();

    auto trusting = ClientContext();
    trusting->InitContext();
    test::TMemoryTls ok(trusting->SslCtx(), server->SslCtx());
    EXPECT_TRUE(ok.Handshake()) << ok.error;
    EXPECT_EQ(SSL_get_verify_result(ok.client.get()), X509_V_OK);

    // Trusting another CA: the chain fails and the handshake with it.
    TSslContext other;
    other.SetSslCAFile(Pki().otherCaCert);
    other.InitContext();
    test::TMemoryTls bad(other.SslCtx(), server->SslCtx());
    EXPECT_FALSE(bad.Handshake());
    // Checks the reason as well, since a handshake that failed for some other cause would also
    // return false.
    EXPECT_NE(bad.error.find("certificate verify failed"), std::string::npos) << bad.error;

    // The CA folder form (hashed names) serves as well.
    const std::string caDir = Pki().dir + "/cadir";
    std::filesystem::create_directories(caDir);
    char hashName[32];
    // OpenSSL looks in a CA folder for a file named after the hash of the issuer's subject: eight
    // hex digits, a dot and a counter starting at 0. Under another name the certificate would not
    // be found and the last handshake would fail.
    std::snprintf(hashName, sizeof hashName, "%08lx.0",
                  X509_subject_name_hash(test::ReadCert(Pki().caCert).get()));
    // The PKI folder is shared by the whole test program, so the file may already be there when
    // the test is repeated; overwriting keeps that from throwing.
    std::filesystem::copy_file(Pki().caCert, caDir + "/" + hashName,
                               std::filesystem::copy_options::overwrite_existing);
    TSslContext byPath;
    byPath.SetSslCAPath(caDir);
    byPath.InitContext();
    test::TMemoryTls viaPath(byPath.SslCtx(), server->SslCtx());
    EXPECT_TRUE(viaPath.Handshake()) << viaPath.error;
}

TEST_F(SslContextTest, PeerVerifyCallbackReachesTheSocketOfTheConnection) {
    auto server = ServerContext();
    server->SetSslCertFile(Pki().chain);
    server->InitContext();
    TSslContext client; // trusts only the system store: the test CA is unknown to it
    client.InitContext();

    // Without a socket in the connection the callback leaves OpenSSL's verdict.
    test::TMemoryTls plain(client.SslCtx(), server->SslCtx());
    EXPECT_FALSE(plain.Handshake());

    // With one, the socket sees every certificate and its verdict counts.
    test::TFakeSslSocket socket;
    // Makes the fake socket answer 1 whatever OpenSSL found; at the default -1 it would leave the
    // verdict alone.
    socket.overrideOk = 1;
    test::TMemoryTls tls(client.SslCtx(), server->SslCtx());
    // The target belongs to one connection, not to the context, and has to be set before the
    // handshake, during which the certificates are verified.
    ASSERT_TRUE(SslSetCallbackTarget(tls.client.get(), &socket));
    EXPECT_TRUE(tls.Handshake()) << tls.error;
    ASSERT_FALSE(socket.verified.empty());
    EXPECT_EQ(socket.verified.front().second, 0) << "OpenSSL rejected the unknown chain";
    // Accepting in the callback lets the handshake go on but doesn't erase the error found. Code
    // that asks for the verify result afterwards still learns that the chain was not trusted.
    EXPECT_NE(SSL_get_verify_result(tls.client.get()), X509_V_OK);

    // A handler that throws fails the handshake, and the socket gets the exception.
    struct ThrowingSocket : test::TFakeSslSocket {
        // An exception must not travel through OpenSSL's C frames. The callback has to catch it,
        // report failure to OpenSSL and hand the exception to SslCallbackFailed, which the fake
        // collects in failures.
        int SslPeerVerifyCallback(int, X509_STORE_CTX*) override { throw Exception("verify handler failed"); }
    } thrower;
    test::TMemoryTls failing(client.SslCtx(), server->SslCtx());
    ASSERT_TRUE(SslSetCallbackTarget(failing.client.get(), &thrower));
    EXPECT_FALSE(failing.Handshake());
    ASSERT_EQ(thrower.failures.size(), 1u);
    // Rethrowing is the way to look inside an exception_ptr; it confirms that the type survived
    // the trip.
    EXPECT_THROW(std::rethrow_exception(thrower.failures[0]), Exception);
}

TEST_F(SslContextTest, NamedCurveAndDhParameters) {
    auto server = ServerContext(VM::sslBestVer_SERVER);
    // The server accepts this one curve and the client leaves its groups at the default, so a
    // negotiated P-384 can only come from the server's setting.
    server->SetSslECDHMethod(TSslECDHMethod::sslECDH_P384);
    server->SetSslDHParamFile(Pki().dhParams);
    server->InitContext();
    auto client = ClientContext();
    client->InitContext();
    test::TMemoryTls tls(client->SslCtx(), server->SslCtx());
    ASSERT_TRUE(tls.Handshake()) << tls.error;
    EXPECT_EQ(SSL_get_negotiated_group(tls.client.get()), NID_secp384r1);

    // Automatic selection is what OpenSSL 3 does anyway; it is kept as set.
    TSslContext autoCtx;
    autoCtx.SetSslECDHMethod(TSslECDHMethod::sslECDHAuto);
    EXPECT_EQ(autoCtx.SslECDHMethod(), TSslECDHMethod::sslECDHAuto);

    // DHE with the parameters loaded from the file.
    auto dheServer = ServerContext(VM::sslTLS_V1_2_SERVER);
    dheServer->SetSslDHParamFile(Pki().dhParams);
    dheServer->InitContext();
    EXPECT_NE(dheServer->SslCtx(), nullptr);
}

TEST_F(SslContextTest, DhParameterFileErrors) {
    TSslContext ctx;
    ctx.SetSslVerifyPeer(false);
    ctx.SetSslDHParamFile(Pki().caCert); // PEM, but no parameters
    // This loader throws EX509Exception where the other failures tested here throw
    // ESslContextException. The message has the same layout, and the SSL_CTX is released as well.
    const std::string msg = MessageOf<EX509Exception>([&] { ctx.InitContext(); });
    EXPECT_EQ(msg.rfind("\r\nError reading DHparam file \"" + Pki().caCert + "\"\r\n", 0), 0u) << msg;
    EXPECT_EQ(ctx.SslCtx(), nullptr);
}

TEST_F(SslContextTest, CrlFileAndFolder) {
    // The store holds certificates and CRLs in one list, so the objects are filtered by type. The
    // list is borrowed from the store and must not be freed.
    auto countCrls = [](SSL_CTX* c) {
        int n = 0;
        STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(c));
        for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
            if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_CRL) ++n;
        return n;
    };
    {
        TSslContext ctx;
        ctx.SetSslVerifyPeer(false);
        ctx.SetSslCRLFile(Pki().crl);
        ctx.InitContext();
        EXPECT_EQ(countCrls(ctx.SslCtx()), 1);
    }
    {
        const std::string dir = Pki().dir + "/crls";
        // The folder gets a subfolder and a CRL with a plain name. A count of 1 shows that the
        // subfolder is passed over and that, unlike in a CA folder, no hashed name is needed.
        std::filesystem::create_directories(dir + "/sub");
        std::filesystem::copy_file(Pki().crl, dir + "/revoked",
                                   std::filesystem::copy_options::overwrite_existing);
        TSslContext ctx;
        ctx.SetSslVerifyPeer(false);
        ctx.SetSslCRLPath(dir);
        ctx.InitContext();
        EXPECT_EQ(countCrls(ctx.SslCtx()), 1);
    }
    {
        TSslContext ctx;
        // Asking for a CRL file and finding none in it is an error: silently continuing would
        // leave revocation unchecked while the property suggests otherwise.
        ctx.SetSslCRLFile(Pki().caCert); // PEM without a CRL
        EXPECT_EQ(MessageOf<ESslContextException>([&] { ctx.InitContext(); }),
                  "Error on reading CRL file \"" + Pki().caCert + "\"");
    }
    {
        // The PEM readers: certificates and CRLs taken out of one file.
        TSslContext ctx;
        auto certs = ctx.LoadCertStackFromInfoFile(Pki().chain);
        ASSERT_TRUE(certs);
        EXPECT_EQ(sk_X509_num(certs.get()), 2);
        // Two different answers for "no CRL": a file with other PEM blocks gives an empty stack,
        // while a file with no PEM at all gives null (checked below). Callers must test the
        // pointer before the count.
        auto none = ctx.LoadCrlStackFromInfoFile(Pki().chain);
        ASSERT_TRUE(none);
        EXPECT_EQ(sk_X509_CRL_num(none.get()), 0);
        const std::string empty = Pki().dir + "/empty.pem";
        { std::ofstream(empty) << "no PEM here\n"; }
        EXPECT_FALSE(ctx.LoadCrlStackFromInfoFile(empty));
    }
}

// A CRL or DH file the process may read but not write still loads.
TEST_F(SslContextTest, ReadOnlyFilesLoad) {
    const std::string dir = Pki().dir + "/readonly";
    std::filesystem::create_directories(dir);
    const std::string crl = dir + "/crl.pem", dh = dir + "/dh.pem";
    std::filesystem::copy_file(Pki().crl, crl, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(Pki().dhParams, dh, std::filesystem::copy_options::overwrite_existing);
    // The child below may run as another user, so everyone gets read permission on the folders and
    // files, and also the execute bit on the folders, without which a path through them can't be
    // followed. The add option leaves the other permission bits as they are.
    for (const std::string& p : {Pki().dir, dir, crl, dh})
        std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                            std::filesystem::perms::others_read |
                                            (p == crl || p == dh ? std::filesystem::perms::none
                                                                 : std::filesystem::perms::owner_exec |
                                                                       std::filesystem::perms::group_exec |
                                                                       std::filesystem::perms::others_exec),
                                     std::filesystem::perm_options::add);
    std::filesystem::permissions(crl, std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
    std::filesystem::permissions(dh, std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
    // Root may write any file, so the load runs in a child that has given up root.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group must go first: once the user id is no longer root, the process may not change
        // its group any more.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        try {
            TSslContext ctx;
            ctx.SetSslVerifyPeer(false);
            ctx.SetSslCRLFile(crl);
            ctx.SetSslDHParamFile(dh);
            ctx.InitContext();
            // _exit skips destructors and exit handlers. With a normal exit the child would run
            // the parent's clean-up too, and that includes removing the temporary PKI folder the
            // remaining tests still use.
            _exit(ctx.SslCtx() ? 0 : 2);
        } catch (...) {
            _exit(1);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code has a meaning only after a normal end, so a child killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SslContextTest, BeforeInitHandlerRunsFirstAndItsFailureFreesTheContext) {
    TSslContext ctx;
    ctx.SetSslVerifyPeer(false);
    // An empty list makes InitContext throw, so the success below proves that the handler ran
    // before the list was read.
    ctx.SetSslCipherList("");
    int calls = 0;
    ctx.OnBeforeInit = [&](TObject* sender) {
        ++calls;
        EXPECT_EQ(sender, &ctx);
        static_cast<TSslContext*>(sender)->SetSslCipherList("DEFAULT");
    };
    ctx.InitContext(); // the empty list was replaced before it was read
    EXPECT_EQ(calls, 1);
    // Returns to the state without an SSL_CTX, so that the null pointer at the end shows the
    // failing InitContext freed what it had begun.
    ctx.DeInitContext();

    ctx.OnBeforeInit = [](TObject*) { throw Exception("not now"); };
    // The handler is plain C++ called by InitContext, not by OpenSSL, so its exception goes
    // straight to the caller.
    EXPECT_THROW(ctx.InitContext(), Exception);
    EXPECT_EQ(ctx.SslCtx(), nullptr);
}

TEST_F(SslContextTest, ServerSessionCallbacksReachTheSocket) {
    // Pinned to TLS 1.2, where the session id is agreed in the handshake itself. In TLS 1.3
    // sessions are issued in messages after it, which would change when and how often the callback
    // comes.
    auto server = ServerContext(VM::sslTLS_V1_2_SERVER);
    // NO_INTERNAL_LOOKUP makes the server ask the callback for a session. Otherwise it would find
    // the session in its own cache and the lookup handler would not be called.
    server->SetSslSessionCacheModes(
        {TSslSessCacheMode::sslSESS_CACHE_SERVER, TSslSessCacheMode::sslSESS_CACHE_NO_INTERNAL_LOOKUP});
    // OpenSSL resumes a session only when its id context matches that of the connection; both
    // server connections take theirs from this setting.
    server->SetSslDefaultSessionIDContext("linkprobe-test");
    server->InitContext();
    auto client = ClientContext(VM::sslTLS_V1_2_CLIENT);
    client->InitContext();

    test::TFakeSslSocket socket;
    test::TMemoryTls first(client->SslCtx(), server->SslCtx());
    ASSERT_TRUE(SslSetCallbackTarget(first.server.get(), &socket));
    ASSERT_TRUE(first.Handshake()) << first.error;
    ASSERT_EQ(socket.newSessionIds.size(), 1u);
    EXPECT_FALSE(socket.newSessionIds[0].empty());
    EXPECT_EQ(socket.log, std::vector<std::string>{"NSCB> New session created"});
    // The flag is raised on entry to a callback and must be down again afterwards, or the socket
    // would believe that it is still being called from OpenSSL.
    EXPECT_FALSE(socket.inCallback);

    // Resumption: the server looks the session up through the socket's handler.
    TSslSessionPtr saved(SSL_get1_session(first.client.get()));
    test::TMemoryTls second(client->SslCtx(), server->SslCtx());
    // The same fake socket serves the second server connection, because it holds the session kept
    // from the first one and can hand it back.
    ASSERT_TRUE(SslSetCallbackTarget(second.server.get(), &socket));
    // Must come before the handshake: the client sends the session id in its first message.
    SSL_set_session(second.client.get(), saved.get());
    ASSERT_TRUE(second.Handshake()) << second.error;
    ASSERT_EQ(socket.lookedUpIds.size(), 1u);
    EXPECT_EQ(socket.lookedUpIds[0], socket.newSessionIds[0]);
    // Asked on the server's end, this confirms that the session handed back by the handler was
    // really used and not just looked up.
    EXPECT_EQ(SSL_session_reused(second.server.get()), 1);
    EXPECT_EQ(socket.log.back(), "GSCB> Get session");
    EXPECT_TRUE(socket.failures.empty());
}

TEST_F(SslContextTest, SessionCallbackWithoutSocketOrWithFailingHandler) {
    auto server = ServerContext(VM::sslTLS_V1_2_SERVER);
    server->SetSslSessionCacheModes({TSslSessCacheMode::sslSESS_CACHE_SERVER});
    server->InitContext();
    auto client = ClientContext(VM::sslTLS_V1_2_CLIENT);
    client->InitContext();

    // No socket in the connection: the failure waits with the context, OpenSSL carries on.
    test::TMemoryTls orphan(client->SslCtx(), server->SslCtx());
    ASSERT_TRUE(orphan.Handshake()) << orphan.error;
    try {
        server->RaiseCallbackException();
        // Reached when RaiseCallbackException returns normally. ADD_FAILURE records and doesn't
        // throw, so the catch below can't swallow it.
        ADD_FAILURE() << "nothing raised";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "NewSessionCallback Obj not assigned");
    }
    EXPECT_EQ(server->TakeCallbackException(), nullptr) << "taken once";

    // A handler that throws: the socket gets the exception, the handshake completes.
    test::TFakeSslSocket socket;
    socket.throwInNewSession = true;
    test::TMemoryTls tls(client->SslCtx(), server->SslCtx());
    ASSERT_TRUE(SslSetCallbackTarget(tls.server.get(), &socket));
    ASSERT_TRUE(tls.Handshake()) << tls.error;
    ASSERT_EQ(socket.failures.size(), 1u);
    // The flag must also be lowered on the path where the handler throws, not just after a normal
    // return.
    EXPECT_FALSE(socket.inCallback);
}

TEST_F(SslContextTest, RemoveSessionCallbackFiresOnRemoveSession) {
    auto server = ServerContext(VM::sslTLS_V1_2_SERVER);
    server->SetSslSessionCacheModes({TSslSessCacheMode::sslSESS_CACHE_SERVER});
    server->InitContext();
    auto client = ClientContext(VM::sslTLS_V1_2_CLIENT);
    client->InitContext();
    test::TFakeSslSocket socket;
    test::TMemoryTls tls(client->SslCtx(), server->SslCtx());
    ASSERT_TRUE(SslSetCallbackTarget(tls.server.get(), &socket));
    ASSERT_TRUE(tls.Handshake()) << tls.error;

    std::vector<SSL_SESSION*> removed;
    // The session is recorded before the throw, so the test sees the call as well as the
    // exception. Removal concerns a context, not a connection, so the exception is stored in the
    // context and raised later by RaiseCallbackException.
    server->OnRemoveSession = [&](TObject* sender, SSL_SESSION* session) {
        EXPECT_EQ(sender, server.get());
        removed.push_back(session);
        throw Exception("remove handler failed");
    };
    // OpenSSL drops the sessions that have expired by the given time; with the largest possible
    // time that covers all of them.
    SSL_CTX_flush_sessions(server->SslCtx(), LONG_MAX);
    ASSERT_EQ(removed.size(), 1u);
    // Comparing the pointers is valid because the server connection still holds a reference to the
    // session the cache gave up.
    EXPECT_EQ(removed[0], SSL_get_session(tls.server.get()));
    EXPECT_THROW(server->RaiseCallbackException(), Exception);

    // DeInitContext removes the callback before it frees the sessions.
    removed.clear();
    test::TMemoryTls again(client->SslCtx(), server->SslCtx());
    ASSERT_TRUE(SslSetCallbackTarget(again.server.get(), &socket));
    ASSERT_TRUE(again.Handshake()) << again.error;
    // Installed after the second handshake and without a throw: from here on, an entry in removed
    // would mean that the callback fired.
    server->OnRemoveSession = [&](TObject*, SSL_SESSION* s) { removed.push_back(s); };
    // Connections shut down properly keep their sessions in the cache (OpenSSL drops the
    // session of a connection freed in the middle of things).
    SSL_set_shutdown(tls.server.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_set_shutdown(again.server.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    tls.server.reset();
    again.server.reset();
    // Makes the last check meaningful: with an empty cache DeInitContext would have nothing to
    // remove and silence would prove nothing.
    EXPECT_GT(SSL_CTX_sess_number(server->SslCtx()), 0);
    server->DeInitContext();
    EXPECT_TRUE(removed.empty());
}

TEST_F(SslContextTest, RegisteredSocketLearnsOfTheContextsEnd) {
    struct Socket : TComponent {
        TComponent* gone = nullptr;
        // The context passes itself while it is being destroyed, so the handler just stores the
        // address and calls nothing on it.
        void Notification(TComponent* c, TOperation op) override {
            if (op == TOperation::opRemove) gone = c;
        }
    };
    // Both sockets are declared outside the block so that they outlive the context, which calls
    // the registered one from its destructor.
    Socket kept;
    Socket unregistered;
    TComponent* address = nullptr;
    {
        TSslContext ctx;
        address = &ctx;
        ctx.RegisterSocket(&kept);
        ctx.RegisterSocket(&unregistered);
        ctx.UnregisterSocket(&unregistered);
    }
    // By now the context is gone; the pointers are compared as addresses and not followed.
    EXPECT_EQ(kept.gone, address);
    EXPECT_EQ(unregistered.gone, nullptr);
}

namespace {

// The common name of a certificate.
std::string CommonName(X509* cert) {
    // A missing certificate gives an empty name, so the comparison in the test fails with readable
    // text instead of a crash.
    if (!cert) return "";
    // The buffer starts out empty because OpenSSL leaves it untouched when the name has no common
    // name entry.
    char buf[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

// A server context that insists on a client certificate of the test CA.
std::unique_ptr<TSslContext> CertDemandingServer() {
    // Three settings work together: verification is switched back on, the CA file gives the server
    // something to check against, and FAIL_IF_NO_PEER_CERT refuses a client that sends nothing.
    // With PEER alone such a client would be let in.
    auto server = ServerContext();
    server->SetSslVerifyPeer(true);
    server->SetSslCAFile(Pki().caCert);
    server->SetSslVerifyPeerModes(
        {TSslVerifyPeerMode::SslVerifyMode_PEER, TSslVerifyPeerMode::SslVerifyMode_FAIL_IF_NO_PEER_CERT});
    return server;
}

} // namespace

TEST_F(SslContextTest, ClientCertificateInEachFormReachesTheServer) {
    using T = TSslCertType;
    struct Row {
        const char* name;
        T type;
        // An empty key means that the key is expected in the certificate file itself, as in the
        // last two rows.
        std::string cert, key, pass;
    };
    const Row rows[] = {
        {"PEM certificate and key", T::sslCertPEM, Pki().clientCert, Pki().clientKey, ""},
        {"encrypted PEM key", T::sslCertPEM, Pki().clientCert, Pki().clientKeyEnc, test::TTestPki::EncPass},
        {"key inside the certificate file", T::sslCertPEM, Pki().clientCombined, "", ""},
        {"PKCS#12 with its CA", T::sslCertP12, Pki().clientP12, "", test::TTestPki::EncPass},
    };
    auto server = CertDemandingServer();
    server->InitContext();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = ClientContext();
        client->SetSslCertType(row.type);
        client->SetSslCertFile(row.cert);
        client->SetSslPrivKeyFile(row.key);
        client->SetSslPassPhrase(row.pass);
        ASSERT_NO_THROW(client->InitContext());
        // A PKCS#12 file can hold several certificates; the name shows that the client's own was
        // chosen and not that of its CA.
        EXPECT_EQ(CommonName(SSL_CTX_get0_certificate(client->SslCtx())), "test-client");
        EXPECT_EQ(SSL_CTX_check_private_key(client->SslCtx()), 1);
        test::TMemoryTls tls(client->SslCtx(), server->SslCtx());
        ASSERT_TRUE(tls.Handshake()) << tls.error;
        EXPECT_EQ(CommonName(SSL_get0_peer_certificate(tls.server.get())), "test-client");
    }
    // And the server refuses a client without one: the context's certificate is what it got.
    auto bare = ClientContext();
    bare->InitContext();
    // In TLS 1.3 the client may finish before the server notices that no certificate came, so
    // Handshake has to look at both ends to return false here.
    test::TMemoryTls tls(bare->SslCtx(), server->SslCtx());
    EXPECT_FALSE(tls.Handshake());
}

TEST_F(SslContextTest, ClientCertificateFailuresNameTheFileAndOpenSslsReason) {
    using T = TSslCertType;
    // EncPass is a char pointer, so this reference binds to a temporary string, which then lives
    // until the end of the test.
    const std::string& enc = test::TTestPki::EncPass;
    struct Row {
        const char* name;
        T type;
        std::string cert, key, pass;
        std::string head;   // the message
        std::string reason; // among OpenSSL's reasons after it (empty: none follows)
    };
    const Row rows[] = {
        {"wrong pass phrase of a PEM key", T::sslCertPEM, Pki().clientCert, Pki().clientKeyEnc, "wrong",
         "Can't load private key file \"" + Pki().clientKeyEnc + "\"", "bad decrypt"},
        {"no pass phrase for a PEM key", T::sslCertPEM, Pki().clientCert, Pki().clientKeyEnc, "",
         "Can't load private key file \"" + Pki().clientKeyEnc + "\"", "bad decrypt"},
        {"key of another certificate", T::sslCertPEM, Pki().clientCert, Pki().serverKey, "",
         "Private key file \"" + Pki().serverKey + "\" does not belong to certificate file \"" +
             Pki().clientCert + "\"",
         ""},
        {"no key anywhere", T::sslCertPEM, Pki().clientCert, "", "",
         "No private key in certificate file \"" + Pki().clientCert + "\" and no key file given", "PEM lib"},
        {"a key file that is no key", T::sslCertPEM, Pki().clientCert, Pki().caCert, "",
         "Can't load private key file \"" + Pki().caCert + "\"", "PEM lib"},
        {"wrong pass phrase of a PKCS#12 file", T::sslCertP12, Pki().clientP12, "", "wrong",
         "Wrong pass phrase for PKCS#12 file \"" + Pki().clientP12 + "\"", "mac verify failure"},
        {"no pass phrase for a PKCS#12 file", T::sslCertP12, Pki().clientP12, "", "",
         "Wrong pass phrase for PKCS#12 file \"" + Pki().clientP12 + "\"", "mac verify failure"},
        {"a PEM file taken for PKCS#12", T::sslCertP12, Pki().clientCert, "", enc,
         "Can't read PKCS#12 file \"" + Pki().clientCert + "\"", ""},
        {"a missing PKCS#12 file", T::sslCertP12, Pki().missing, "", enc,
         "File not found \"" + Pki().missing + "\"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TSslContext ctx;
        ctx.SetSslVerifyPeer(false);
        ctx.SetSslCertType(row.type);
        ctx.SetSslCertFile(row.cert);
        ctx.SetSslPrivKeyFile(row.key);
        ctx.SetSslPassPhrase(row.pass);
        const std::string msg = MessageOf<ESslContextException>([&] { ctx.InitContext(); });
        const std::string line = SslErrorOneLine(msg);
        if (row.reason.empty()) {
            EXPECT_EQ(line.substr(0, row.head.size()), row.head) << msg;
        } else {
            // OpenSSL's words vary in their details between versions; the message is ours.
            EXPECT_EQ(line.substr(0, row.head.size() + 2), row.head + ": ") << msg;
            // The search starts behind the head, so a reason can't be matched by words of our own
            // message or by a file name in it.
            EXPECT_NE(line.find(row.reason, row.head.size()), std::string::npos) << msg;
        }
        EXPECT_EQ(ctx.SslCtx(), nullptr);
        // The queue must be empty after each failure, including a key that doesn't match; a
        // leftover entry would show up in the message of the next, unrelated error.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(SslContextTest, CertTypeAndMaxVersionTexts) {
    TSslCertType type{};
    EXPECT_TRUE(SslCertTypeFromText("PEM", &type));
    EXPECT_EQ(type, TSslCertType::sslCertPEM);
    EXPECT_TRUE(SslCertTypeFromText("p12", &type));
    EXPECT_EQ(type, TSslCertType::sslCertP12);
    EXPECT_FALSE(SslCertTypeFromText("DER", &type));
    // A null result pointer is accepted with a text that is refused, so a caller may pass one just
    // to learn that.
    EXPECT_FALSE(SslCertTypeFromText("", nullptr));
    using M = TSslMaxVersion;
    const std::pair<const char*, M> good[] = {
        {"default", M::sslMaxVerDefault}, {"1.0", M::sslMaxVerTLS_V1},   {"1", M::sslMaxVerTLS_V1},
        {"1.1", M::sslMaxVerTLS_V1_1},    {"1.2", M::sslMaxVerTLS_V1_2}, {"1.3", M::sslMaxVerTLS_V1_3}};
    for (const auto& [text, want] : good) {
        M got{};
        EXPECT_TRUE(SslMaxVersionFromText(text, &got)) << text;
        EXPECT_EQ(got, want) << text;
    }
    for (const char* bad : {"1.4", "tls1.2", "", "2"})
        EXPECT_FALSE(SslMaxVersionFromText(bad, nullptr)) << bad;
    // The one-line form of queue texts, with and without a queue.
    EXPECT_EQ(
        SslErrorOneLine("\r\nError loading cipher list\r\nerror:0A0000B9:SSL routines::no cipher match\r\n"),
        "Error loading cipher list: no cipher match");
    // Code 00000000 means that the queue held no error, so this entry is dropped instead of being
    // shown as a reason.
    EXPECT_EQ(SslErrorOneLine("\r\nMsg\r\nerror:00000000:lib(0)::reason(0)\r\n"), "Msg");
    EXPECT_EQ(SslErrorOneLine("Cipher list empty"), "Cipher list empty");
}

TEST_F(SslContextTest, CipherSuitesGroupsAndHighestVersionReachOpenSsl) {
    // Each side offers exactly what it was given, whatever the machine's defaults are.
    auto server = ServerContext();
    // The server keeps its defaults and accepts much, so the client's narrow choice decides the
    // outcome of each row.
    server->InitContext();
    struct Row {
        const char* name;
        std::string suites, groups, cipherList;
        TSslMaxVersion max;
        std::string version, cipher, group;
    };
    // Each client names a single cipher, so there is one possible result. An empty suites text
    // sets no TLS 1.3 suites, which the 1.2 cap in the last row makes irrelevant.
    const Row rows[] = {
        {"TLS 1.3 suite and X25519", "TLS_CHACHA20_POLY1305_SHA256", "X25519", TSslContext::DefaultCipherList,
         TSslMaxVersion::sslMaxVerDefault, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256", "x25519"},
        {"TLS 1.3 suite and P-256", "TLS_AES_128_GCM_SHA256", "P-256", TSslContext::DefaultCipherList,
         TSslMaxVersion::sslMaxVerTLS_V1_3, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "secp256r1"},
        // In TLS 1.2 the client's groups must also name the curve of the server's ECDSA key.
        {"capped at TLS 1.2 with a TLS 1.2 cipher", "", "X25519:P-256", "ECDHE-ECDSA-AES128-GCM-SHA256",
         TSslMaxVersion::sslMaxVerTLS_V1_2, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", "x25519"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = ClientContext();
        client->SetSslCipherSuites(row.suites);
        client->SetSslGroups(row.groups);
        client->SetSslCipherList(row.cipherList);
        client->SetSslMaxVersion(row.max);
        ASSERT_NO_THROW(client->InitContext());
        test::TMemoryTls tls(client->SslCtx(), server->SslCtx());
        ASSERT_TRUE(tls.Handshake()) << tls.error;
        EXPECT_STREQ(SSL_get_version(tls.client.get()), row.version.c_str());
        EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(tls.client.get())), row.cipher.c_str());
        const int group = SSL_get_negotiated_group(tls.client.get());
        // The name is OpenSSL's own and may differ from the one set: "P-256" comes back as
        // "secp256r1".
        EXPECT_STREQ(SSL_group_to_name(tls.client.get(), group), row.group.c_str());
    }
}

TEST_F(SslContextTest, HighestVersionNarrowsTheMethodAndOptions) {
    struct Row {
        const char* name;
        VM method;
        TSslOptions options;
        TSslMaxVersion max;
        int maxProto;   // what the context then allows at most (0: the library's highest)
        bool levelZero; // the security level drops so that old versions can really be tested
    };
    // Two things are decided separately. The bound is the lower of the method's and the asked one,
    // so 1.2 pinned with 1.3 asked gives 1.2. The level follows the highest version still usable:
    // capped at 1.2 with 1.2 excluded, the bound stays 1.2 but 1.1 is the best left, so the level
    // is 0.
    const Row rows[] = {
        {"default", VM::sslBestVer, {}, TSslMaxVersion::sslMaxVerDefault, 0, false},
        {"1.2", VM::sslBestVer, {}, TSslMaxVersion::sslMaxVerTLS_V1_2, TLS1_2_VERSION, false},
        {"1.1", VM::sslBestVer, {}, TSslMaxVersion::sslMaxVerTLS_V1_1, TLS1_1_VERSION, true},
        {"1.3 with TLS 1.3 excluded",
         VM::sslBestVer,
         {O::sslOpt_NO_TLSv1_3},
         TSslMaxVersion::sslMaxVerTLS_V1_3,
         TLS1_3_VERSION,
         false},
        {"1.2 with TLS 1.2 excluded: 1.1 and below",
         VM::sslBestVer,
         {O::sslOpt_NO_TLSv1_2},
         TSslMaxVersion::sslMaxVerTLS_V1_2,
         TLS1_2_VERSION,
         true},
        {"a pinned method at the highest",
         VM::sslTLS_V1_2,
         {},
         TSslMaxVersion::sslMaxVerTLS_V1_3,
         TLS1_2_VERSION,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TSslContext ctx;
        ctx.SetSslVersionMethod(row.method);
        ctx.SetSslOptions(row.options);
        ctx.SetSslMaxVersion(row.max);
        ASSERT_NO_THROW(ctx.InitContext());
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.SslCtx()), row.maxProto);
        // Compares "is the level 0" with the expectation, so the rows with false rely on the
        // library's default level being above 0.
        EXPECT_EQ(SSL_CTX_get_security_level(ctx.SslCtx()) == 0, row.levelZero);
    }
    // A highest version below the one the method pins leaves none.
    TSslContext pinned;
    // The method needs at least 1.3 and the cap allows at most 1.2, an empty range. InitContext
    // reports it at once instead of leaving it to a handshake that can't succeed.
    pinned.SetSslVersionMethod(VM::sslTLS_V1_3);
    pinned.SetSslMaxVersion(TSslMaxVersion::sslMaxVerTLS_V1_2);
    EXPECT_EQ(MessageOf<ESslContextException>([&] { pinned.InitContext(); }),
              "The highest TLS version asked for (TLS 1.2) is below the version method's TLS 1.3");
    EXPECT_EQ(pinned.SslCtx(), nullptr);
}

TEST_F(SslContextTest, ListsOpenSslRefusesGiveAClearError) {
    struct Row {
        const char* name;
        std::function<void(TSslContext&)> set;
        std::string oneLine;
    };
    const Row rows[] = {
        {"TLS 1.3 suites", [](TSslContext& c) { c.SetSslCipherSuites("TLS_NO_SUCH_SUITE"); },
         "Error loading TLS 1.3 cipher suites \"TLS_NO_SUCH_SUITE\": no cipher match"},
        {"groups", [](TSslContext& c) { c.SetSslGroups("X25519:no-such-group"); },
         "Error setting groups \"X25519:no-such-group\": passed invalid argument"},
        {"TLS 1.2 cipher list", [](TSslContext& c) { c.SetSslCipherList("NO-SUCH-CIPHER"); },
         "Error loading cipher list: no cipher match"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TSslContext ctx;
        row.set(ctx);
        const std::string msg = MessageOf<ESslContextException>([&] { ctx.InitContext(); });
        // The whole line is compared, our text and OpenSSL's reason. The TLS 1.3 suites and the
        // groups are quoted in it; the TLS 1.2 cipher list is not.
        EXPECT_EQ(SslErrorOneLine(msg), row.oneLine) << msg;
        EXPECT_EQ(ctx.SslCtx(), nullptr);
    }
}
