// THttpCli and TSslHttpCli when the other side misbehaves: resets and half-closes at every
// point of a response, a TLS record cut in two, silence, a trickle, a name that does not
// resolve and a port where nothing listens. Each ends with its own error (or succeeds where
// the response was whole), and leaves no descriptor and no thread behind; the sanitizer build
// runs the same cases under LeakSanitizer.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "http/HttpTestPeers.h"
#include "http/ProcessResources.h"
#include "http/SslHttpCli.h"
#include "support/TestPki.h"

using namespace lp;
using lp::test::PeerConn;
using lp::test::Resources;
using lp::test::ScriptedHttpPeer;

namespace {

// ------------------------------------------------------------------ outcome of one request

struct Outcome {
    int code = 0; // 0: no exception
    std::string message;
    std::string body;
    int requestDone = 0;
    int doneErr = -1;
    std::chrono::milliseconds took{0};
};

// One GET (or POST) run to its end: what it raised, what OnRequestDone said, what it received.
Outcome RunRequest(THttpCli& c, const std::string& url, std::uint32_t timeout, bool post = false) {
    Outcome o;
    TStringStream rcvd;
    c.SetURL(url);
    c.SetRcvdStream(&rcvd);
    c.SetTimeout(timeout);
    c.OnRequestDone = [&o](TObject*, THttpRequest, std::uint16_t err) {
        ++o.requestDone;
        o.doneErr = err;
    };
    const auto start = std::chrono::steady_clock::now();
    try {
        if (post)
            c.Post();
        else
            c.Get();
    } catch (EHttpException& e) {
        o.code = e.ErrorCode();
        o.message = e.Message();
    }
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // OnRequestDone follows a timeout at the next pump.
    lp::test::PumpUntilDone([&o] { return o.requestDone > 0; }, 2000);
    o.body = rcvd.DataString();
    c.OnRequestDone = nullptr;
    c.SetRcvdStream(nullptr);
    return o;
}

// ------------------------------------------------------------------ a TLS peer that can cut a record

// The server's side of TLS over a scripted connection. OpenSSL writes into memory, and the
// script decides which of those bytes reach the socket, so that a record can be cut anywhere.
class TlsPeerSession {
public:
    TlsPeerSession(PeerConn& conn, SSL_CTX* ctx) : conn_(conn), ssl_(SSL_new(ctx)) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in, out);
        in_ = in;
        out_ = out;
        SSL_set_accept_state(ssl_);
    }
    ~TlsPeerSession() { SSL_free(ssl_); }
    TlsPeerSession(const TlsPeerSession&) = delete;
    TlsPeerSession& operator=(const TlsPeerSession&) = delete;

    // The bytes OpenSSL wrote and the socket has not had yet.
    std::string TakeOutput() {
        std::string bytes;
        char buf[16384];
        int n;
        while ((n = BIO_read(out_, buf, sizeof buf)) > 0)
            bytes.append(buf, static_cast<std::size_t>(n));
        return bytes;
    }
    bool Handshake() {
        for (;;) {
            const int r = SSL_do_handshake(ssl_);
            conn_.Send(TakeOutput());
            if (r == 1) return true;
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !FeedFromSocket()) return false;
        }
    }
    // The server's first flight, held back: everything OpenSSL answers to the client's hello.
    std::string FirstFlight() {
        for (;;) {
            const int r = SSL_do_handshake(ssl_);
            std::string out = TakeOutput();
            if (!out.empty()) return out;
            if (r == 1 || SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !FeedFromSocket()) return out;
        }
    }
    // Reads one request header; empty when the client went away.
    std::string ReadRequest() {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                req.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            conn_.Send(TakeOutput());
            if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !FeedFromSocket()) return std::string();
        }
        return req;
    }
    // Encrypts the bytes and returns the records, without sending them.
    std::string Seal(const std::string& plain) {
        conn_.Send(TakeOutput());
        SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
        return TakeOutput();
    }

