// serve over HTTP/2 as our own HTTP/2 session sees it on a clear-text connection: each answer's
// fields in their order and its body, many streams at once, the faults of the /h2/ endpoints
// frame by frame, the client preface split across reads, flow control at a window of one byte,
// a reader that stops, and clients that leave in the middle of a body. Also the pieces that
// need no server: the request an HTTP/2 header block makes, and the codes /h2/ takes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "http/Http2Names.h"
#include "http/IcsBase64.h"
#include "server/ServeBodies.h"
#include "server/ServeEndpoints.h"
#include "server/ServeH2Client.h"
#include "server/ServeHttp2Framing.h"
#include "server/ServeProcess.h"
#include "support/Text.h"

namespace lp::test {

namespace {

// One field a line, for a readable comparison.
std::string Lines(const THttp2Fields& fields) {
    std::string out;
    for (const THttp2Field& f : fields)
        out += f.name + ": " + f.value + "\n";
    return out;
}

THttp2Fields Head(const std::string& status, const THttp2Fields& rest) {
    THttp2Fields f = {{":status", status}, {"server", "linkprobe-serve"}};
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

// A client window large enough that only the server's own bounds hold a body back.
THttp2Config WideOpen() {
    THttp2Config c;
    c.initialWindowSize = 1u << 30;
    c.connectionWindowSize = 1 << 30;
    return c;
}

// The resident memory of a process in KiB, -1 when it cannot be read.
long ResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Without a server.

TEST(ServeHttp2Request, AHeaderBlockGivesTheRequestAnHttp1RequestWould) {
    struct Row {
        const char* name;
        THttp2Fields fields;
        std::string requestLine, target, path, query;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"a GET with a query",
         {{":method", "GET"},
          {":scheme", "https"},
          {":authority", "a.test:8443"},
          {":path", "/echo?q=1&r"},
          {"user-agent", "x"}},
         "GET /echo?q=1&r HTTP/2",
         "/echo?q=1&r",
         "/echo",
         "q=1&r",
         {"host: a.test:8443", "user-agent: x"}},
        {"a host field of its own",
         {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}, {"host", "b"}},
         "GET / HTTP/2",
         "/",
         "/",
         "",
         {"host: b"}},
        {"cookie crumbs joined where the first was",
         {{":method", "POST"},
          {":scheme", "http"},
          {":authority", "h"},
          {":path", "/echo"},
          {"cookie", "a=1"},
          {"x-b", "2"},
          {"cookie", "c=3"}},
         "POST /echo HTTP/2",
         "/echo",
         "/echo",
         "",
         {"host: h", "cookie: a=1; c=3", "x-b: 2"}},
        {"CONNECT names the authority",
         {{":method", "CONNECT"}, {":authority", "h:443"}},
         "CONNECT h:443 HTTP/2",
         "h:443",
         "",
         "",
         {"host: h:443"}},
        {"OPTIONS *",
         {{":method", "OPTIONS"}, {":scheme", "http"}, {":authority", "h"}, {":path", "*"}},
         "OPTIONS * HTTP/2",
         "*",
         "*",
         "",
         {"host: h"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TServeRequest req = ServeRequestFromHttp2(row.fields);
        EXPECT_EQ(req.requestLine, row.requestLine);
        EXPECT_EQ(req.method, row.fields[0].value);
        EXPECT_EQ(req.target, row.target);
        EXPECT_EQ(req.path, row.path);
        EXPECT_EQ(req.query, row.query);
        EXPECT_EQ(req.headerLines, row.lines);
        EXPECT_EQ(req.headers.size(), req.headerLines.size());
        EXPECT_EQ(req.majorVersion, 2);
        EXPECT_EQ(req.minorVersion, 0);
        EXPECT_TRUE(req.keepAlive);
        ASSERT_NE(req.Header("Host"), nullptr);
    }
}

TEST(ServeHttp2Code, ANumberOrTheNameOfOne) {
    struct Row {
        const char* text;
        bool ok;
        std::uint32_t code;
    } rows[] = {
        {"0", true, 0},           {"2", true, 2},
        {"13", true, 13},         {"4294967295", true, 0xffffffffu},
        {"NO_ERROR", true, 0},    {"INTERNAL_ERROR", true, 2},
        {"cancel", true, 8},      {"HTTP_1_1_REQUIRED", true, 13},
        {"4294967296", false, 0}, {"", false, 0},
        {"-1", false, 0},         {"0x2", false, 0},
        {"INTERNAL", false, 0},   {"UNKNOWN", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::uint32_t code = 99;
        EXPECT_EQ(ServeParseHttp2Code(row.text, code), row.ok);
        if (row.ok) {
            EXPECT_EQ(code, row.code);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Against serve on clear text, with prior knowledge.

class ServeHttp2 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(serve_.Ready(false)) << serve_.Log(); }
    ServeProcess serve_{{"--listen", "127.0.0.1:0"}};
};

// Every answer on one connection, all the streams at once: the fields in their order (what the
// HTTP/1 writer writes, lower-case, without Connection or Transfer-Encoding) and the body.
TEST_F(ServeHttp2, EveryAnswerHasTheseFieldsAndThisBody) {
    struct Row {
        const char* name;
        std::string method, path;
        THttp2Fields extra;
        THttp2Fields head;
        std::string body;
    };
    const THttp2Fields octets = {{"content-type", "application/octet-stream"}};
    const auto len = [](std::size_t n) { return THttp2Field{"content-length", std::to_string(n)}; };
    const THttp2Field text{"content-type", "text/plain"};
    const THttp2Field json{"content-type", "application/json"};
    const std::string& gzip = ServeGzipBody();
    const std::string badCode =
        "/h2/rst/CODE: CODE is a number up to 4294967295 or a name from NO_ERROR to HTTP_1_1_REQUIRED\n";
    const std::vector<Row> rows = {
        {"bytes", "GET", "/bytes/5", {}, Head("200", {octets[0], len(5)}), "abcde"},
        {"bytes 0", "GET", "/bytes/0", {}, Head("200", {octets[0], len(0)}), ""},
        {"bytes over many frames",
         "GET",
         "/bytes/300000",
         {},
         Head("200", {octets[0], len(300000)}),
         PatternBody(300000)},
        {"bytes, HEAD", "HEAD", "/bytes/10", {}, Head("200", {octets[0], len(10)}), ""},
        {"chunked: no length, the stream's end ends it",
         "GET",
         "/chunked/70001",
         {},
         Head("200", octets),
         PatternBody(70001)},
        {"status 204", "GET", "/status/204", {}, Head("204", {}), ""},
        {"status 304", "GET", "/status/304", {}, Head("304", {text, len(17)}), ""},
        {"status 301",
         "GET",
         "/status/301",
         {},
         Head("301", {text, len(22), {"location", "/redirect/0"}}),
         "301 Moved Permanently\n"},
        {"status 401",
         "GET",
         "/status/401",
         {},
         Head("401", {text, len(17), {"www-authenticate", "Basic realm=\"linkprobe-serve\""}}),
         "401 Unauthorized\n"},
        {"gzip",
         "GET",
         "/gzip",
         {},
         Head("200", {json, len(gzip.size()), {"content-encoding", "gzip"}, {"vary", "Accept-Encoding"}}),
         gzip},
        {"drip", "GET", "/drip?bytes=3&ms=1", {}, Head("200", {octets[0], len(3)}), "abc"},
        {"delay", "GET", "/delay/5", {}, Head("200", {json, len(20)}), "{\n  \"delay_ms\": 5\n}\n"},
        {"basic-auth",
         "GET",
         "/basic-auth/bob/pw",
         {{"authorization", "Basic " + Base64Encode("bob:pw")}},
         Head("200", {json, len(45)}),
         "{\n  \"authenticated\": true,\n  \"user\": \"bob\"\n}\n"},
        {"no such endpoint",
         "GET",
         "/nowhere?x",
         {},
         Head("404", {text, len(35)}),
         "no such endpoint: /nowhere (see /)\n"},
        {"a bad code for /h2/rst",
         "GET",
         "/h2/rst/INTERNAL",
         {},
         Head("400", {text, len(badCode.size())}),
         badCode},
    };
    H2SocketClient c(serve_.Port());
    ASSERT_TRUE(c.Connected());
    std::vector<std::int32_t> ids;
    for (const Row& row : rows)
        ids.push_back(c.Request(row.method, row.path, row.extra));
    // The upload of /echo goes beside them.
    const std::int32_t echo = c.Request("POST", "/echo?q=1", {{"x-a", "1"}, {"content-length", "2"}}, "hi");
    ASSERT_TRUE(c.Run([&] {
        return std::all_of(ids.begin(), ids.end(),
                           [&](std::int32_t id) { return c.rec.streams[id].closed; }) &&
               c.rec.streams[echo].closed;
    })) << serve_.Log();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const H2Message& m = c.rec.streams[ids[i]];
        EXPECT_EQ(Lines(m.head), Lines(rows[i].head));
        EXPECT_EQ(m.body.size(), rows[i].body.size());
        EXPECT_TRUE(m.body == rows[i].body) << m.body.substr(0, 200);
        EXPECT_TRUE(m.ended);
        EXPECT_EQ(m.closeCode, Http2NoError);
    }
    const H2Message& e = c.rec.streams[echo];
    EXPECT_EQ(Lines(e.head), Lines(Head("200", {json, len(e.body.size())})));
    const auto j = nlohmann::json::parse(e.body);
    EXPECT_EQ(j["request_line"], "POST /echo?q=1 HTTP/2");
    EXPECT_EQ(j["version"], "HTTP/2");
    EXPECT_EQ(j["headers"],
              nlohmann::json({"host: 127.0.0.1:" + serve_.Port(), "x-a: 1", "content-length: 2"}));
    EXPECT_EQ(j["body"], "hi");
    const std::string log = serve_.Log();
    EXPECT_TRUE(Contains(log, "\"GET /bytes/300000 HTTP/2\" 200 300000")) << log;
    EXPECT_TRUE(Contains(log, "\"HEAD /bytes/10 HTTP/2\" 200 0")) << log;
}

// /h2/rst/CODE and /h2/ntlm end their stream and the connection goes on; /h2/goaway/CODE and
// /close end the connection.
TEST_F(ServeHttp2, TheFaultEndpointsSendTheFramesAsked) {
    {
        H2SocketClient c(serve_.Port());
        struct Row {
            std::string path;
            bool head;
            std::uint32_t code;
        } rows[] = {
            {"/h2/rst/2", true, Http2InternalError},  {"/h2/rst/PROTOCOL_ERROR", true, Http2ProtocolError},
            {"/h2/rst/cancel", true, Http2Cancel},    {"/h2/rst/4294967295", true, 0xffffffffu},
            {"/h2/ntlm", false, Http2Http11Required},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.path);
            const std::int32_t id = c.Request("GET", row.path);
            ASSERT_TRUE(c.RunUntilClosed(id)) << serve_.Log();
            const H2Message& m = c.rec.streams[id];
            EXPECT_EQ(Lines(m.head), row.head ? Lines(Head("200", {{"content-type", "text/plain"}})) : "");
            EXPECT_FALSE(m.ended);
            EXPECT_EQ(m.rstCode, static_cast<std::int64_t>(row.code));
            EXPECT_TRUE(m.body.empty());
        }
        const std::int32_t after = c.Request("GET", "/bytes/5");
        ASSERT_TRUE(c.RunUntilClosed(after));
        EXPECT_EQ(c.rec.streams[after].body, "abcde");
        EXPECT_EQ(c.rec.goaways, 0);
        EXPECT_FALSE(c.Closed());
    }
    struct Ending {
        std::string method, path;
        std::uint32_t code;
        std::string length; // the head's content-length, "<none>" for none
        bool ended;         // the stream ended (END_STREAM) before the GOAWAY
    } endings[] = {
        {"GET", "/h2/goaway/1", Http2ProtocolError, "<none>", false},
        {"GET", "/h2/goaway/NO_ERROR", Http2NoError, "<none>", false},
        {"GET", "/close", Http2NoError, "1024", false},
        {"HEAD", "/close", Http2NoError, "1024", true},
    };
    for (const Ending& row : endings) {
        SCOPED_TRACE(row.method + " " + row.path);
        H2SocketClient c(serve_.Port());
        const std::int32_t first = c.Request("GET", "/bytes/3");
        ASSERT_TRUE(c.RunUntilClosed(first));
        const std::int32_t id = c.Request(row.method, row.path);
        EXPECT_TRUE(c.RunUntilEof()) << serve_.Log();
        const H2Message& m = c.rec.streams[id];
        EXPECT_EQ(FieldValue(m.head, ":status"), "200");
        EXPECT_EQ(FieldValue(m.head, "content-length"), row.length);
        EXPECT_TRUE(m.body.empty());
        EXPECT_EQ(m.ended, row.ended);
        EXPECT_EQ(c.rec.goaways, 1);
        EXPECT_EQ(c.rec.goawayCode, row.code);
        EXPECT_EQ(c.rec.goawayLast, id);
    }
    const std::string log = serve_.Log();
    EXPECT_TRUE(Contains(log, "\"GET /h2/rst/2 HTTP/2\" 200 0, then RST_STREAM INTERNAL_ERROR (0x2)")) << log;
    EXPECT_TRUE(Contains(log, "\"GET /h2/ntlm HTTP/2\" RST_STREAM HTTP_1_1_REQUIRED (0xd)")) << log;
    EXPECT_TRUE(Contains(log, "\"GET /h2/goaway/1 HTTP/2\" 200 0, then GOAWAY PROTOCOL_ERROR (0x1)")) << log;
}

// An upload over 16 MiB, announced or not, gets 413 as soon as that is known, and the rest of it
// is stopped (RST_STREAM NO_ERROR once the answer is out); a header list over 64 KiB resets its
// stream. The connection goes on.
TEST_F(ServeHttp2, UploadsAndHeadersOverTheBoundsAreRefused) {
    H2SocketClient c(serve_.Port(), WideOpen());
    const std::string big(17u << 20, 'x');
    const std::int32_t announced =
        c.Request("POST", "/echo", {{"content-length", std::to_string(big.size())}}, big);
    const std::int32_t unannounced = c.Request("POST", "/echo", {}, big);
    // Many small fields: HTTP/2 counts 32 bytes more for each, so that the list passes the
    // bound while the block stays under the 64 KiB a client sends at most.
    const THttp2Fields many(2000, THttp2Field{"x-a", "0123456789"});
    const std::int32_t header = c.Request("GET", "/bytes/5", many);
    ASSERT_TRUE(c.Run([&] {
        return c.rec.streams[announced].closed && c.rec.streams[unannounced].closed &&
               c.rec.streams[header].closed;
    })) << serve_.Log();
    const std::string why = "413 Content Too Large: a body larger than 16 MiB\n";
    for (std::int32_t id : {announced, unannounced}) {
        SCOPED_TRACE(id);
        const H2Message& m = c.rec.streams[id];
        EXPECT_EQ(Lines(m.head), Lines(Head("413", {{"content-type", "text/plain"},
                                                    {"content-length", std::to_string(why.size())}})));
        EXPECT_EQ(m.body, why);
        EXPECT_TRUE(m.ended);
        EXPECT_EQ(m.rstCode, static_cast<std::int64_t>(Http2NoError));
    }
    EXPECT_TRUE(c.rec.streams[header].head.empty());
    EXPECT_EQ(c.rec.streams[header].rstCode, static_cast<std::int64_t>(Http2ProtocolError));
    const std::int32_t after = c.Request("GET", "/bytes/5");
    ASSERT_TRUE(c.RunUntilClosed(after));
    EXPECT_EQ(c.rec.streams[after].body, "abcde");
    EXPECT_TRUE(Contains(serve_.Log(), "its header list passed 65536 bytes")) << serve_.Log();
}

// The preface may come in pieces: cut anywhere, the connection still speaks HTTP/2; a request
// whose first bytes are those of the preface is HTTP/1 once a byte differs.
TEST_F(ServeHttp2, ThePrefaceSplitAcrossReads) {
    for (std::size_t cut : {1, 3, 15, 23, 24, 30}) {
        SCOPED_TRACE(cut);
        H2SocketClient c(serve_.Port());
        c.pauseAfter = cut;
        const std::int32_t id = c.Request("GET", "/bytes/5");
        ASSERT_TRUE(c.RunUntilClosed(id)) << serve_.Log();
        EXPECT_EQ(c.rec.streams[id].body, "abcde");
    }
    struct Row {
        std::size_t first; // bytes sent before a pause
        std::string request;
        std::string statusLine;
    } rows[] = {
        {1, "PROPFIND /status/201 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 201 Created"},
        {2, "PROPFIND /status/201 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 201 Created"},
        {11, "PRI * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {16, "PRI * HTTP/2.0\r\n\r\nXY\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request.substr(0, row.first));
        RawConnection c(serve_.Port());
        c.Send(row.request.substr(0, row.first));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.Send(row.request.substr(row.first));
        const std::string answer = c.ReadResponse();
        EXPECT_EQ(answer.substr(0, answer.find('\r')), row.statusLine) << answer;
    }
    EXPECT_TRUE(Contains(serve_.Log(), "\"PROPFIND /status/201 HTTP/1.1\" 201")) << serve_.Log();
}

// A reader that stops: the server puts no more than a few blocks in its socket, whatever the
// windows allow, and the body goes on where it stopped once the reader reads again.
TEST_F(ServeHttp2, AReaderThatStopsHoldsTheServerToAFewBlocks) {
    {
        // A body first, so that what every answer allocates is in the count before.
        H2SocketClient warm(serve_.Port());
        const std::int32_t id = warm.Request("GET", "/bytes/1000000");
        ASSERT_TRUE(warm.RunUntilClosed(id));
    }
    const long before = ResidentKiB(serve_.Pid());
    ASSERT_GT(before, 0);
    H2SocketClient c(serve_.Port(), WideOpen());
    ASSERT_TRUE(c.Connected());
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(c.Request("GET", "/bytes/1099511627776"));
    ASSERT_TRUE(c.Run([&] { return c.rec.streams[ids[0]].body.size() >= (1u << 20); })) << serve_.Log();
    // Nothing is read: the windows (a GiB) would let the server queue all that.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long stalled = ResidentKiB(serve_.Pid());
    EXPECT_LT(stalled - before, 32 * 1024) << before << " KiB, then " << stalled << " KiB";
    std::size_t had = 0;
    for (std::int32_t id : ids)
        had += c.rec.streams[id].body.size();
    ASSERT_TRUE(c.Run([&] {
        std::size_t now = 0;
        for (std::int32_t id : ids)
            now += c.rec.streams[id].body.size();
        return now >= had + (8u << 20);
    })) << serve_.Log();
    for (std::int32_t id : ids) {
        const std::string& body = c.rec.streams[id].body;
        EXPECT_TRUE(body == PatternBody(body.size())) << "stream " << id;
    }
}

// Clients that reset the connection or a stream while a large body streams (and a few while a
// dripped one trickles): the server goes on serving the others, and the connection whose
// stream was reset goes on too.
TEST_F(ServeHttp2, ClientsLeavingInTheMiddleOfABodyLeaveTheServerServing) {
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        const bool drip = i % 50 == 49;
        H2SocketClient c(serve_.Port(), WideOpen());
        ASSERT_TRUE(c.Connected());
        const std::int32_t id = c.Request("GET", drip ? "/drip?bytes=100&ms=1" : "/bytes/1099511627776");
        ASSERT_TRUE(c.Run([&] { return c.rec.streams[id].body.size() >= (drip ? 20u : 256u * 1024); }))
            << serve_.Log();
        if (i % 3 == 0) {
            ASSERT_TRUE(c.session.SubmitRstStream(id, Http2Cancel));
            const std::int32_t next = c.Request("GET", "/bytes/70000");
            ASSERT_TRUE(c.RunUntilClosed(next)) << serve_.Log();
            EXPECT_TRUE(c.rec.streams[next].body == PatternBody(70000));
        }
        c.Reset();
    }
    H2SocketClient after(serve_.Port());
    const std::int32_t id = after.Request("GET", "/redirect/0");
    ASSERT_TRUE(after.RunUntilClosed(id)) << serve_.Log();
    EXPECT_EQ(after.rec.streams[id].body, "redirects done\n");
    RawConnection http1(serve_.Port());
    http1.Send("GET /redirect/0 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(Contains(http1.ReadResponse(), "\r\n\r\nredirects done\n"));
    EXPECT_TRUE(Contains(serve_.Log(), "reset by the client: CANCEL (0x8)")) << serve_.Log();
    EXPECT_EQ(serve_.Stop(), 0) << serve_.Log();
}

// Our windows of one byte (--h2-window 1): an upload still arrives whole, a byte a frame; the
// client's of one byte: a body still goes out whole. And many streams at once beyond the
// server's bound (--h2-max-streams 7): the client waits its turn, and each body is whole.
TEST(ServeHttp2Windows, OneByteWindowsAndAStreamBound) {
    ServeProcess serve({"--listen", "127.0.0.1:0", "--h2-window", "1", "--h2-max-streams", "7"});
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    {
        // The upload waits for the server's SETTINGS: before them a client may take the window
        // HTTP/2 starts with.
        H2SocketClient c(serve.Port());
        ASSERT_TRUE(c.Run([&] { return !c.rec.settings.empty(); }));
        const std::string upload = PatternBody(3000);
        const std::int32_t id =
            c.Request("PUT", "/echo", {{"content-length", std::to_string(upload.size())}}, upload);
        ASSERT_TRUE(c.RunUntilClosed(id, 60000)) << serve.Log();
        EXPECT_EQ(c.rec.Setting(Http2SettingInitialWindowSize), 1);
        EXPECT_EQ(c.rec.Setting(Http2SettingMaxConcurrentStreams), 7);
        const auto j = nlohmann::json::parse(c.rec.streams[id].body);
        EXPECT_EQ(j["body_length"], upload.size());
        EXPECT_TRUE(j["body"] == upload);
        // Each byte of the upload was a DATA frame of its own.
        const auto data = std::count_if(c.rec.sent.begin(), c.rec.sent.end(), [&](const THttp2FrameInfo& f) {
            return f.type == Http2FrameData && f.stream == id;
        });
        EXPECT_GE(data, static_cast<std::ptrdiff_t>(upload.size()));
    }
    {
        THttp2Config narrow;
        narrow.initialWindowSize = 1;
        H2SocketClient c(serve.Port(), narrow);
        const std::int32_t id = c.Request("GET", "/bytes/2000");
        ASSERT_TRUE(c.RunUntilClosed(id, 60000)) << serve.Log();
        EXPECT_TRUE(c.rec.streams[id].body == PatternBody(2000));
        EXPECT_GE(c.rec.streams[id].dataEvents, 2000u);
    }
    {
        // Once the client knows the bound; before, a stream past it would be refused.
        H2SocketClient c(serve.Port(), WideOpen());
        ASSERT_TRUE(c.Run([&] { return !c.rec.settings.empty(); }));
        std::vector<std::int32_t> ids;
        for (int i = 0; i < 20; ++i)
            ids.push_back(c.Request("GET", "/bytes/" + std::to_string(100000 + i)));
        ASSERT_TRUE(c.Run([&] {
            return std::all_of(ids.begin(), ids.end(),
                               [&](std::int32_t id) { return c.rec.streams[id].closed; });
        })) << serve.Log();
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(c.rec.streams[ids[i]].body == PatternBody(100000 + i));
            EXPECT_EQ(c.rec.streams[ids[i]].closeCode, Http2NoError);
        }
    }
    EXPECT_EQ(serve.Stop(), 0);
}

} // namespace
} // namespace lp::test
