// The SOCKS layer's handling of the proxy's replies, against a loopback peer playing the
// proxy. Input: a flags byte, then the proxy's byte stream cut into pieces (see CutPieces);
// each piece is sent once the client has taken in the previous one. The peer then closes.
//   flags: &3 selects SOCKS 5, 4, 4A, 5; 4 user name and password; 8 read in 1-byte pieces.
#include "fuzz/FuzzLoopback.h"

LP_FUZZ_TARGET(socks) {
    using namespace lp;
    std::uint8_t flags = 0;
    if (!fuzz::TakeFlags(data, size, flags)) return 0;
    static const char* const kLevels[] = {"5", "4", "4A"};
    const fuzz::TCutStream cut = fuzz::CutStream(data, size);
    const std::vector<std::string>& pieces = cut.pieces;
    const std::string& stream = cut.whole;

    int connectedEvents = 0, socksErrors = 0;
    std::uint16_t connectError = 0xFFFF;
    bool closed = false;
    std::string received, receivedBeforeConnected;
    std::size_t sentBeforeConnected = 0, sent = 0;
    TWSocket s;
    s.OnSessionConnected = [&](TObject*, std::uint16_t e) {
        ++connectedEvents;
        connectError = e;
        sentBeforeConnected = sent;
    };
    s.OnSocksError = [&](TObject*, int e, const std::string&) {
        ++socksErrors;
        LP_FUZZ_CHECK(e >= socksProtocolError && e <= socksHostResolutionFailed);
    };
    s.OnSessionClosed = [&](TObject*, std::uint16_t) { closed = true; };
    s.OnDataAvailable = [&](TObject*, std::uint16_t) {
        char buf[256];
        const int n = s.Receive(buf, flags & 8 ? 1 : static_cast<int>(sizeof buf));
        if (n <= 0) return;
        (connectedEvents ? received : receivedBeforeConnected).append(buf, static_cast<std::size_t>(n));
    };
    s.SetSocksServer("127.0.0.1");
    s.SetSocksPort(fuzz::Peer().Port());
    s.SetSocksLevel(kLevels[(flags & 3) % 3]);
    if (flags & 4) {
        s.SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
        s.SetSocksUsercode("user");
        s.SetSocksPassword("secret");
    }
    s.SetAddr((flags & 3) == 1 ? "10.1.2.3" : "target.example");
    s.SetPort("8080");
    s.Connect();
    LP_FUZZ_CHECK(fuzz::Peer().Accept());
    // The greeting (or the SOCKS 4 request) is on its way before the proxy answers.
    LP_FUZZ_CHECK(test::PumpUntil([&] {
        pollfd p{fuzz::Peer().Fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }));

    for (const auto& p : pieces) {
        fuzz::DrainPeer();
        if (s.State() == TSocketState::wsClosed) break;
        fuzz::Peer().Send(p);
        sent += p.size();
        LP_FUZZ_CHECK(fuzz::Settle(s));
    }
    fuzz::Peer().ShutdownSend();
    LP_FUZZ_CHECK(test::PumpUntil([&] { return closed; }));
    fuzz::Peer().CloseConn();

    // One outcome, reported once; the proxy's own bytes never reach the application.
    LP_FUZZ_CHECK(connectedEvents == 1);
    LP_FUZZ_CHECK(receivedBeforeConnected.empty());
    LP_FUZZ_CHECK(socksErrors <= 1);
    if (connectError != 0) {
        LP_FUZZ_CHECK(received.empty());
        return 0;
    }
    LP_FUZZ_CHECK(socksErrors == 0);
    // After the final reply everything is application data: what came with the reply's own
    // reception (its tail) and all later pieces, in order.
    LP_FUZZ_CHECK(received.size() <= stream.size());
    LP_FUZZ_CHECK(stream.compare(stream.size() - received.size(), received.size(), received) == 0);
    LP_FUZZ_CHECK(received.size() >= stream.size() - sentBeforeConnected);
    return 0;
}