private:
    bool FeedFromSocket() {
        pollfd p{conn_.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return false;
        char buf[16384];
        const ssize_t n = ::recv(conn_.Fd(), buf, sizeof buf, 0);
        if (n <= 0) return false;
        BIO_write(in_, buf, static_cast<int>(n));
        return true;
    }

    PeerConn& conn_;
    SSL* ssl_;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

// The records whole but the last, of which only the header and half of what it carries go:
// nothing of that record can be decrypted or verified.
std::string CutInsideLastRecord(const std::string& records) {
    std::size_t last = 0;
    for (std::size_t at = 0; at + 5 <= records.size();) {
        last = at;
        at += 5 + (static_cast<std::size_t>(static_cast<unsigned char>(records[at + 3])) << 8 |
                   static_cast<unsigned char>(records[at + 4]));
    }
    const std::size_t payload = records.size() - last - 5;
    return records.substr(0, last + 5 + payload / 2);
}

// The server context of the test PKI; no session tickets, so that a response is one record
// and nothing else.
struct ServerTlsContext {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ServerTlsContext() {
        SSL_CTX_use_certificate_chain_file(ctx, lp::test::Pki().chain.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, lp::test::Pki().serverKey.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    ~ServerTlsContext() { SSL_CTX_free(ctx); }
    ServerTlsContext(const ServerTlsContext&) = delete;
    ServerTlsContext& operator=(const ServerTlsContext&) = delete;
};

// ------------------------------------------------------------------ the fixture

class HttpFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // What a process sets up once on first use (the reactor of the thread, the TLS
        // library, the test PKI) is not a leak of the cases below: it is in the baseline.
        lp::test::Pki();
        ScriptedHttpPeer peer([](PeerConn& conn, int) {
            if (!conn.ReadRequest().empty()) conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
        THttpCli warm;
        RunRequest(warm, peer.Url("/"), 5);
        TSslContext ctx;
        ctx.SetSslCAFile(lp::test::Pki().caCert);
        TSslHttpCli tls;
        tls.SetSslContext(&ctx);
        ServerTlsContext server;
        ScriptedHttpPeer tlsPeer([&server](PeerConn& conn, int) {
            TlsPeerSession s(conn, server.ctx);
            if (s.Handshake() && !s.ReadRequest().empty())
                conn.Send(s.Seal("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        });
        RunRequest(tls, "https://127.0.0.1:" + tlsPeer.Port() + "/", 5);
    }
};

// A plain peer's script, run after it has read the request.
using Script = std::function<void(PeerConn&)>;

struct PlainCase {
    const char* name;
    Script script;
    std::uint32_t timeout; // seconds of silence the client allows
    int code;              // 0: the request succeeds
    std::string message;
    std::string kept; // what the receive stream holds afterwards
};

Script SendThenReset(std::string bytes) {
    return [bytes](PeerConn& conn) {
        conn.Send(bytes);
        // Long enough for the client to have read the bytes: what it read must be kept.
        conn.Pause(150);
        conn.Reset();
    };
}

Script SendThenHalfClose(std::string bytes) {
    return [bytes](PeerConn& conn) {
        conn.Send(bytes);
        conn.ShutdownWrite();
        // The connection stays open on this side until the client hangs up.
        conn.ClientCloses(5000);
    };
}

} // namespace

TEST_F(HttpFaults, PlainPeerFaultsEndWithTheirOwnErrorAndLeaveNothingBehind) {
    const std::string reset = "Connection reset by peer (Error #10054)";
    const std::string cut = "Connection closed before the end of the response";
    const std::string cl = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const PlainCase cases[] = {
        {"reset before the status line", SendThenReset(""), 10, 10054, reset, ""},
        {"reset inside the header", SendThenReset("HTTP/1.1 200 OK\r\nContent-Le"), 10, 10054, reset, ""},
        {"reset inside a Content-Length body", SendThenReset(cl + "12345"), 10, 10054, reset, "12345"},
        {"reset inside a chunked body", SendThenReset(chunked + "3\r\nabc\r\n4\r\nde"), 10, 10054, reset,
         "abcde"},
        {"reset right after a whole Connection: close response",
         [](PeerConn& conn) {
             conn.Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789");
             conn.Reset();
         },
         10, 0, "", "0123456789"},
        {"half-close before the status line", SendThenHalfClose(""), 10, 9,
         "HTTP no status code (connection closed prematurely)", ""},
        {"half-close inside the header", SendThenHalfClose("HTTP/1.1 200 OK\r\nContent-Le"), 10, 10, cut, ""},
        {"half-close inside a Content-Length body", SendThenHalfClose(cl + "12345"), 10, 10, cut, "12345"},
        {"half-close inside a chunked body", SendThenHalfClose(chunked + "3\r\nabc\r\n4\r\nde"), 10, 10, cut,
         "abcde"},
        {"half-close after a whole Connection: close response",
         SendThenHalfClose("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789"),
         10, 0, "", "0123456789"},
        {"half-close ending a body delimited by the close",
         SendThenHalfClose("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end"), 10, 0, "",
         "until the end"},
        {"silence after the request", [](PeerConn& conn) { conn.ClientCloses(8000); }, 1, 8,
         "Request aborted on timeout", ""},
        {"one byte every 100 ms for longer than the timeout",
         [](PeerConn& conn) {
             const std::string body = "abcdefghijklmnopqrstuvwxy"; // 25 bytes: 2.5 s against 1 s
             conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
             for (char ch : body) {
                 conn.Pause(100);
                 conn.Send(std::string(1, ch));
             }
             conn.ClientCloses(3000);
         },
         1, 0, "", "abcdefghijklmnopqrstuvwxy"},
    };
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Resources before = Resources::Steady();
        Outcome o;
        {
            ScriptedHttpPeer peer([&c](PeerConn& conn, int) {
                if (!conn.ReadRequest().empty()) c.script(conn);
            });
            THttpCli cli;
            cli.SetRequestVer("1.1");
            o = RunRequest(cli, peer.Url("/doc"), c.timeout);
            // A failed request leaves no connection open.
            if (c.code != 0) {
                EXPECT_EQ(cli.CtrlSocket()->State(), TSocketState::wsClosed);
            }
        }
        EXPECT_EQ(o.code, c.code) << o.message;
        EXPECT_EQ(o.message, c.message);
        EXPECT_EQ(o.doneErr, c.code);
        EXPECT_EQ(o.requestDone, 1);
        EXPECT_EQ(o.body, c.kept);
        if (c.code != 8) {
            EXPECT_LT(o.took, std::chrono::seconds(5)) << "ended by the timeout";
        }
        EXPECT_EQ(Resources::Settled(before), before);
    }
}

TEST_F(HttpFaults, NoPeerAtAllEndsAtOnceAndLeavesNothingBehind) {
    const lp::test::RefusingPort refusing;
    struct Case {
        const char* name;
        std::string url;
        int code;
        std::string message;
    } cases[] = {
        {"a name that does not resolve", "http://no-such-host.invalid/", winsock::WSAHOST_NOT_FOUND,
         "can't resolve hostname to IP address"},
        {"a port where nothing listens",
         "http://127.0.0.1:" + refusing.Port() + "/", 10061,
         "Connection refused (Error #10061)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Resources before = Resources::Steady();
        Outcome o;
        {
            THttpCli cli;
            o = RunRequest(cli, c.url, 10);
            EXPECT_EQ(cli.StatusCode(), 404);
        }
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.message, c.message);
        EXPECT_EQ(o.doneErr, c.code);
        EXPECT_LT(o.took, std::chrono::seconds(5));
        EXPECT_EQ(Resources::Settled(before), before);
    }
}

TEST_F(HttpFaults, TlsRecordCutShortEndsTheRequestAndLeavesNothingBehind) {
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    enum class Where { Response, FirstFlight, Nowhere };
    struct Case {
        const char* name;
        Where cut;  // the record cut in two; Nowhere: the peer never answers the hello
        bool reset; // else an orderly close without the TLS close message
        int code;
        std::string message;
    } cases[] = {
        {"reset inside the response's record", Where::Response, true, 10054,
         "Connection reset by peer (Error #10054)"},
        {"close inside the response's record", Where::Response, false, 9,
         "HTTP no status code (connection closed prematurely)"},
        // A failed handshake keeps its own text, with how the connection ended; the code is the close's.
        {"reset inside the server's first flight", Where::FirstFlight, true, 10054,
         "SSL handshake failed: Connection reset by peer"},
        {"close inside the server's first flight", Where::FirstFlight, false, 3,
         "SSL handshake failed: the peer closed the connection"},
        {"silence after the client's hello", Where::Nowhere, false, 8, "Request aborted on timeout"},
    };
    ServerTlsContext server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Resources before = Resources::Steady();
        Outcome o;
        {
            ScriptedHttpPeer peer([&](PeerConn& conn, int) {
                if (c.cut == Where::Nowhere) {
                    conn.ClientCloses(8000);
                    return;
                }
                TlsPeerSession s(conn, server.ctx);
                std::string records;
                if (c.cut == Where::FirstFlight) {
                    records = s.FirstFlight();
                } else {
                    if (!s.Handshake() || s.ReadRequest().empty()) return;
                    records = s.Seal(response);
                }
                conn.Send(CutInsideLastRecord(records));
                conn.Pause(150);
                if (c.reset)
                    conn.Reset();
                else
                    conn.Close();
            });
            TSslContext ctx;
            ctx.SetSslCAFile(lp::test::Pki().caCert);
            TSslHttpCli cli;
            cli.SetSslContext(&ctx);
            cli.SetRequestVer("1.1");
            o = RunRequest(cli, "https://127.0.0.1:" + peer.Port() + "/doc", c.code == 8 ? 1 : 10);
            EXPECT_EQ(cli.CtrlSocket()->State(), TSocketState::wsClosed);
        }
        EXPECT_EQ(o.code, c.code) << o.message;
        EXPECT_EQ(o.message, c.message);
        EXPECT_EQ(o.doneErr, c.code);
        EXPECT_EQ(o.requestDone, 1);
        EXPECT_EQ(o.body, "");
        if (c.code != 8) {
            EXPECT_LT(o.took, std::chrono::seconds(5));
        }
        EXPECT_EQ(Resources::Settled(before), before);
    }
}

// A challenge that ends its connection (to a request of version 1.0) while the peer's close
// comes late: the retry with credentials goes on a new connection once the old one has closed,
// however long its TLS shutdown takes; it is never sent on the connection that is ending.
TEST_F(HttpFaults, AuthRetryAfterAClosingChallengeGoesOnANewConnection) {
    ServerTlsContext server;
    std::vector<std::string> requests; // per connection, what the peer read
    ScriptedHttpPeer peer([&](PeerConn& conn, int index) {
        TlsPeerSession s(conn, server.ctx);
        if (!s.Handshake()) return;
        const std::string req = s.ReadRequest();
        requests.push_back(std::to_string(index) + ":" + req.substr(0, req.find("\r\n")) +
                           (req.find("Authorization: Digest ") != std::string::npos ? " +auth" : ""));
        if (index == 0) {
            conn.Send(s.Seal("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", "
                             "nonce=\"0123\", qop=\"auth\"\r\nContent-Length: 4\r\n\r\nno\r\n"));
            conn.Pause(400); // the close comes late, without the TLS close message
            conn.Close();
            return;
        }
        conn.Send(s.Seal("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        conn.ClientCloses(3000);
    });
    TSslContext ctx;
    ctx.SetSslCAFile(lp::test::Pki().caCert);
    TSslHttpCli cli;
    cli.SetSslContext(&ctx);
    cli.SetRequestVer("1.0");
    cli.SetUsername("alice");
    cli.SetPassword("secret");
    const Outcome o = RunRequest(cli, "https://127.0.0.1:" + peer.Port() + "/doc", 10);
    EXPECT_EQ(o.code, 0) << o.message;
    EXPECT_EQ(o.doneErr, 0);
    EXPECT_EQ(cli.StatusCode(), 200);
    EXPECT_EQ(o.body, "ok");
    EXPECT_EQ(requests, (std::vector<std::string>{"0:GET /doc HTTP/1.0", "1:GET /doc HTTP/1.0 +auth"}));
}

TEST_F(HttpFaults, ResetWhileTheBodyGoesOutEndsThePost) {
    const std::string body(4 << 20, 'p'); // far more than the socket buffers hold
    ServerTlsContext server;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const Resources before = Resources::Steady();
        Outcome o;
        {
            ScriptedHttpPeer peer([&](PeerConn& conn, int) {
                if (tls) {
                    TlsPeerSession s(conn, server.ctx);
                    if (!s.Handshake() || s.ReadRequest().empty()) return;
                } else {
                    char buf[4096];
                    if (::recv(conn.Fd(), buf, sizeof buf, 0) <= 0) return;
                }
                conn.Pause(100);
                conn.Reset();
            });
            TSslContext ctx;
            ctx.SetSslCAFile(lp::test::Pki().caCert);
            TSslHttpCli cli;
            cli.SetSslContext(&ctx);
            cli.SetRequestVer("1.1");
            TStringStream send(body);
            cli.SetSendStream(&send);
            o = RunRequest(cli, (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + peer.Port() + "/up", 10,
                           true);
            EXPECT_EQ(cli.CtrlSocket()->State(), TSocketState::wsClosed);
        }
        EXPECT_EQ(o.code, 10054) << o.message;
        EXPECT_EQ(o.message, "Connection reset by peer (Error #10054)");
        EXPECT_EQ(o.doneErr, 10054);
        EXPECT_EQ(o.requestDone, 1);
        EXPECT_LT(o.took, std::chrono::seconds(5));
        EXPECT_EQ(Resources::Settled(before), before);
    }
}

TEST_F(HttpFaults, AbortDuringTheTlsHandshakeReportsTheAbort) {
    const Resources before = Resources::Steady();
    {
        ScriptedHttpPeer peer([](PeerConn& conn, int) { conn.ClientCloses(5000); });
        TSslContext ctx;
        ctx.SetSslCAFile(lp::test::Pki().caCert);
        TSslHttpCli cli;
        cli.SetSslContext(&ctx);
        cli.SetURL("https://127.0.0.1:" + peer.Port() + "/doc");
        std::vector<int> done;
        cli.OnRequestDone = [&done](TObject*, THttpRequest, std::uint16_t err) { done.push_back(err); };
        cli.StartRequest(THttpRequest::httpGET);
        ASSERT_TRUE(lp::test::PumpUntilDone([&] { return peer.Connections() == 1; }));
        // Connected, the handshake under way: the request is composed only once it has ended.
        ASSERT_TRUE(lp::test::PumpUntilDone([&] { return cli.State() == THttpState::httpConnected; }));
        cli.Abort();
        EXPECT_EQ(cli.State(), THttpState::httpReady);
        // Whatever the closed handshake still reports comes and goes; the outcome stays.
        lp::test::PumpUntilDone([] { return false; }, 300);
        EXPECT_EQ(done, std::vector<int>{3});
        EXPECT_EQ(cli.ReasonPhrase(), "Connection aborted on request");
        EXPECT_EQ(cli.StatusCode(), 404);
    }
    EXPECT_EQ(Resources::Settled(before), before);
}

// ------------------------------------------------------------------ header floods

namespace {

// Sends head, then line over and over (about floodBytes in all), then tail, as fast as the
// client reads; returns the bytes that went out before the client stopped taking them.
std::int64_t SendFlood(PeerConn& conn, const std::string& head, const std::string& line,
                       std::int64_t floodBytes, const std::string& tail) {
    std::int64_t sent = 0;
    auto put = [&](const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(conn.Fd(), p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            sent += w;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    if (!put(head.data(), head.size())) return sent;
    if (!line.empty()) {
        // Whole lines in blocks of about 64 KiB: the peer's own memory stays small.
        std::string block;
        while (block.size() + line.size() <= 65536 || block.empty())
            block += line;
        std::int64_t left =
            floodBytes / static_cast<std::int64_t>(line.size()) * static_cast<std::int64_t>(line.size());
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
            if (!put(block.data(), n)) return sent;
            left -= static_cast<std::int64_t>(n);
        }
    }
    put(tail.data(), tail.size());
    return sent;
}

} // namespace

// A peer that sends header lines without end (200 MB of short lines, 100,000 challenges) ends the
// request with an error of its own once the header passes its bound: the connection is aborted,
// so the peer cannot send the rest, no challenge of it is answered, and the process's memory stays
// flat. The bounds are properties; a header of exactly the bound and as many challenges as allowed
// pass, and each interim 100 response has a bound of its own.
TEST_F(HttpFaults, HeaderFloodsEndAtTheirBoundWithFlatMemory) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    const std::string challenge = "WWW-Authenticate: Basic realm=\"r\"\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\nX-Fill: " + std::string(570, 'c') + "\r\n\r\n";
    struct Case {
        const char* name;
        int maxHeader; // 0: the default
        std::string head, line;
        std::int64_t floodBytes; // line is sent this many bytes' worth of times
        std::string tail;
        int code; // 0: the request succeeds
        std::string message;
        int status;
        int connections = 1; // 2: a challenge was answered on a new connection
    } cases[] = {
        {"200 MB of short lines", 0, "HTTP/1.1 200 OK\r\n", "X-Flood: 1\r\n", 200'000'000, "\r\nok", 15,
         "Response header larger than 262144 bytes", 200},
        {"100,000 challenges", 0, "HTTP/1.1 401 Unauthorized\r\n", challenge,
         100'000 * static_cast<std::int64_t>(challenge.size()), "Content-Length: 0\r\n\r\n", 16,
         "Response with more than 64 authentication challenges", 401},
        {"64 challenges, as many as allowed", 0, "HTTP/1.1 401 Unauthorized\r\n", challenge,
         64 * static_cast<std::int64_t>(challenge.size()), "Content-Length: 0\r\n\r\n", 0, "", 401, 2},
        // 36 + 962 + 2 bytes.
        {"a header of exactly the bound", 1000, ok, "X-Fill: " + std::string(952, 'a') + "\r\n", 962,
         "\r\nok", 0, "", 200},
        {"one byte more", 1000, ok, "X-Fill: " + std::string(953, 'a') + "\r\n", 963, "\r\nok", 15,
         "Response header larger than 1000 bytes", 200},
        {"a line past the bound before its end", 1000, ok, "", 0, "X-Fill: " + std::string(990, 'a'), 15,
         "Response header larger than 1000 bytes", 200},
        {"three interim responses of 600 bytes each", 1000, interim + interim + interim, "", 0, ok + "\r\nok",
         0, "", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Resources before = Resources::Steady();
        Outcome o;
        std::atomic<std::int64_t> sent{0};
        int connections = 0;
        long growthKiB = 0;
        {
            ScriptedHttpPeer peer([&](PeerConn& conn, int) {
                if (conn.ReadRequest().empty()) return;
                sent = SendFlood(conn, c.head, c.line, c.floodBytes, c.tail);
                // The client hangs up by itself, at its bound or after the answer.
                conn.ClientCloses(5000);
            });
            THttpCli cli;
            if (c.maxHeader != 0) cli.SetMaxHeaderSize(c.maxHeader);
            // Credentials that the client would send if it took up a challenge.
            cli.SetUsername("user");
            cli.SetPassword("secret");
            cli.SetServerAuth(THttpAuthType::httpAuthNone);
            const lp::test::PeakMemory peak;
            o = RunRequest(cli, peer.Url("/doc"), 10);
            growthKiB = peak.GrowthKiB();
            EXPECT_EQ(cli.StatusCode(), c.status);
            EXPECT_EQ(cli.CtrlSocket()->State(), TSocketState::wsClosed);
            lp::test::PumpUntilDone([&] { return peer.Finished() >= c.connections; }, 5000);
            connections = peer.Connections();
        }
        EXPECT_EQ(o.code, c.code) << o.message;
        EXPECT_EQ(o.message, c.message);
        EXPECT_EQ(o.doneErr, c.code);
        EXPECT_EQ(o.requestDone, 1);
        EXPECT_EQ(o.body, c.code == 0 && c.status == 200 ? "ok" : "");
        EXPECT_EQ(connections, c.connections);
        EXPECT_LT(o.took, std::chrono::seconds(5));
        // What the socket buffers held when the client aborted, and no more.
        EXPECT_LT(sent.load(), 32'000'000);
        EXPECT_LT(growthKiB, 32 * 1024) << "peak resident memory grew by " << growthKiB << " KiB";
        std::printf("[ memory   ] %s: %lld bytes sent, peak resident memory %+ld KiB\n", c.name,
                    static_cast<long long>(sent.load()), growthKiB);
        EXPECT_EQ(Resources::Settled(before), before);
    }
}
