// Peers that break the rules, written raw as such a peer would write its frames: floods of frames
// that cost the receiver work and memory but carry nothing, protocol errors, too many streams.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "http/Http2Names.h"
#include "http/Http2Session.h"
#include "http/Http2Wire.h"

using namespace lp;
using namespace lp::test;

namespace {

// HPACK of :method GET, :scheme http, :path /, :authority a.test (static table and one literal).
const std::string RequestBlock = std::string("\x82\x86\x84\x41\x06", 5) + "a.test";
// HPACK of :status 200.
const std::string ResponseBlock = "\x88";

struct FloodCase {
    const char* name;
    THttp2Role victim;
    std::string frame;  // the frame sent again and again
    std::string before; // what comes between the opening and the flood
    bool takeOutput;    // the victim's output is taken after each frame (its acks go out)
    THttp2Config config;
    int libError;             // the nghttp2 error of the failure, 0: ours
    std::string words;        // in the error text
    std::uint32_t goawayCode; // the GOAWAY that goes out, ~0u: none
    std::size_t bound;        // frames accepted before the end, at most
};

std::ostream& operator<<(std::ostream& os, const FloodCase& c) {
    return os << c.name;
}

THttp2Config WithControlBound(std::uint32_t n) {
    THttp2Config c;
    c.maxControlFramesInARow = n;
    return c;
}

std::vector<FloodCase> Cases() {
    const std::string ping = RawFrame(Http2FramePing, 0, 0, "12345678");
    const std::string settings = RawFrame(Http2FrameSettings, 0, 0, "");
    const std::string emptyData = RawFrame(Http2FrameData, 0, 1, "");
    const std::string continuation = RawFrame(Http2FrameContinuation, 0, 3, "");
    const std::string openHeaders = RawFrame(Http2FrameHeaders, 0, 3, RequestBlock); // no END_HEADERS
    const std::string eyc = "GOAWAY ENHANCE_YOUR_CALM (0xb) sent";
    using R = THttp2Role;
    return {
        {"PING, acknowledgements not taken",
         R::h2Server,
         ping,
         "",
         false,
         {},
         -904,
         "the peer sent 1000 PING and 0 SETTINGS frames whose acknowledgements wait unsent (bound 1000)",
         ~0u,
         1001},
        {"PING, acknowledgements taken", R::h2Server, ping, "", true, WithControlBound(100), 0,
         "HTTP/2 peer flooded the session: 101 PING frames in a row (bound 100); " + eyc,
         Http2EnhanceYourCalm, 101},
        {"SETTINGS, acknowledgements not taken",
         R::h2Server,
         settings,
         "",
         false,
         {},
         -904,
         "the peer sent 0 PING and 1000 SETTINGS frames whose acknowledgements wait unsent",
         ~0u,
         1001},
        {"SETTINGS, acknowledgements taken", R::h2Server, settings, "", true, WithControlBound(100), 0,
         "101 SETTINGS frames in a row (bound 100)", Http2EnhanceYourCalm, 101},
        {"CONTINUATION",
         R::h2Server,
         continuation,
         openHeaders,
         true,
         {},
         -905,
         "Too many CONTINUATION frames following a HEADER frame",
         ~0u,
         9},
        {"empty DATA",
         R::h2Server,
         emptyData,
         "",
         true,
         {},
         0,
         "101 empty DATA frames in a row (bound 100)",
         Http2EnhanceYourCalm,
         101},
        {"PING to a client", R::h2Client, ping, "", true, WithControlBound(50), 0,
         "51 PING frames in a row (bound 50)", Http2EnhanceYourCalm, 51},
        {"empty DATA to a client",
         R::h2Client,
         emptyData,
         "",
         false,
         {},
         0,
         "101 empty DATA frames in a row",
         Http2EnhanceYourCalm,
         101},
    };
}

class Http2Flood : public ::testing::TestWithParam<FloodCase> {};

} // namespace

