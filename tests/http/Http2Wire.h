// What the HTTP/2 session tests share: a recorder of one session's events, a body source that
// hands out a string block by block, an in-memory wire between a client and a server session
// that delivers each direction's bytes in pieces of a chosen size, and raw frames.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/Http2Session.h"

namespace lp::test {

struct H2Message {
    THttp2Fields head; // the final head (request or response)
    std::vector<THttp2Fields> informational;
    THttp2Fields trailers;
    std::string body;
    std::size_t dataEvents = 0;
    bool ended = false;            // END_STREAM came
    bool closed = false;           // OnStreamClose came
    int closes = 0;                // how many times
    std::uint32_t closeCode = ~0u; // with this code
    std::int64_t rstCode = -1;     // the peer's RST_STREAM code
    std::size_t tooLargeSize = 0;  // OnHeaderListTooLarge's size, 0 if none
};

inline std::string FieldValue(const THttp2Fields& fields, const std::string& name) {
    for (const THttp2Field& f : fields)
        if (f.name == name) return f.value;
    return "<none>";
}

// Records what one session tells; consumes data as it arrives unless told not to.
struct H2Recorder {
    std::map<std::int32_t, H2Message> streams;
    std::map<std::int32_t, THttp2Fields> block; // the block being received, per stream
    std::vector<THttp2FrameInfo> received, sent;
    std::vector<std::vector<THttp2Setting>> settings;
    std::vector<std::pair<std::int32_t, std::int32_t>> windowUpdates;
    std::vector<std::pair<std::string, bool>> pings; // opaque data, ack
    int goaways = 0;
    std::int32_t goawayLast = -1;
    std::uint32_t goawayCode = ~0u;
    std::string goawayDebug;
    bool consume = true;
    // Called when a stream's peer side ended (server: the request is whole).
    std::function<void(std::int32_t stream, H2Message& m)> onComplete;
    // Called for each piece of data (after it is recorded).
    std::function<void(std::int32_t stream, std::size_t n)> onData;

    void Attach(THttp2Session& s) {
        s.OnHeaderField = [this](std::int32_t id, std::string_view n, std::string_view v) {
            block[id].push_back({std::string(n), std::string(v)});
        };
        s.OnHeaderListTooLarge = [this](std::int32_t id, std::size_t size, std::size_t) {
            streams[id].tooLargeSize = size;
        };
        s.OnHeadersComplete = [this](std::int32_t id, THttp2HeadersCategory cat) {
            H2Message& m = streams[id];
            THttp2Fields f = std::move(block[id]);
            block.erase(id);
            if (cat == THttp2HeadersCategory::h2hcInformational)
                m.informational.push_back(std::move(f));
            else if (cat == THttp2HeadersCategory::h2hcTrailers)
                m.trailers = std::move(f);
            else
                m.head = std::move(f);
        };
        s.OnData = [this, &s](std::int32_t id, std::string_view d) {
            streams[id].body.append(d);
            ++streams[id].dataEvents;
            if (consume) s.Consume(id, d.size());
            if (onData) onData(id, d.size());
        };
        s.OnEndStream = [this](std::int32_t id) {
            H2Message& m = streams[id];
            m.ended = true;
            if (onComplete) onComplete(id, m);
        };
        s.OnStreamClose = [this](std::int32_t id, std::uint32_t code) {
            streams[id].closed = true;
            ++streams[id].closes;
            streams[id].closeCode = code;
        };
        s.OnRstStream = [this](std::int32_t id, std::uint32_t code) { streams[id].rstCode = code; };
        s.OnGoaway = [this](std::int32_t last, std::uint32_t code, std::string_view debug) {
            ++goaways;
            goawayLast = last;
            goawayCode = code;
            goawayDebug = std::string(debug);
        };
        s.OnSettings = [this](const std::vector<THttp2Setting>& v) { settings.push_back(v); };
        s.OnPing = [this](const std::uint8_t* p, bool ack) {
            pings.emplace_back(std::string(reinterpret_cast<const char*>(p), 8), ack);
        };
        s.OnWindowUpdate = [this](std::int32_t id, std::int32_t inc) { windowUpdates.emplace_back(id, inc); };
        s.OnFrameReceived = [this](const THttp2FrameInfo& f) { received.push_back(f); };
        s.OnFrameSent = [this](const THttp2FrameInfo& f) { sent.push_back(f); };
    }

