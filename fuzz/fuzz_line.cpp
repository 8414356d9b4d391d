// The line layer, fed by a loopback peer. Input: a flags byte, a byte choosing the LineEnd and
// the read size, the LineEnd bytes, then the stream cut into pieces (see CutPieces); each
// piece arrives as a reception of its own. The peer then closes its side.
//   flags: 1 LineEdit, 2 LineEcho, 4|8 LineLimit (none, 16, 64, 65536), 16 keep the bytes of
//   an over-long line, 32|64 switch LineMode after every 1..3 deliveries (0: never),
//   128 read in pieces of the read size instead of whole lines.
#include "fuzz/FuzzLoopback.h"

namespace {

using namespace lp;

struct TDelivery {
    std::string bytes;
    bool line; // read in line mode
};

} // namespace

LP_FUZZ_TARGET(line) {
    if (size < 3) return 0;
    const std::uint8_t flags = data[0];
    const std::uint8_t sel = data[1];
    data += 2;
    size -= 2;
    const bool edit = flags & 1, echo = flags & 2, keepLong = flags & 16, small = flags & 128;
    static const int kLimits[] = {0, 16, 64, 65536};
    const int limit = kLimits[(flags >> 2) & 3];
    const int toggleEvery = (flags >> 5) & 3;
    const int readSize = 1 + (sel >> 3);
    std::string lineEnd = "\r\n";
    if (const std::size_t l = sel % 5; l > 0) {
        if (size < l) return 0;
        lineEnd.assign(reinterpret_cast<const char*>(data), l);
        data += l;
        size -= l;
    }
    const fuzz::TCutStream cut = fuzz::CutStream(data, size);
    const std::vector<std::string>& pieces = cut.pieces;
    const std::string& stream = cut.whole;

    std::vector<TDelivery> got;
    std::string current; // a line being read in pieces
    int deliveries = 0;
    bool closed = false, cleared = false, connected = false;
    TWSocket s;
    auto delivered = [&](std::string bytes, bool line) {
        got.push_back({std::move(bytes), line});
        if (toggleEvery && ++deliveries % toggleEvery == 0) s.SetLineMode(!s.LineMode());
    };
    s.OnSessionConnected = [&](TObject*, std::uint16_t e) { connected = e == 0; };
    s.OnSessionClosed = [&](TObject*, std::uint16_t) { closed = true; };
    s.OnLineLimitExceeded = [&](TObject*, int, bool& clear) {
        clear = !keepLong;
        cleared = cleared || clear;
    };
    s.OnDataAvailable = [&](TObject*, std::uint16_t) {
        char buf[64];
        if (s.LineMode()) {
            if (small) {
                const int n = s.Receive(buf, readSize);
                if (n <= 0) return;
                current.append(buf, static_cast<std::size_t>(n));
            } else {
                const std::string l = s.ReceiveStr();
                if (l.empty()) return;
                current += l;
            }
            if (s.GetRcvdCount() > 0) return; // more of this line to come
            delivered(std::move(current), true);
            current.clear();
        } else {
            const int n = s.Receive(buf, small ? readSize : static_cast<int>(sizeof buf));
            if (n > 0) delivered(std::string(buf, static_cast<std::size_t>(n)), false);
        }
    };
    s.SetLineMode(true);
    s.SetLineEnd(lineEnd);
    s.SetLineEdit(edit);
    s.SetLineEcho(echo);
    s.SetLineLimit(limit);
    s.SetAddr("127.0.0.1");
    s.SetPort(fuzz::Peer().Port());
    s.Connect();
    LP_FUZZ_CHECK(fuzz::Peer().Accept() && test::PumpUntil([&] { return connected; }));

    std::string echoed;
    for (const auto& p : pieces) {
        fuzz::Peer().Send(p);
        LP_FUZZ_CHECK(fuzz::Settle(s));
        echoed += fuzz::DrainPeer();
    }
    fuzz::Peer().ShutdownSend();
    LP_FUZZ_CHECK(test::PumpUntil([&] { return closed; }));
    echoed += fuzz::DrainPeer();
    fuzz::Peer().CloseConn();
    LP_FUZZ_CHECK(current.empty());

    // A line read in line mode ends at the first LineEnd in it; only a last line at close may
    // lack one.
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!got[i].line) continue;
        const std::size_t at = got[i].bytes.find(lineEnd);
        const bool last = i + 1 == got.size();
        LP_FUZZ_CHECK(at == got[i].bytes.size() - lineEnd.size() || (last && at == std::string::npos));
    }
    // Echo is line mode's: every byte received while it was on goes back as it came.
    if (echo && !edit && !toggleEvery) LP_FUZZ_CHECK(echoed == stream);
    if (edit || cleared) return 0;
    // Nothing lost, nothing twice, nothing out of order.
    std::string all;
    for (const auto& d : got)
        all += d.bytes;
    LP_FUZZ_CHECK(all == stream);
    return 0;
}
