// HTTP/2 refusals that send the request again on a new connection: REFUSED_STREAM, a graceful
// GOAWAY that did not take the stream, HTTP_1_1_REQUIRED and a 401 that offers only NTLM (both
// over HTTP/1.1 the second time), against a scripted python3-h2 server over TLS with ALPN.
#include <gtest/gtest.h>

#include "http/HttpReport.h"
#include "http/SslHttpCli.h"
#include "support/ServerPeers.h"
#include "support/TestPki.h"

using namespace lp;
using namespace lp::test;

namespace {

// argv: mode cert key. Each connection is numbered from 1; what the first one does depends on
// the mode, every later one answers 200 "again" (over HTTP/2 or, when ALPN chose http/1.1,
// HTTP/1.1). It prints one line per connection: "<n> <alpn> <what>".
const char* const RefusingServer = R"PY(
import socket, ssl, sys, threading
import h2.config, h2.connection, h2.events, h2.errors

mode, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ctx.set_alpn_protocols(["h2", "http/1.1"])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(8)
print("READY %d" % srv.getsockname()[1], flush=True)
count = [0]

def http11(tls, n):
    data = b""
    while b"\r\n\r\n" not in data:
        got = tls.recv(65536)
        if not got:
            return
        data += got
    auth = b"authorization: ntlm" in data.lower()
    print("%d http/1.1 %s" % (n, "ntlm" if auth else "plain"), flush=True)
    body = b"again"
    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n" + body)

def serve(raw):
    count[0] += 1
    n = count[0]
    try:
        tls = ctx.wrap_socket(raw, server_side=True)
    except Exception as e:
        print("%d handshake failed %s" % (n, e), flush=True)
        return
    if tls.selected_alpn_protocol() != "h2":
        http11(tls, n)
        tls.close()
        return
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    tls.sendall(conn.data_to_send())
    while True:
        data = tls.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                sid = ev.stream_id
                if n == 1 and mode == "refused":
                    conn.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
                    print("%d h2 refused" % n, flush=True)
                elif n == 1 and mode == "goaway":
                    conn.close_connection(h2.errors.ErrorCodes.NO_ERROR, last_stream_id=0)
                    print("%d h2 goaway" % n, flush=True)
                elif n == 1 and mode == "http11":
                    conn.reset_stream(sid, h2.errors.ErrorCodes.HTTP_1_1_REQUIRED)
                    print("%d h2 http11-required" % n, flush=True)
                elif n == 1 and mode == "ntlm":
                    conn.send_headers(sid, [(":status", "401"), ("www-authenticate", "NTLM"),
                                            ("content-length", "0")], end_stream=True)
                    print("%d h2 ntlm" % n, flush=True)
                else:
                    conn.send_headers(sid, [(":status", "200"), ("content-length", "5")])
                    conn.send_data(sid, b"again", end_stream=True)
                    print("%d h2 again" % n, flush=True)
        out = conn.data_to_send()
        if out:
            tls.sendall(out)
    tls.close()

while True:
    raw, _ = srv.accept()
    threading.Thread(target=serve, args=(raw,), daemon=True).start()
)PY";

// One client set up for a single HTTPS GET. The client is given plain pointers to ctx and body, so
// both have to stay in place while a request runs. ctx is declared before cli and is therefore
// destroyed after it.
struct TlsH2Get {
    TSslContext ctx;
    TSslHttpCli cli;
    std::unique_ptr<TMemoryStream> body = std::make_unique<TMemoryStream>();
    TRequestReport report;
    TlsH2Get() {
        ctx.SetSslCAFile(Pki().caCert);
        cli.SetSslContext(&ctx);
        cli.SetRcvdStream(body.get());
        cli.SetRequestVer("1.1");
        cli.SetTimeout(10);
        report.Attach(cli);
    }
    // Turns the outcome into a string the tests can compare: the exception's message, or an empty
    // string when Get threw nothing. The HTTP status is not judged here, so callers check
    // StatusCode themselves. Exceptions of other types pass through to gtest.
    std::string Run(const std::string& url) {
        cli.SetURL(url);
        try {
            cli.Get();
        } catch (const EHttpException& e) {
            return e.Message();
        }
        return std::string();
    }
};

} // namespace