    // The value the first SETTINGS frame gave a setting, or -1.
    std::int64_t Setting(std::uint16_t id) const {
        if (settings.empty()) return -1;
        for (const THttp2Setting& s : settings.front())
            if (s.id == id) return s.value;
        return -1;
    }
};

// How the source was pulled.
struct H2Pulls {
    std::vector<std::size_t> asked; // len of each Read call
    std::size_t largestBlock = 0;   // the most bytes one Read gave
};

// Hands out text one block (at most `block` bytes) at a time; trailers after it when given.
inline THttp2BodySource StringBody(std::string text, std::size_t block = 4096,
                                   const std::shared_ptr<H2Pulls>& pulls = nullptr,
                                   const THttp2Fields& trailers = {}) {
    auto data = std::make_shared<std::string>(std::move(text));
    auto off = std::make_shared<std::size_t>(0);
    THttp2BodySource src;
    src.Read = [data, off, block, pulls](char* buf, std::size_t len) {
        const std::size_t n = std::min({len, block, data->size() - *off});
        std::copy_n(data->data() + *off, n, buf);
        *off += n;
        if (pulls) {
            pulls->asked.push_back(len);
            pulls->largestBlock = std::max(pulls->largestBlock, n);
        }
        return THttp2BodyRead{n, *off == data->size() ? THttp2BodyState::h2bEnd : THttp2BodyState::h2bMore};
    };
    if (!trailers.empty()) src.Trailers = [trailers] { return trailers; };
    return src;
}

// The size of the next piece handed to the receiver: offset is how many bytes of this direction
// were delivered before, available how many wait now.
using H2Split = std::function<std::size_t(std::size_t offset, std::size_t available)>;

inline H2Split WholeSplit() {
    return [](std::size_t, std::size_t a) { return a; };
}
inline H2Split ByteSplit() {
    return [](std::size_t, std::size_t) { return std::size_t{1}; };
}
// Everything before byte k in one piece (or as it comes), then the rest as it comes.
inline H2Split SplitAt(std::size_t k) {
    return [k](std::size_t off, std::size_t a) { return off < k ? std::min(k - off, a) : a; };
}

// A client and a server session joined in memory.
struct H2Wire {
    explicit H2Wire(const THttp2Config& clientConfig = {}, const THttp2Config& serverConfig = {},
                    H2Split splitBy = WholeSplit())
        : client(THttp2Role::h2Client, clientConfig), server(THttp2Role::h2Server, serverConfig),
          split(std::move(splitBy)) {
        c.Attach(client);
        s.Attach(server);
    }

    THttp2Session client;
    THttp2Session server;
    H2Recorder c, s;
    H2Split split;
    std::string toServer, toClient; // in flight
    std::size_t toServerPos = 0, toClientPos = 0;
    std::size_t toServerDone = 0, toClientDone = 0; // bytes delivered so far
    std::string clientWrote, serverWrote;           // everything each wrote, when keepAll
    bool keepAll = false;
    std::size_t writeChunk = 0; // 0: all at once

    // Takes what the session has to send: all of it, or writeChunk bytes a round, as a socket
    // that takes little at a time would (the rest of a piece waits while input goes on).
    bool Drain(THttp2Session& from, std::string& into, std::string* all) const {
        bool moved = false;
        std::size_t budget = writeChunk == 0 ? std::numeric_limits<std::size_t>::max() : writeChunk;
        while (budget > 0 && from.WantWrite()) {
            std::string_view v = from.PendingOutput();
            if (v.empty()) break;
            v = v.substr(0, budget);
            into.append(v);
            if (all != nullptr) all->append(v);
            from.Consumed(v.size());
            budget -= v.size();
            moved = true;
        }
        return moved;
    }

    bool Deliver(THttp2Session& to, std::string& buf, std::size_t& pos, std::size_t& done) {
        if (pos == buf.size()) return false;
        const std::size_t avail = buf.size() - pos;
        const std::size_t n = std::clamp<std::size_t>(split(done, avail), 1, avail);
        if (!to.Failed()) {
            const std::size_t used = to.Receive(buf.data() + pos, n);
            if (!to.Failed()) {
                EXPECT_EQ(used, n);
            }
        }
        pos += n;
        done += n;
        if (pos > 65536 && pos * 2 > buf.size()) {
            buf.erase(0, pos);
            pos = 0;
        }
        return true;
    }

    // Moves bytes both ways until neither side has anything to say.
    void Pump() {
        for (int round = 0; round < 50'000'000; ++round) {
            bool moved = Drain(client, toServer, keepAll ? &clientWrote : nullptr);
            moved = Drain(server, toClient, keepAll ? &serverWrote : nullptr) || moved;
            moved = Deliver(server, toServer, toServerPos, toServerDone) || moved;
            moved = Deliver(client, toClient, toClientPos, toClientDone) || moved;
            if (!moved) return;
        }
        ADD_FAILURE() << "the sessions never went quiet";
    }
};

// One raw frame, as a peer that breaks the rules would write it.
inline std::string RawFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                            const std::string& payload) {
    std::string f;
    const auto len = static_cast<std::uint32_t>(payload.size());
    f += static_cast<char>((len >> 16) & 0xff);
    f += static_cast<char>((len >> 8) & 0xff);
    f += static_cast<char>(len & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += static_cast<char>((stream >> 24) & 0x7f);
    f += static_cast<char>((stream >> 16) & 0xff);
    f += static_cast<char>((stream >> 8) & 0xff);
    f += static_cast<char>(stream & 0xff);
    return f + payload;
}

struct H2RawFrame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

// The frames of a byte stream (a client's: the preface is skipped), whole ones only.
inline std::vector<H2RawFrame> ParseFrames(const std::string& bytes) {
    std::vector<H2RawFrame> out;
    std::size_t p = bytes.rfind("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0) == 0 ? 24 : 0;
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    while (p + 9 <= bytes.size()) {
        const std::uint32_t len = (u(p) << 16) | (u(p + 1) << 8) | u(p + 2);
        if (p + 9 + len > bytes.size()) break;
        H2RawFrame f;
        f.type = static_cast<std::uint8_t>(u(p + 3));
        f.flags = static_cast<std::uint8_t>(u(p + 4));
        f.stream = ((u(p + 5) & 0x7f) << 24) | (u(p + 6) << 16) | (u(p + 7) << 8) | u(p + 8);
        f.payload = bytes.substr(p + 9, len);
        out.push_back(std::move(f));
        p += 9 + len;
    }
    return out;
}

} // namespace lp::test