TEST_P(Http2Flood, EndsTheSessionWithAClearErrorAndBoundedMemory) {
    const FloodCase& c = GetParam();
    THttp2Session victim(c.victim, c.config);
    std::string out;
    auto take = [&] {
        for (std::string_view v = victim.PendingOutput(); !v.empty(); v = victim.PendingOutput()) {
            out.append(v);
            victim.Consumed(v.size());
        }
    };
    // The opening: a client's preface, SETTINGS and a request on stream 1, or a server's SETTINGS
    // and the response head on the stream the client opened.
    std::string opening;
    if (c.victim == THttp2Role::h2Server) {
        opening = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + RawFrame(Http2FrameSettings, 0, 0, "") +
                  RawFrame(Http2FrameHeaders, Http2FlagEndHeaders, 1, RequestBlock);
    } else {
        ASSERT_EQ(victim.SubmitRequest(
                      {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}}),
                  1);
        opening = RawFrame(Http2FrameSettings, 0, 0, "") +
                  RawFrame(Http2FrameHeaders, Http2FlagEndHeaders, 1, ResponseBlock);
    }
    opening += c.before;
    take();
    ASSERT_EQ(victim.Receive(opening.data(), opening.size()), opening.size()) << victim.ErrorText();
    take();
    out.clear();

    // Far more than any bound: the session must stop taking them on its own.
    constexpr std::size_t Offered = 20000;
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < Offered && !victim.Failed(); ++i) {
        if (victim.Receive(c.frame.data(), c.frame.size()) == c.frame.size() && !victim.Failed()) ++accepted;
        if (c.takeOutput) take();
    }
    ASSERT_TRUE(victim.Failed()) << "no end after " << accepted << " frames";
    EXPECT_LE(accepted, c.bound);
    EXPECT_EQ(victim.LibErrorCode(), c.libError) << victim.ErrorText();
    EXPECT_NE(victim.ErrorText().find(c.words), std::string::npos) << victim.ErrorText();
    EXPECT_FALSE(victim.WantRead());
    // Nothing more is taken once it ended.
    EXPECT_EQ(victim.Receive(c.frame.data(), c.frame.size()), 0u);

    // What waits to go out is bounded by the acknowledgements bound, however long the flood.
    take();
    EXPECT_LE(out.size(), (c.config.maxOutboundAck + 2) * 17 + 256);
    EXPECT_LE(victim.OpenStreams(), 2u);
    const std::vector<H2RawFrame> frames = ParseFrames(out);
    std::uint32_t goaway = ~0u;
    for (const H2RawFrame& f : frames)
        if (f.type == Http2FrameGoaway && f.payload.size() >= 8)
            goaway = (static_cast<std::uint32_t>(static_cast<unsigned char>(f.payload[4])) << 24) |
                     (static_cast<std::uint32_t>(static_cast<unsigned char>(f.payload[5])) << 16) |
                     (static_cast<std::uint32_t>(static_cast<unsigned char>(f.payload[6])) << 8) |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(f.payload[7]));
    EXPECT_EQ(goaway, c.goawayCode) << Http2ErrorText(goaway);
    if (c.goawayCode != ~0u) {
        EXPECT_EQ(victim.GoawayCode(), c.goawayCode);
    }
}

INSTANTIATE_TEST_SUITE_P(Floods, Http2Flood, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FloodCase>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p != '\0'; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
                             return n;
                         });

namespace {

std::string ClientOpening() {
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + RawFrame(Http2FrameSettings, 0, 0, "") +
           RawFrame(Http2FrameSettings, Http2FlagAck, 0, "");
}

std::string TakeAll(THttp2Session& s) {
    std::string out;
    for (std::string_view v = s.PendingOutput(); !v.empty(); v = s.PendingOutput()) {
        out.append(v);
        s.Consumed(v.size());
    }
    return out;
}

} // namespace

TEST(Http2Hostile, AProtocolErrorEndsTheSessionWithNghttp2sReason) {
    THttp2Session server(THttp2Role::h2Server);
    TakeAll(server);
    // A WINDOW_UPDATE that opens the connection window by nothing.
    const std::string in = ClientOpening() + RawFrame(Http2FrameWindowUpdate, 0, 0, std::string(4, '\0'));
    server.Receive(in.data(), in.size());
    const std::vector<H2RawFrame> out = ParseFrames(TakeAll(server));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().type, Http2FrameGoaway);
    ASSERT_TRUE(server.Failed());
    EXPECT_EQ(server.GoawayCode(), Http2ProtocolError);
    EXPECT_EQ(server.ErrorText().rfind("HTTP/2 session ended: we sent GOAWAY PROTOCOL_ERROR (0x1): ", 0), 0u)
        << server.ErrorText();
    // nghttp2's reason, as its GOAWAY carried it.
    EXPECT_NE(server.ErrorText().find("WINDOW_UPDATE"), std::string::npos) << server.ErrorText();
    EXPECT_TRUE(server.Finished());
}

TEST(Http2Hostile, StreamsPastTheConcurrencyBoundEndTheSessionAndAreNotKept) {
    THttp2Config config;
    config.maxConcurrentStreams = 10;
    THttp2Session server(THttp2Role::h2Server, config);
    int requests = 0;
    server.OnHeadersComplete = [&](std::int32_t, THttp2HeadersCategory) { ++requests; };
    TakeAll(server);
    // Once our SETTINGS are acknowledged, requests the server never answers, each staying open.
    std::string in = ClientOpening();
    for (std::uint32_t id = 1; id < 2 * 300; id += 2)
        in += RawFrame(Http2FrameHeaders, Http2FlagEndHeaders | Http2FlagEndStream, id, RequestBlock);
    server.Receive(in.data(), in.size());
    EXPECT_EQ(requests, 10);
    EXPECT_EQ(server.OpenStreams(), 10u);
    const std::vector<H2RawFrame> out = ParseFrames(TakeAll(server));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().type, Http2FrameGoaway);
    EXPECT_EQ(server.GoawayCode(), Http2ProtocolError);
    EXPECT_EQ(server.ErrorText(),
              "HTTP/2 session ended: we sent GOAWAY PROTOCOL_ERROR (0x1): request HEADERS: "
              "max concurrent streams exceeded");
    EXPECT_EQ(server.OpenStreams(), 10u);
    EXPECT_FALSE(server.WantRead());
}
