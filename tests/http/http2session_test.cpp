/*
 * Runs a client and a server THttp2Session against each other in memory and checks what each side
 * saw: heads, bodies, trailers, resets, GOAWAY, PING and flow control. Most tests follow one path:
 * build an H2Wire, set the server's answer with ServeWith, submit on the client, call Pump to move
 * the bytes, then read the recorded streams. Nothing submitted is expected at the other side
 * before Pump has run. Many tests repeat this over several ways of cutting the byte stream, since
 * the result must not depend on where a read ends. The last two tests use no wire: one checks
 * refused submissions, the other the name and phrase tables.
 */
#include "http/Http2Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/Http2Names.h"
#include "http/Http2Wire.h"
#include "http/HttpReasonPhrase.h"

using namespace lp;
using namespace lp::test;

namespace {

// Pseudo-header fields come first because the session refuses one that follows a regular field.
// The order is also relied on by index: the test with many streams overwrites element 3, which is
// :path.
const THttp2Fields GetFields = {
    {":method", "GET"},       {":scheme", "https"},        {":authority", "example.test"},
    {":path", "/index.html"}, {"user-agent", "linkprobe"}, {"accept", "*/*"}};

THttp2Fields Post(const std::string& path) {
    return {{":method", "POST"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", path}};
}

// Makes n bytes whose 256-byte cycle is shifted by i / 251, so that a block delivered twice or out
// of order is likely to differ. Byte 0 is 0, while byte 256 is (256 * 131 + 1) & 0xff = 1.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

// One way of cutting the traffic, with a name for the failure trace. split and writeChunk are
// separate settings, so small reads can be tested with or without small writes.
struct NamedSplit {
    std::string name;
    H2Split split;
    std::size_t writeChunk = 0; // bytes taken from a sender a round, 0: all
};

// Whole, one byte at a time, and cut once at every byte of both sides' first flights (the
// preface, the SETTINGS, the first HEADERS and DATA).
std::vector<NamedSplit> AllSplits(std::size_t firstFlight) {
    // The second and third entries share ByteSplit and differ only in writeChunk: 0 takes
    // everything a sender has, 1 takes a single byte a round.
    std::vector<NamedSplit> v = {{"whole", WholeSplit()},
                                 {"one byte at a time", ByteSplit()},
                                 {"one byte at a time, sent one byte at a time", ByteSplit(), 1}};
    // Starts at 1, since a cut before the first byte would leave the stream whole. A firstFlight
    // of 160 gives 3 + 160 = 163 entries, and 0 gives just the first three.
    for (std::size_t k = 1; k <= firstFlight; ++k)
        v.push_back({"cut at " + std::to_string(k), SplitAt(k)});
    return v;
}

// With a first flight of 0 the loop over cut positions adds nothing, which leaves the three
// entries for whole and byte-by-byte traffic. Tests with larger exchanges use this to stay quick.
std::vector<NamedSplit> TwoSplits() {
    return AllSplits(0);
}

// The server of the wire answers every complete request with `respond`.
void ServeWith(H2Wire& w, std::function<void(std::int32_t, H2Message&)> respond) {
    w.s.onComplete = std::move(respond);
}

} // namespace

TEST(Http2Session, GetAndItsResponseArriveWholeHoweverTheBytesAreCut) {
    const std::string body = Pattern(40000);
    const THttp2Fields responseFields = {{"content-type", "text/html"}, {"x-one", "1"}, {"x-two", "2 two"}};
    for (const NamedSplit& sp : AllSplits(160)) {
        SCOPED_TRACE(sp.name);
        // Each split gets a fresh pair of sessions, so no compression or window state is left from
        // the last one and the request is stream 1 again.
        H2Wire w({}, {}, sp.split);
        w.writeChunk = sp.writeChunk;
        w.keepAll = true;
        ServeWith(w, [&](std::int32_t id, H2Message&) {
            ASSERT_TRUE(w.server.SubmitResponse(id, 200, responseFields, StringBody(body)))
                << w.server.SubmitError();
        });
        const std::int32_t id = w.client.SubmitRequest(GetFields);
        ASSERT_EQ(id, 1) << w.client.SubmitError();
        w.Pump();

        // The client's first bytes: the preface, then its SETTINGS.
        ASSERT_GE(w.clientWrote.size(), 33u);
        // The client preface is these fixed 24 bytes. Together with the 9-byte header of the
        // SETTINGS frame after it, that makes the 33 bytes required above.
        EXPECT_EQ(w.clientWrote.substr(0, 24), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
        // A frame header starts with three length bytes, so the type is at offset 3 of the frame,
        // and type 4 is SETTINGS.
        EXPECT_EQ(w.clientWrote[24 + 3], '\x04');
        EXPECT_EQ(w.s.Setting(Http2SettingEnablePush), 0);
        EXPECT_EQ(w.s.Setting(Http2SettingMaxHeaderListSize), THttp2Config{}.maxHeaderListSize);
        EXPECT_EQ(w.s.Setting(Http2SettingInitialWindowSize), 65535);

        const H2Message& req = w.s.streams[id];
        EXPECT_EQ(req.head.size(), GetFields.size());
        // The size check above is an EXPECT and does not stop the test, so the loop is bounded by
        // the shorter list and cannot index past either one.
        for (std::size_t i = 0; i < std::min(req.head.size(), GetFields.size()); ++i) {
            EXPECT_EQ(req.head[i].name, GetFields[i].name);
            EXPECT_EQ(req.head[i].value, GetFields[i].value);
        }
        EXPECT_TRUE(req.ended);
        EXPECT_TRUE(req.body.empty());

        const H2Message& resp = w.c.streams[id];
        // One more than was submitted, because the status given to SubmitResponse arrives as a
        // leading :status field. The regular fields therefore sit one place further on in the loop
        // below.
        ASSERT_EQ(resp.head.size(), responseFields.size() + 1);
        EXPECT_EQ(resp.head[0].name, ":status");
        EXPECT_EQ(resp.head[0].value, "200");
        for (std::size_t i = 0; i < responseFields.size(); ++i) {
            EXPECT_EQ(resp.head[i + 1].name, responseFields[i].name);
            EXPECT_EQ(resp.head[i + 1].value, responseFields[i].value);
        }
        EXPECT_TRUE(resp.body == body) << resp.body.size() << " bytes of " << body.size();
        // Cut one byte at a time, the body came one byte per piece.
        if (sp.name.rfind("one byte at a time", 0) == 0) {
            // The prefix test matches both byte-by-byte entries, so each of them must give 40000
            // data events for the 40000-byte body.
            EXPECT_EQ(resp.dataEvents, body.size());
        }
        EXPECT_TRUE(resp.ended);
        EXPECT_TRUE(resp.closed);
        EXPECT_EQ(resp.closeCode, Http2NoError);
        EXPECT_TRUE(resp.informational.empty());
        EXPECT_TRUE(resp.trailers.empty());
        EXPECT_FALSE(w.client.Failed()) << w.client.ErrorText();
        EXPECT_FALSE(w.server.Failed()) << w.server.ErrorText();
        EXPECT_EQ(w.client.OpenStreams(), 0u);
        EXPECT_EQ(w.server.OpenStreams(), 0u);

        // The frame hooks saw the exchange: our SETTINGS went first, the response's DATA ended it.
        ASSERT_FALSE(w.c.sent.empty());
        EXPECT_EQ(w.c.sent.front().type, Http2FrameSettings);
        ASSERT_FALSE(w.c.received.empty());
        EXPECT_EQ(w.c.received.back().type, Http2FrameData);
        // END_STREAM on the last DATA frame shows that no separate frame was needed to end the
        // response.
        EXPECT_EQ(Http2FlagsText(w.c.received.back().type, w.c.received.back().flags), "END_STREAM");
    }
}

// Follows a request body through a window that is first one byte wide and then opened, to show
// that the session pulls from the source only what it may send.
TEST(Http2Session, PostBodyIsPulledBlockByBlockUnderAOneByteWindowThenAnOpenedOne) {
    const std::string body = Pattern(100000);
    for (const NamedSplit& sp : TwoSplits()) {
        SCOPED_TRACE(sp.name);
        THttp2Config server;
        server.initialWindowSize = 1;
        H2Wire w({}, server, sp.split);
        w.writeChunk = sp.writeChunk;
        w.Pump(); // both SETTINGS are known before the request: the 1-byte window holds from its start
        std::int32_t id = 0;
        // With a one-byte window the body grows by one byte at a time, so its size passes through
        // exactly 5 and the equality test cannot skip over it. The window is then raised to
        // 1048576, more than the 100000 bytes of the body.
        w.s.onData = [&](std::int32_t stream, std::size_t) {
            // Five bytes one at a time, then room for all of it.
            if (w.s.streams[stream].body.size() == 5) {
                ASSERT_TRUE(w.server.SetLocalWindowSize(stream, 1 << 20));
            }
        };
        ServeWith(w, [&](std::int32_t stream, H2Message&) {
            ASSERT_TRUE(w.server.SubmitResponse(stream, 204, {}));
        });
        // Shared between the body source and the test, so the record of pulls can still be read
        // here after the source has been handed to the session.
        auto pulls = std::make_shared<H2Pulls>();
        id = w.client.SubmitRequest(Post("/upload"), StringBody(body, 4096, pulls));
        ASSERT_GT(id, 0);
        w.Pump();

        const H2Message& req = w.s.streams[id];
        EXPECT_TRUE(req.body == body) << req.body.size() << " bytes of " << body.size();
        EXPECT_TRUE(req.ended);
        EXPECT_EQ(FieldValue(w.c.streams[id].head, ":status"), "204");
        EXPECT_EQ(w.c.streams[id].closeCode, Http2NoError);
        // The source was asked for what the window allowed: one byte at first, never all at once.
        ASSERT_GE(pulls->asked.size(), 6u);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(pulls->asked[i], 1u) << "pull " << i;
        // 4096 is the block size given to StringBody, so one pull never yields more, however wide
        // the window has become.
        EXPECT_LE(pulls->largestBlock, 4096u);
        std::size_t dataFrames = 0;
        for (const THttp2FrameInfo& f : w.c.sent) {
            if (f.type != Http2FrameData) continue;
            // The increment counts every DATA frame, while the comparison picks out the first
            // five, those sent under the one-byte window.
            if (dataFrames++ < 5) {
                EXPECT_EQ(f.length, 1u);
            }
        }
        // A loose lower bound: the integer division gives 6, the number of full 16384-byte frames,
        // the default largest frame size, that fit in the body.
        EXPECT_GE(dataFrames, 100000 / 16384);
        // The window reopened step by step: the client heard of it.
        EXPECT_GE(w.c.windowUpdates.size(), 5u);
    }
}

TEST(Http2Session, DataStopsAtTheWindowUntilTheApplicationTakesIt) {
    const std::string body = Pattern(200000);
    THttp2Config client;
    client.initialWindowSize = 10000;
    // Made much larger than the stream window and the whole body, so that the stream's 10000 bytes
    // are the limit the server runs into.
    client.connectionWindowSize = 1 << 20;
    H2Wire w(client, {});
    // The recorder must not hand bytes back by itself here, as the test calls Consume to decide
    // when the window reopens.
    w.c.consume = false;
    ServeWith(w, [&](std::int32_t id, H2Message&) {
        ASSERT_TRUE(w.server.SubmitResponse(id, 200, {}, StringBody(body)));
    });
    const std::int32_t id = w.client.SubmitRequest(GetFields);
    w.Pump();
    // The connection window was opened at the start, beyond the 65535 every connection begins with.
    ASSERT_FALSE(w.s.windowUpdates.empty());
    EXPECT_EQ(w.s.windowUpdates.front(), std::make_pair(0, (1 << 20) - 65535));
    // Nothing taken: the server stopped at the stream's window.
    EXPECT_EQ(w.c.streams[id].body.size(), 10000u);
    // The server's view agrees with the client's: the 10000 bytes it was allowed are used up
    // exactly.
    EXPECT_EQ(w.server.RemoteWindowSize(id), 0);
    // Taken piece by piece: the rest follows, the window reopening as it goes.
    for (int round = 0; round < 1000 && !w.c.streams[id].ended; ++round) {
        const std::size_t had = w.c.streams[id].body.size();
        // Each round gives back half of the stream window. With 190000 bytes still to come, 38
        // rounds of 5000 are enough if every round reopens what it took; the limit of 1000 only
        // keeps a fault from looping forever.
        ASSERT_TRUE(w.client.Consume(id, 5000));
        w.Pump();
        // Progress is required in every round, so a window that stays shut fails at once and not
        // only when the rounds run out.
        ASSERT_GT(w.c.streams[id].body.size(), had) << "the window did not reopen";
    }
    EXPECT_TRUE(w.c.streams[id].body == body);
    EXPECT_EQ(w.c.streams[id].closeCode, Http2NoError);
}

TEST(Http2Session, ABodySourceThatDefersIsResumed) {
    for (const NamedSplit& sp : TwoSplits()) {
        SCOPED_TRACE(sp.name);
        H2Wire w({}, {}, sp.split);
        w.writeChunk = sp.writeChunk;
        // The queue and the end flag are held by shared pointers because the lambda is moved into
        // the session with its source. Its copies and the test's still point to the same objects,
        // so later changes here are seen by the next Read.
        auto chunks = std::make_shared<std::vector<std::string>>();
        auto ended = std::make_shared<bool>(false);
        std::int32_t id = 0;
        THttp2BodySource src;
        src.Read = [chunks, ended](char* buf, std::size_t len) {
            // An empty queue has two meanings, told apart by ended: the body is complete, or there
            // is nothing yet and the source defers. Returning the end state too early would close
            // the request before "first " was queued.
            if (chunks->empty())
                return THttp2BodyRead{0, *ended ? THttp2BodyState::h2bEnd : THttp2BodyState::h2bDefer};
            std::string c = chunks->front();
            chunks->erase(chunks->begin());
            // A chunk is copied whole and never split, so it has to fit the buffer the session
            // offers.
            EXPECT_LE(c.size(), len);
            std::copy(c.begin(), c.end(), buf);
            return THttp2BodyRead{c.size(), THttp2BodyState::h2bMore};
        };
        id = w.client.SubmitRequest(Post("/slow"), std::move(src));
        w.Pump();
        // The request head has gone out, but the source deferred on its first Read, so the server
        // holds an open stream without data.
        EXPECT_TRUE(w.s.streams[id].body.empty());
        EXPECT_FALSE(w.s.streams[id].ended);
        chunks->push_back("first ");
        // Adding to the queue tells the session nothing. ResumeBody is what makes it ask the
        // deferred source again.
        ASSERT_TRUE(w.client.ResumeBody(id));
        w.Pump();
        EXPECT_EQ(w.s.streams[id].body, "first ");
        chunks->push_back("second");
        *ended = true;
        // The flag is set before the resume, so after "second" the next Read finds the queue empty
        // and reports the end with 0 bytes.
        ASSERT_TRUE(w.client.ResumeBody(id));
        w.Pump();
        EXPECT_EQ(w.s.streams[id].body, "first second");
        EXPECT_TRUE(w.s.streams[id].ended);
        // No empty DATA frame went out while the source had nothing.
        for (const THttp2FrameInfo& f : w.c.sent)
            if (f.type == Http2FrameData) {
                // An empty DATA frame is allowed only as the carrier of END_STREAM, which is
                // needed when the source reports its end after its last chunk has already gone.
                EXPECT_TRUE(f.length > 0 || (f.flags & Http2FlagEndStream) != 0);
            }
    }
}

TEST(Http2Session, TrailersFollowTheBodiesBothWays) {
    const THttp2Fields requestTrailers = {{"x-request-sum", "abc"}};
    const THttp2Fields responseTrailers = {{"grpc-status", "0"}, {"x-checksum", "1234"}};
    for (const NamedSplit& sp : TwoSplits()) {
        SCOPED_TRACE(sp.name);
        H2Wire w({}, {}, sp.split);
        w.writeChunk = sp.writeChunk;
        ServeWith(w, [&](std::int32_t id, H2Message&) {
            // "trailers" is the value of te that HTTP/2 permits; another test shows "gzip"
            // refused. The block size of 5 makes the 13-byte body take several pulls, so the
            // trailers have to wait for the last of them.
            ASSERT_TRUE(w.server.SubmitResponse(id, 200, {{"te", "trailers"}},
                                                StringBody("response body", 5, nullptr, responseTrailers)));
        });
        const std::int32_t id =
            w.client.SubmitRequest(Post("/t"), StringBody("request body", 4, nullptr, requestTrailers));
        w.Pump();
        const H2Message& req = w.s.streams[id];
        EXPECT_EQ(req.body, "request body");
        ASSERT_EQ(req.trailers.size(), 1u);
        EXPECT_EQ(req.trailers[0].name, "x-request-sum");
        EXPECT_EQ(req.trailers[0].value, "abc");
        const H2Message& resp = w.c.streams[id];
        EXPECT_EQ(FieldValue(resp.head, ":status"), "200");
        EXPECT_EQ(resp.body, "response body");
        ASSERT_EQ(resp.trailers.size(), 2u);
        EXPECT_EQ(resp.trailers[0].name, "grpc-status");
        EXPECT_EQ(resp.trailers[1].value, "1234");
        EXPECT_TRUE(resp.ended);
        EXPECT_EQ(resp.closeCode, Http2NoError);
        // The trailers' HEADERS, not the last DATA, ended the stream.
        const THttp2FrameInfo& last = w.c.received.back();
        EXPECT_EQ(Http2FrameTypeName(last.type), "HEADERS");
        // END_STREAM on the HEADERS frame means the DATA before it left the stream open, which is
        // what lets trailers follow.
        EXPECT_EQ(Http2FlagsText(last.type, last.flags), "END_STREAM|END_HEADERS");
    }
}

TEST(Http2Session, InformationalHeadsComeBeforeTheFinalOne) {
    for (const NamedSplit& sp : TwoSplits()) {
        SCOPED_TRACE(sp.name);
        H2Wire w({}, {}, sp.split);
        w.writeChunk = sp.writeChunk;
        ServeWith(w, [&](std::int32_t id, H2Message&) {
            // A 1xx status does not use up the response: the same stream accepts a second
            // SubmitResponse with the final head. The order of the two calls is the order on the
            // wire.
            ASSERT_TRUE(w.server.SubmitResponse(id, 103, {{"link", "</style.css>; rel=preload"}}));
            ASSERT_TRUE(
                w.server.SubmitResponse(id, 404, {{"content-type", "text/plain"}}, StringBody("gone")));
        });
        const std::int32_t id = w.client.SubmitRequest(GetFields);
        w.Pump();
        const H2Message& resp = w.c.streams[id];
        // The 103 head is kept apart from the final one, so it neither replaces the 404 fields nor
        // mixes with them.
        ASSERT_EQ(resp.informational.size(), 1u);
        EXPECT_EQ(FieldValue(resp.informational[0], ":status"), "103");
        EXPECT_EQ(FieldValue(resp.informational[0], "link"), "</style.css>; rel=preload");
        EXPECT_EQ(FieldValue(resp.head, ":status"), "404");
        EXPECT_EQ(resp.body, "gone");
        EXPECT_STREQ(HttpReasonPhrase(std::stoi(FieldValue(resp.head, ":status"))), "Not Found");
    }
}

// Resets one of two streams, from the server or from the client, and checks that both ends report
// the same code while the other stream finishes normally.
TEST(Http2Session, RstStreamCarriesItsCodeEitherWay) {
    struct Case {
        const char* name;
        bool serverResets;
        std::uint32_t code;
    };
    for (const Case& c :
         {Case{"server refuses", true, Http2RefusedStream}, Case{"client cancels", false, Http2Cancel}}) {
        for (const NamedSplit& sp : TwoSplits()) {
            SCOPED_TRACE(std::string(c.name) + ", " + sp.name);
            H2Wire w({}, {}, sp.split);
            w.writeChunk = sp.writeChunk;
            // The second request's answer waits for a body that never comes, so the stream is open to reset.
            ServeWith(w, [&](std::int32_t id, H2Message&) {
                THttp2BodySource never;
                // Defers on every call and is never resumed, so the response head goes out but the
                // body cannot end.
                never.Read = [](char*, std::size_t) { return THttp2BodyRead{0, THttp2BodyState::h2bDefer}; };
                if (id == 1) {
                    ASSERT_TRUE(w.server.SubmitResponse(id, 200, {}, StringBody("fine")));
                } else if (c.serverResets) {
                    ASSERT_TRUE(w.server.SubmitRstStream(id, c.code));
                } else {
                    ASSERT_TRUE(w.server.SubmitResponse(id, 200, {}, std::move(never)));
                }
            });
            // Client streams take odd numbers, so the two requests are 1 and 3. Both are submitted
            // before Pump and share the connection while stream 3 is reset.
            ASSERT_EQ(w.client.SubmitRequest(GetFields), 1);
            ASSERT_EQ(w.client.SubmitRequest(GetFields), 3);
            w.Pump();
            if (!c.serverResets) {
                // Confirms that stream 3 is still open, since otherwise the reset below would test
                // nothing.
                EXPECT_FALSE(w.c.streams[3].closed);
                ASSERT_TRUE(w.client.SubmitRstStream(3, c.code));
                w.Pump();
            }
            H2Recorder& resetter = c.serverResets ? w.s : w.c;
            H2Recorder& resetee = c.serverResets ? w.c : w.s;
            // A received RST_STREAM is expected only at the side that did not send it, so rstCode
            // is checked there alone. The close code must match at both ends.
            EXPECT_EQ(resetee.streams[3].rstCode, c.code);
            EXPECT_EQ(resetee.streams[3].closeCode, c.code);
            EXPECT_EQ(resetter.streams[3].closeCode, c.code);
            EXPECT_EQ(w.c.streams[1].body, "fine");
            EXPECT_EQ(w.c.streams[1].closeCode, Http2NoError);
            EXPECT_EQ(w.client.OpenStreams(), 0u);
            EXPECT_EQ(w.server.OpenStreams(), 0u);
            EXPECT_FALSE(w.client.Failed());
            EXPECT_FALSE(w.server.Failed());
        }
    }
}

TEST(Http2Session, GoawayTellsTheLastStreamAndTheCode) {
    for (const NamedSplit& sp : TwoSplits()) {
        SCOPED_TRACE(sp.name);
        H2Wire w({}, {}, sp.split);
        w.writeChunk = sp.writeChunk;
        ServeWith(w, [&](std::int32_t id, H2Message&) {
            // Streams 3 and 5 get no answer, so they are still open when the GOAWAY goes out.
            if (id == 1) {
                ASSERT_TRUE(w.server.SubmitResponse(id, 200, {}, StringBody("one")));
            }
        });
        ASSERT_EQ(w.client.SubmitRequest(GetFields), 1);
        ASSERT_EQ(w.client.SubmitRequest(GetFields), 3);
        ASSERT_EQ(w.client.SubmitRequest(GetFields), 5);
        w.Pump();
        // The last argument names stream 1 as the last one processed, which puts 3 and 5 beyond it
        // although the server has received both requests.
        ASSERT_TRUE(w.server.SubmitGoaway(Http2EnhanceYourCalm, "too many for today", 1));
        w.Pump();
        EXPECT_EQ(w.c.goaways, 1);
        EXPECT_EQ(w.c.goawayLast, 1);
        EXPECT_EQ(w.c.goawayCode, Http2EnhanceYourCalm);
        EXPECT_EQ(w.c.goawayDebug, "too many for today");
        EXPECT_EQ(w.c.streams[1].body, "one");
        EXPECT_EQ(w.c.streams[1].closeCode, Http2NoError);
        // Streams past the last one were not processed: they may be sent again elsewhere.
        EXPECT_EQ(w.c.streams[3].closeCode, Http2RefusedStream);
        EXPECT_EQ(w.c.streams[5].closeCode, Http2RefusedStream);
        EXPECT_EQ(w.client.OpenStreams(), 0u);
        EXPECT_EQ(w.server.OpenStreams(), 0u);
        // The server's own GOAWAY is no failure of its session.
        EXPECT_FALSE(w.server.Failed()) << w.server.ErrorText();
        EXPECT_EQ(w.server.GoawayCode(), Http2EnhanceYourCalm);
        // A request after the GOAWAY never goes out: it closes as refused, once.
        const std::int32_t late = w.client.SubmitRequest(GetFields);
        // Submitting still returns a stream number after the GOAWAY. The refusal comes later
        // through the close code, so a caller cannot rely on the return value to learn of it.
        ASSERT_GT(late, 0) << w.client.SubmitError();
        w.Pump();
        EXPECT_EQ(w.c.streams[late].closeCode, Http2RefusedStream);
        // Covers the answered stream, the two cut off by the GOAWAY and the late one. A count of 2
        // would make a caller repeat the same request twice.
        for (const auto& [id, m] : w.c.streams)
            EXPECT_EQ(m.closes, 1) << "stream " << id;
        EXPECT_EQ(w.client.OpenStreams(), 0u);
        // With the GOAWAY exchanged and no stream open, neither side has work left, and the client
        // no longer asks for input.
        EXPECT_TRUE(w.client.Finished());
        EXPECT_TRUE(w.server.Finished());
        EXPECT_FALSE(w.client.WantRead());
    }
}

TEST(Http2Session, PingIsAnswered) {
    for (const NamedSplit& sp : TwoSplits()) {
        SCOPED_TRACE(sp.name);
        H2Wire w({}, {}, sp.split);
        w.writeChunk = sp.writeChunk;
        // A PING payload is always 8 bytes, so the array has no terminating zero.
        const std::uint8_t opaque[8] = {'l', 'i', 'n', 'k', 'p', 'r', 'o', 'b'};
        ASSERT_TRUE(w.client.SubmitPing(opaque));
        w.Pump();
        ASSERT_EQ(w.s.pings.size(), 1u);
        // The second member tells a PING from its answer: false for the one the server received,
        // true for the one that came back with the same payload.
        EXPECT_EQ(w.s.pings[0], std::make_pair(std::string("linkprob"), false));
        ASSERT_EQ(w.c.pings.size(), 1u);
        EXPECT_EQ(w.c.pings[0], std::make_pair(std::string("linkprob"), true));
    }
}

TEST(Http2Session, AResponseHeaderListPastTheBoundResetsItsStream) {
    // :status 200 counts 7 + 3 + 32; "x-fill" 6 + n + 32.
    constexpr std::uint32_t Bound = 1000;
    struct Case {
        std::size_t listSize;
        bool passes;
    };
    // Sizes 999, 1000 and 1001 show that the bound itself is still allowed and that one byte more
    // is not.
    for (const Case& c : {Case{Bound - 1, true}, Case{Bound, true}, Case{Bound + 1, false}}) {
        for (const NamedSplit& sp : TwoSplits()) {
            SCOPED_TRACE("list of " + std::to_string(c.listSize) + ", " + sp.name);
            THttp2Config client;
            client.maxHeaderListSize = Bound;
            H2Wire w(client, {}, sp.split);
            w.writeChunk = sp.writeChunk;
            // 42 is the size counted for :status 200, and 38 is the name x-fill plus its overhead
            // of 32. For a list of 1000 the value is 920 bytes long: 42 + 6 + 920 + 32 = 1000.
            const std::string fill(c.listSize - 42 - 38, 'f');
            ServeWith(w, [&](std::int32_t id, H2Message&) {
                // Only the first stream's head is sized to the case; the others are small.
                const THttp2Fields fields = {{"x-fill", id == 1 ? fill : "small"}};
                // Each response has a body, including the one whose head is too large, so the
                // client has to deal with data for a stream it is resetting.
                ASSERT_TRUE(w.server.SubmitResponse(id, 200, fields, StringBody(Pattern(30000))));
            });
            const std::int32_t id = w.client.SubmitRequest(GetFields);
            ASSERT_EQ(w.client.SubmitRequest(GetFields), 3); // a neighbour, untouched either way
            w.Pump();
            EXPECT_EQ(w.s.Setting(Http2SettingMaxHeaderListSize), Bound);
            const H2Message& resp = w.c.streams[id];
            if (c.passes) {
                EXPECT_EQ(resp.tooLargeSize, 0u);
                EXPECT_EQ(FieldValue(resp.head, "x-fill"), fill);
                EXPECT_EQ(resp.body.size(), 30000u);
                EXPECT_EQ(resp.closeCode, Http2NoError);
            } else {
                // The recorded size is that of the whole list, 1001 here, and not the point where
                // the bound was passed.
                EXPECT_EQ(resp.tooLargeSize, c.listSize);
                // Neither a partial head nor any body is handed on for the refused stream.
                EXPECT_TRUE(resp.head.empty());
                EXPECT_TRUE(resp.body.empty());
                EXPECT_EQ(resp.closeCode, Http2ProtocolError);
                EXPECT_EQ(w.s.streams[id].rstCode, Http2ProtocolError);
            }
            EXPECT_EQ(w.c.streams[3].body.size(), 30000u);
            EXPECT_EQ(w.c.streams[3].closeCode, Http2NoError);
            // Only the stream is at fault. The connection stays usable, as stream 3 and the later
            // request show.
            EXPECT_FALSE(w.client.Failed()) << w.client.ErrorText();
            EXPECT_EQ(w.client.OpenStreams(), 0u);
            // The dropped body's share of the connection window came back: a later request still flows.
            const std::int32_t again = w.client.SubmitRequest(GetFields);
            w.Pump();
            EXPECT_EQ(w.c.streams[again].body.size(), 30000u);
        }
    }
}

TEST(Http2Session, ARequestHeaderListPastTheServersBoundResetsItsStream) {
    for (const NamedSplit& sp : TwoSplits()) {
        SCOPED_TRACE(sp.name);
        THttp2Config server;
        server.maxHeaderListSize = 200;
        H2Wire w({}, server, sp.split);
        w.writeChunk = sp.writeChunk;
        bool answered = false;
        ServeWith(w, [&](std::int32_t, H2Message&) { answered = true; });
        THttp2Fields big = GetFields;
        // The cookie value alone is 300 bytes long, so the list passes the server's bound of 200
        // whatever the other fields add.
        big.push_back({"cookie", std::string(300, 'c'), true});
        const std::int32_t id = w.client.SubmitRequest(big);
        w.Pump();
        // The completion handler must not run for a request whose head was refused.
        EXPECT_FALSE(answered);
        EXPECT_GT(w.s.streams[id].tooLargeSize, 200u);
        EXPECT_EQ(w.c.streams[id].rstCode, Http2ProtocolError);
        EXPECT_EQ(w.server.OpenStreams(), 0u);
    }
}

TEST(Http2Session, ManyStreamsAtOnceEachGetTheirOwnAnswer) {
    constexpr int Count = 300;
    for (const NamedSplit& sp : TwoSplits()) {
        SCOPED_TRACE(sp.name);
        H2Wire w({}, {}, sp.split);
        w.writeChunk = sp.writeChunk;
        ServeWith(w, [&](std::int32_t id, H2Message& m) {
            const std::string path = FieldValue(m.head, ":path");
            // The body begins with the path, which is different for each request. The pattern
            // length alone would not do: streams 1 and 501 both get Pattern(1).
            ASSERT_TRUE(
                w.server.SubmitResponse(id, 200, {{"x-path", path}}, StringBody(path + Pattern(id % 500))));
        });
        std::map<std::int32_t, std::string> paths;
        for (int i = 0; i < Count; ++i) {
            THttp2Fields f = GetFields;
            // Element 3 of GetFields is :path, and f is a copy, so the shared list stays as it
            // was.
            f[3].value = "/item/" + std::to_string(i);
            const std::int32_t id = w.client.SubmitRequest(f);
            // All 300 requests get their stream number before Pump has moved any bytes, so
            // submitting does not wait for the server's limit to be known.
            ASSERT_GT(id, 0);
            paths[id] = f[3].value;
        }
        w.Pump();
        // More requests than the server lets run at once: the rest waited their turn.
        EXPECT_EQ(w.c.Setting(Http2SettingMaxConcurrentStreams), 100);
        // The map ties each stream number to the path sent on it, so an answer delivered to the
        // wrong stream shows up in both x-path and the body.
        for (const auto& [id, path] : paths) {
            const H2Message& m = w.c.streams[id];
            EXPECT_EQ(FieldValue(m.head, "x-path"), path);
            EXPECT_TRUE(m.body == path + Pattern(id % 500)) << path;
            EXPECT_EQ(m.closeCode, Http2NoError) << path;
        }
        EXPECT_EQ(w.client.OpenStreams(), 0u);
        EXPECT_EQ(w.server.OpenStreams(), 0u);
    }
}

// Submissions that break a rule must fail where they are made, with a negative number or false and
// a reason in SubmitError. The sessions are not connected, so nothing here depends on a peer.
TEST(Http2Session, BadSubmissionsAreRefusedWithAReason) {
    THttp2Session client(THttp2Role::h2Client);
    THttp2Session server(THttp2Role::h2Server);
    struct Case {
        THttp2Fields fields;
        const char* why;
    };
    const Case cases[] = {
        {{{":method", "GET"}, {"Accept", "*/*"}}, "header field name \"Accept\" is not lower-case"},
        {{{":method", "GET"}, {"accept", "*/*"}, {":path", "/"}},
         "pseudo-header field \":path\" after a regular field"},
        {{{":method", "GET"}, {"connection", "close"}}, "connection-specific field \"connection\""},
        {{{":method", "GET"}, {"te", "gzip"}}, "connection-specific field \"te\""},
        {{{"accept", "*/*"}}, "a request begins with its pseudo-header fields"},
        {{{":method", "GET"}, {"", "x"}}, "a header field without a name"},
    };
    for (const Case& c : cases) {
        EXPECT_LT(client.SubmitRequest(c.fields), 0) << c.why;
        // Only part of the message is compared, so the text around the reason may change without
        // breaking the test.
        EXPECT_NE(client.SubmitError().find(c.why), std::string::npos) << client.SubmitError();
    }
    EXPECT_LT(server.SubmitRequest(GetFields), 0);
    EXPECT_EQ(server.SubmitError(), "a server session sends no requests");
    EXPECT_FALSE(client.SubmitResponse(1, 200, {}));
    EXPECT_EQ(client.SubmitError(), "a client session sends no responses");
    // This server has received no request, so stream 1 does not exist for it and there is nothing
    // to answer.
    EXPECT_FALSE(server.SubmitResponse(1, 200, {}));
    EXPECT_EQ(server.SubmitError(), "stream 1 is not open");
    // Stream 1 is still not open, yet the error names the status, so the check for 101 comes
    // before the check of the stream.
    EXPECT_FALSE(server.SubmitResponse(1, 101, {}));
    EXPECT_EQ(server.SubmitError(), "status 101 cannot be sent over HTTP/2");
    // A refused submission leaves the session itself usable.
    EXPECT_FALSE(client.Failed());
}

TEST(Http2Names, CodesFramesSettingsAndPhrases) {
    const char* names[] = {"NO_ERROR",
                           "PROTOCOL_ERROR",
                           "INTERNAL_ERROR",
                           "FLOW_CONTROL_ERROR",
                           "SETTINGS_TIMEOUT",
                           "STREAM_CLOSED",
                           "FRAME_SIZE_ERROR",
                           "REFUSED_STREAM",
                           "CANCEL",
                           "COMPRESSION_ERROR",
                           "CONNECT_ERROR",
                           "ENHANCE_YOUR_CALM",
                           "INADEQUATE_SECURITY",
                           "HTTP_1_1_REQUIRED"};
    // The array is indexed by the error code, so its entries have to stay in numeric order from 0
    // to 13.
    for (std::uint32_t code = 0; code < 14; ++code)
        EXPECT_EQ(Http2ErrorName(code), names[code]);
    // The first value past the table. Http2ErrorName gives a bare "UNKNOWN", and Http2ErrorText
    // adds the number, so an unknown code can still be identified.
    EXPECT_EQ(Http2ErrorName(0xe), "UNKNOWN");
    EXPECT_EQ(Http2ErrorText(Http2InternalError), "INTERNAL_ERROR (0x2)");
    EXPECT_EQ(Http2ErrorText(Http2Http11Required), "HTTP_1_1_REQUIRED (0xd)");
    EXPECT_EQ(Http2ErrorText(0x1f), "UNKNOWN (0x1f)");
    EXPECT_EQ(Http2FrameTypeName(Http2FrameContinuation), "CONTINUATION");
    EXPECT_EQ(Http2FrameTypeName(0x10), "PRIORITY_UPDATE");
    EXPECT_EQ(Http2FrameTypeName(0xfe), "UNKNOWN (0xfe)");
    EXPECT_EQ(Http2SettingName(Http2SettingMaxHeaderListSize), "MAX_HEADER_LIST_SIZE");
    EXPECT_EQ(Http2SettingName(0x7), "UNKNOWN (0x7)");
    // 0x25 is 0x20 + 0x4 + 0x1. The names are listed from the lowest bit up, joined by a bar.
    EXPECT_EQ(Http2FlagsText(Http2FrameHeaders, 0x25), "END_STREAM|END_HEADERS|PRIORITY");
    // The same bit has different names on different frames: 0x1 is ACK on a PING but END_STREAM on
    // HEADERS, so the text needs the frame type as well.
    EXPECT_EQ(Http2FlagsText(Http2FramePing, 0x1), "ACK");
    EXPECT_EQ(Http2FlagsText(Http2FrameData, 0x9), "END_STREAM|PADDED");
    // Bit 0x4 has a name on HEADERS but none on DATA, so it is shown as a number and not left out.
    EXPECT_EQ(Http2FlagsText(Http2FrameData, 0x4), "0x4");
    EXPECT_EQ(Http2FlagsText(Http2FrameGoaway, 0), "");
    EXPECT_STREQ(HttpReasonPhrase(200), "OK");
    EXPECT_STREQ(HttpReasonPhrase(404), "Not Found");
    EXPECT_STREQ(HttpReasonPhrase(103), "Early Hints");
    EXPECT_STREQ(HttpReasonPhrase(431), "Request Header Fields Too Large");
    // A status without a phrase still gives a usable string, so callers need no null check for it.
    EXPECT_STREQ(HttpReasonPhrase(599), "Unknown");
}
