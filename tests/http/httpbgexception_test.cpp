// An application handler of the client that raises: the exception is logged at the error level
// where it ends, and the request still ends, once.
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/HttpTestPeers.h"
#include "http/IcsHttpProt.h"

using namespace lp;
using lp::test::PeerConn;
using lp::test::ScriptedHttpPeer;

namespace {

// Runs one GET per row against a scripted peer that sends a complete 200 response, so the row's
// raising handler is what makes the request fail. The client's log lines and its OnRequestDone
// calls are collected while the test pumps messages. Each row then expects a single end with the
// Aborted code, a client back in httpReady and the exception's text in the log.
TEST(HttpCliHandlerException, IsLoggedAndTheRequestEndsOnce) {
    struct Row {
        const char* name;
        std::function<void(THttpCli&)> arm; // makes one handler raise
        const char* text;
    } rows[] = {
        {"std::exception from OnHeaderData",
         [](THttpCli& c) {
             c.OnHeaderData = [](TObject*) { throw std::runtime_error("header handler failed"); };
         },
         "header handler failed"},
        {"Exception from OnDocData",
         [](THttpCli& c) {
             c.OnDocData = [](TObject*, const char*, std::int64_t) {
                 throw Exception("body handler failed");
             };
         },
         "body handler failed"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedHttpPeer peer([](PeerConn& conn, int) {
            if (conn.ReadRequest().empty()) return;
            conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
            conn.ClientCloses(3000);
        });
        TIcsLogger logger;
        std::vector<std::pair<TLogOption, std::string>> lines;
        // Both error levels are collected, but only a loWsockErr line satisfies the check at the
        // end of the row.
        logger.SetLogOptions({TLogOption::loDestEvent, TLogOption::loWsockErr, TLogOption::loProtSpecErr});
        logger.SetOnIcsLogEvent(
            [&](TComponent*, TLogOption o, const std::string& m) { lines.emplace_back(o, m); });
        TStringStream rcvd;
        // Declared after the logger and the stream it is given pointers to, so it is destroyed
        // before them.
        THttpCli c;
        c.SetURL(peer.Url("/"));
        c.SetRcvdStream(&rcvd);
        c.SetRequestVer("1.1");
        c.SetIcsLogger(&logger);
        r.arm(c);
        int done = 0;
        // No 16-bit code can equal -1, so a request that never reported stays distinguishable.
        int error = -1;
        c.OnRequestDone = [&](TObject*, THttpRequest, std::uint16_t e) {
            ++done;
            error = e;
        };
        c.StartRequest(THttpRequest::httpGET);
        // Waits for the socket to close as well as for the event, since one may come before the
        // other.
        ASSERT_TRUE(lp::test::PumpUntilDone(
            [&] { return done > 0 && c.CtrlSocket()->State() == TSocketState::wsClosed; }));
        // Whatever is still queued must not end the request a second time.
        lp::test::PumpUntilDone([] { return false; }, 200);
        EXPECT_EQ(done, 1);
        EXPECT_EQ(error, httperr::Aborted);
        EXPECT_EQ(c.State(), THttpState::httpReady);
        bool logged = false;
        // The prefix and the row's text must stand together in one line, such as "Exception in a
        // message handler: body handler failed".
        for (const auto& [option, text] : lines)
            logged = logged || (option == TLogOption::loWsockErr &&
                                text.find(std::string("Exception in a message handler: ") + r.text) !=
                                    std::string::npos);
        EXPECT_TRUE(logged) << "not among " << lines.size() << " error lines";
        c.SetIcsLogger(nullptr);
    }
}

} // namespace