TEST(Http2Retry, RefusalsSendTheRequestAgainOnANewConnection) {
    LP_REQUIRE_PEER(PythonPeer::CanImport("h2"), "python3-h2");
    // A row pairs what the server does on its first connection with what the client must make of
    // it. The last two rows share the server mode http11 and differ in the client's use: ALPN can
    // fall back to HTTP/1.1, while prior knowledge cannot and must report the failure. That last
    // row leaves secondLine and reason empty, since they are not looked at when failure is set.
    struct Row {
        const char* mode;
        THttp2Use use;
        const char* failure; // empty: the second connection answers
        const char* firstLine;
        const char* secondLine;
        const char* reason;
    } rows[] = {
        {"refused", THttp2Use::h2Alpn, "", "1 h2 refused", "2 h2 again",
         "stream 1 refused by the server (REFUSED_STREAM)"},
        {"goaway", THttp2Use::h2Alpn, "", "1 h2 goaway", "2 h2 again",
         "the server ended the connection before it took stream 1 (GOAWAY NO_ERROR, last stream 0)"},
        {"http11", THttp2Use::h2Alpn, "", "1 h2 http11-required", "2 http/1.1 plain",
         "the server asked for HTTP/1.1 (stream 1 reset with HTTP_1_1_REQUIRED)"},
        {"http11", THttp2Use::h2PriorKnowledge,
         "stream 1 reset by the server: HTTP_1_1_REQUIRED (0xd): it asks for HTTP/1.1, and "
         "--http2-prior-knowledge allows no other",
         "1 h2 http11-required", "", ""},
    };
    // A new server process for each row makes the connection count start at 1 again. Only
    // connection 1 refuses, so a server kept from the row before would answer at once and no retry
    // would take place.
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.mode) + (r.use == THttp2Use::h2Alpn ? " alpn" : " prior knowledge"));
        // The order matters: the script reads these as mode, certificate and key from sys.argv[1]
        // to sys.argv[3].
        PythonPeer peer(RefusingServer, {r.mode, Pki().chain, Pki().serverKey});
        ASSERT_TRUE(peer.Running()) << peer.Output();
        TlsH2Get t;
        t.cli.SetHttp2(r.use);
        const std::string err = t.Run("https://localhost:" + peer.Port() + "/x");
        EXPECT_EQ(err, r.failure);
        // Without this line a 200 could also mean that the first connection never refused
        // anything.
        EXPECT_NE(peer.Output().find(r.firstLine), std::string::npos) << peer.Output();
        if (*r.failure == 0) {
            EXPECT_EQ(t.cli.StatusCode(), 200);
            // An exact match also shows that the body was stored once, with nothing added by the
            // attempt that was refused.
            EXPECT_EQ(t.body->ToString(), "again");
            EXPECT_NE(peer.Output().find(r.secondLine), std::string::npos) << peer.Output();
            EXPECT_EQ(t.cli.RetryReason(), r.reason);
            t.report.Detach();
            // The reason is searched for as it stands, which works because none of the reasons in
            // the table holds a quote or a backslash that JSON would escape.
            const std::string json = t.report.ToJson(2);
            EXPECT_NE(json.find(std::string("\"retryReason\": \"") + r.reason + "\""), std::string::npos)
                << json;
        } else {
            // The server starts each connection's line with its number, and the READY line comes
            // before them all. A second connection would therefore appear as a line break followed
            // by "2 ", and a digit inside another line does not match.
            EXPECT_EQ(peer.Output().find("\n2 "), std::string::npos) << peer.Output();
        }
    }
}

// A 401 that offers only NTLM cannot be answered over HTTP/2: the request goes again over
// HTTP/1.1, where the NTLM handshake can run.
TEST(Http2Retry, AnNtlmOnlyChallengeGoesAgainOverHttp11) {
    LP_REQUIRE_PEER(PythonPeer::CanImport("h2"), "python3-h2");
    PythonPeer peer(RefusingServer, {"ntlm", Pki().chain, Pki().serverKey});
    ASSERT_TRUE(peer.Running()) << peer.Output();
    TlsH2Get t;
    // ALPN is needed here: the server offers both h2 and http/1.1, so the second connection can
    // settle on HTTP/1.1. With prior knowledge there would be no such way out.
    t.cli.SetHttp2(THttp2Use::h2Alpn);
    t.cli.SetUsername("user");
    t.cli.SetPassword("secret");
    const std::string err = t.Run("https://localhost:" + peer.Port() + "/x");
    EXPECT_EQ(err, "");
    // The server's HTTP/1.1 side answers 200 to the first full request head, whatever it holds,
    // and sends no NTLM challenge of its own. The 200 therefore proves the change of protocol and
    // not a completed NTLM login.
    EXPECT_EQ(t.cli.StatusCode(), 200);
    EXPECT_NE(peer.Output().find("1 h2 ntlm"), std::string::npos) << peer.Output();
    // The HTTP/1.1 connection starts the NTLM handshake at once (the negotiate message).
    EXPECT_NE(peer.Output().find("2 http/1.1"), std::string::npos) << peer.Output();
    EXPECT_EQ(t.cli.RetryReason(), "the server asks for NTLM, which HTTP/2 cannot carry");
}
