// The socket core: connecting and closing with their event order, property checks, error
// reporting, stale notifications, the library's start-up and clean-up, and leaks.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "SocketTestPeer.h"
#include "socket/IcsAsyncDnsLookup.h"
#include "support/Exceptions.h"

using namespace lp;
using namespace lp::test;
namespace ws = lp::winsock;

namespace {

// Reaches the core's protected error reporting.
class TProbeSocket : public TWSocket {
public:
    using TWSocket::SocketError;
};

// The message of the ESocketException that f raises.
const auto Thrown = &test::MessageOf<ESocketException>;

// Counts the entries of the directory, including "." and ".." and the descriptor that opendir
// itself uses. The result is therefore too high by a constant and is good only for comparing two
// calls; it is 0 if the directory can't be opened.
std::size_t OpenDescriptors() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// The second field of statm is the resident size in pages, so it is scaled by the page size: with
// 4096-byte pages, 500 pages give 2000 KB. An unreadable file gives 0.
long ResidentKb() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

TEST(TCustomWSocket, ConnectExchangeAndPeerCloseGiveTheEventsInOrder) {
    ScriptedPeer peer;
    Recorder rec;
    TWSocket s;
    rec.Attach(s, true);
    ASSERT_TRUE(ConnectTo(s, peer, rec));
    // Connecting ends at the connected event, so the first datasent needs this extra pumping
    // before the whole list can be compared.
    PumpFor(50);
    // The room to send that follows every connect arrives as OnDataSent with nothing queued.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"state:opened", "state:connecting", "state:connected",
                                                    "connected:0", "datasent:0"}));
    EXPECT_EQ(s.State(), TSocketState::wsConnected);
    EXPECT_EQ(s.GetPeerAddr(), "127.0.0.1");
    EXPECT_EQ(s.GetPeerPort(), peer.Port());

    rec.inSend = true;
    EXPECT_EQ(s.SendStr("ping"), 4);
    rec.inSend = false;
    EXPECT_EQ(peer.Read(4), "ping");
    peer.Send("pong");
    ASSERT_TRUE(PumpUntil([&] { return rec.received == "pong"; }));
    EXPECT_FALSE(rec.dataSentInsideSend);
    EXPECT_GE(rec.dataSent, 1);

    peer.CloseConn();
    ASSERT_TRUE(PumpUntil([&] { return rec.closed > 0; }));
    // The extra 50 ms would show a second OnSessionClosed for the same close.
    PumpFor(50);
    EXPECT_EQ(rec.closed, 1);
    // The peer's close is reported first, then the socket closes its side.
    EXPECT_EQ(std::vector<std::string>(rec.events.end() - 2, rec.events.end()),
              (std::vector<std::string>{"closed:0", "state:closed"}));
    EXPECT_EQ(s.State(), TSocketState::wsClosed);
    EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
}

TEST(TCustomWSocket, OwnCloseReachesThePeerAndFiresOnce) {
    ScriptedPeer peer;
    Recorder rec;
    TWSocket s;
    rec.Attach(s);
    ASSERT_TRUE(ConnectTo(s, peer, rec));
    s.Close();
    // The second Close finds the socket closed and must not fire again. The count is already 1
    // before any pumping, so the event comes inside Close.
    s.Close();
    EXPECT_EQ(rec.closed, 1);
    EXPECT_TRUE(peer.SeesClose());
    PumpFor(50);
    EXPECT_EQ(rec.closed, 1);

    Recorder rec2;
    TWSocket never;
    rec2.Attach(never);
    // Closing a socket that was never opened reports neither a state change nor a close.
    never.Close();
    EXPECT_TRUE(rec2.events.empty());
}

TEST(TCustomWSocket, RefusedPortReportsConnectedWithTheErrorThenCloses) {
    std::string port;
    {
        ScriptedPeer gone; // a port that was free a moment ago and has no listener now
        port = gone.Port();
    }
    Recorder rec;
    TProbeSocket s;
    rec.Attach(s);
    std::string text;
    // This replaces the recorder's handler, so it must add the event text and the count itself for
    // the list below to be complete.
    s.OnSessionConnected = [&](TObject*, std::uint16_t e) {
        rec.events.push_back("connected:" + std::to_string(e));
        ++rec.connected;
        // SocketError raises here because OnError isn't set. Thrown catches it inside the handler,
        // so the exception can't disturb the closing that follows.
        text = Thrown([&] { s.SocketError("Connect", e); });
    };
    s.SetAddr("127.0.0.1");
    s.SetPort(port);
    s.Connect();
    ASSERT_TRUE(PumpUntil([&] { return rec.closed > 0; }));
    // A refused connect still passes through state connected, and only the code 10061 tells it
    // from a success. The socket then closes by itself, with the state change before closed:0, the
    // reverse of the order for a peer's close.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"state:opened", "state:connecting", "state:connected",
                                                    "connected:10061", "state:closed", "closed:0"}));
    EXPECT_EQ(text, "Connection refused (#10061 in Connect)");
}

TEST(TCustomWSocket, ConnectRefusalsCreateNoSocket) {
    TWSocket s;
    // Comparing with the count from before the calls shows that each refusal comes before a system
    // socket is created, or at least leaves none behind.
    const std::size_t open = ws::OpenSocketCount();
    s.SetAddr("127.0.0.1");
    EXPECT_EQ(Thrown([&] { s.Connect(); }), "Connect: No Port Specified");
    s.SetPort("1");
    s.SetAddr("");
    EXPECT_EQ(Thrown([&] { s.Connect(); }), "Connect: No IP Address Specified");
    s.SetAddr("no-such-host.invalid");
    // Only the start of the message is compared, because the rest carries the details of the
    // failed look-up.
    EXPECT_EQ(
        Thrown([&] { s.Connect(); }).rfind("connect: Winsock Resolve Host: Cannot convert host address", 0),
        0u);
    EXPECT_EQ(ws::OpenSocketCount(), open);
    EXPECT_EQ(s.HSocket(), INVALID_SOCKET);

    // After a completed session Addr and Port must be given again.
    ScriptedPeer peer;
    Recorder rec;
    TWSocket c;
    rec.Attach(c);
    ASSERT_TRUE(ConnectTo(c, peer, rec));
    c.Close();
    EXPECT_EQ(c.Port(), peer.Port());                                      // the text stays...
    // Close keeps the text of the port but forgets that it was assigned, so Connect refuses
    // although Port() still returns a number.
    EXPECT_EQ(Thrown([&] { c.Connect(); }), "Connect: No Port Specified"); // ...but is not assigned
}

TEST(TCustomWSocket, PropertySettersCheckStateAndFamily) {
    TWSocket s;
    // The family asked for is remembered apart from the one in use: a literal switches to its own
    // family, and the host name below brings sfAnyIPv6 back.
    s.SetSocketFamily(TSocketFamily::sfAnyIPv6);
    s.SetAddr("192.168.0.1");
    EXPECT_EQ(s.SocketFamily(), TSocketFamily::sfIPv4);
    s.SetAddr("::1");
    EXPECT_EQ(s.SocketFamily(), TSocketFamily::sfIPv6);
    s.SetAddr("localhost");
    EXPECT_EQ(s.SocketFamily(), TSocketFamily::sfAnyIPv6);
    s.SetAddr("  10.1.1.1  ");
    EXPECT_EQ(s.Addr(), "10.1.1.1");
    s.SetLocalAddr("");
    EXPECT_EQ(s.LocalAddr(), "0.0.0.0");
    s.SetLocalAddr6("");
    EXPECT_EQ(s.LocalAddr6(), "::");
    s.SetSendFlags(TSocketSendFlags::wsSendUrgent);
    EXPECT_EQ(s.SendFlags(), TSocketSendFlags::wsSendUrgent);
    s.SetSendFlags(TSocketSendFlags::wsSendNormal);

    ScriptedPeer peer;
    Recorder rec;
    TWSocket c;
    rec.Attach(c);
    ASSERT_TRUE(ConnectTo(c, peer, rec));
    EXPECT_EQ(Thrown([&] { c.SetPort("81"); }), "Cannot change Port if not closed");
    EXPECT_EQ(Thrown([&] { c.SetAddr("10.0.0.2"); }), "Cannot change Addr if not closed");
    EXPECT_EQ(Thrown([&] { c.SetSocketFamily(TSocketFamily::sfAny); }),
              "Cannot change SocketFamily when not closed or in DNS lookup");
    // The refused setters must leave the old values in place, not just raise.
    EXPECT_EQ(c.Port(), peer.Port());
    EXPECT_EQ(c.Addr(), "127.0.0.1");

    // With OnError the refusal calls it instead of raising; the value stays.
    int errors = 0;
    c.OnError = [&](TObject*) { ++errors; };
    c.SetLocalPort("99");
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(c.LocalPort(), "0");
}

TEST(TCustomWSocket, ChangeStateHandlerClosingDuringConnectIsRefused) {
    ScriptedPeer peer;
    TWSocket s;
    // Closing while Connect is still working takes the socket away beneath it. Connect has to
    // notice this after the state change and report 10022 instead of going on with a closed
    // handle.
    s.OnChangeState = [&](TObject*, TSocketState, TSocketState n) {
        if (n == TSocketState::wsOpened) s.Close();
    };
    s.SetAddr("127.0.0.1");
    s.SetPort(peer.Port());
    EXPECT_EQ(Thrown([&] { s.Connect(); }),
              "Invalid argument (#10022 in Connect (Invalid operation in OnChangeState))");
}

TEST(TCustomWSocket, SocketErrorWithResetClosesFirstAndOnErrorSuppressesTheRaise) {
    ScriptedPeer peer;
    Recorder rec;
    TProbeSocket s;
    rec.Attach(s);
    ASSERT_TRUE(ConnectTo(s, peer, rec));
    // Both handlers write to one list, so it shows their order. LastError is read inside OnError,
    // after the close, which proves that closing doesn't wipe the code.
    std::vector<std::string> order;
    s.OnSessionClosed = [&](TObject*, std::uint16_t e) { order.push_back("closed:" + std::to_string(e)); };
    s.OnError = [&](TObject*) { order.push_back("error:" + std::to_string(s.LastError())); };
    // With OnError set, this call returns normally; an exception here would fail the test.
    s.SocketError("Test", ws::WSAECONNRESET);
    EXPECT_EQ(order, (std::vector<std::string>{"closed:10054", "error:10054"}));
    EXPECT_EQ(s.State(), TSocketState::wsClosed);
    EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
}

TEST(TCustomWSocket, StaleNotificationOfAnOldHandleIsIgnored) {
    ScriptedPeer peer;
    Recorder rec;
    TWSocket s;
    rec.Attach(s, true);
    ASSERT_TRUE(ConnectTo(s, peer, rec));
    // The handle must be saved before Close, which resets HSocket to INVALID_SOCKET.
    const SOCKET old = s.HSocket();
    s.Close();
    rec.events.clear();
    ASSERT_TRUE(ConnectTo(s, peer, rec));
    // The test depends on the new handle being different. If the number were reused, the messages
    // posted below would rightly count as the live socket's.
    ASSERT_NE(s.HSocket(), old);
    PumpFor(50);
    rec.events.clear();
    // The message carries the handle in WPARAM and the event in LPARAM, like a real notification
    // still queued from the first session. Without a check of the handle, this FD_CLOSE would
    // close the new connection.
    PostMessageA(s.WindowHandle(), s.MsgAsyncSelect(), static_cast<WPARAM>(old), ws::FD_CLOSE);
    PostMessageA(s.WindowHandle(), s.MsgAsyncSelect(), static_cast<WPARAM>(old), ws::FD_READ);
    PumpFor(100);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(s.State(), TSocketState::wsConnected);
}

TEST(TCustomWSocket, AbortAndCloseDelayed) {
    ScriptedPeer peer;
    Recorder rec;
    TWSocket s;
    rec.Attach(s);
    ASSERT_TRUE(ConnectTo(s, peer, rec));
    s.CloseDelayed();
    // CloseDelayed only asks for the close, which happens once this thread pumps messages. That
    // lets a handler request it without losing the socket beneath itself.
    EXPECT_EQ(s.State(), TSocketState::wsConnected); // not inside the call
    ASSERT_TRUE(PumpUntil([&] { return rec.closed == 1; }));

    ASSERT_TRUE(ConnectTo(s, peer, rec));
    s.Abort();
    // No pumping comes between Abort and this check, so Abort closes and reports inside the call.
    EXPECT_EQ(rec.closed, 2);
    EXPECT_EQ(s.State(), TSocketState::wsClosed);
    EXPECT_TRUE(peer.SeesClose());
}

TEST(TCustomWSocket, ListenAcceptAndDup) {
    TWSocket server;
    server.SetAddr("127.0.0.1");
    // Port 0 lets the system choose a free port, so GetXPort must be asked for the real number
    // after Listen.
    server.SetPort("0");
    int available = 0;
    server.OnSessionAvailable = [&](TObject*, std::uint16_t) { ++available; };
    server.Listen();
    EXPECT_EQ(server.State(), TSocketState::wsListening);
    const std::string port = server.GetXPort();

    Recorder rec;
    TWSocket client;
    rec.Attach(client, true);
    client.SetAddr("127.0.0.1");
    client.SetPort(port);
    client.Connect();
    // Both sides are awaited, because the accept is valid only once OnSessionAvailable has come,
    // and the client must be connected before it sends.
    ASSERT_TRUE(PumpUntil([&] { return available > 0 && rec.connected > 0; }));
    Recorder arec;
    TWSocket accepted;
    arec.Attach(accepted, true);
    // Accept returns a bare handle, and Dup makes it the connection of another socket object,
    // which is in state connected at once.
    accepted.Dup(server.Accept());
    EXPECT_EQ(accepted.State(), TSocketState::wsConnected);
    accepted.SendStr("from server");
    client.SendStr("from client");
    ASSERT_TRUE(PumpUntil([&] { return rec.received == "from server" && arec.received == "from client"; }));
    // The peer port seen by the accepted socket is the client's own local port, which proves that
    // the two objects are the ends of one connection.
    EXPECT_EQ(accepted.GetPeerPort(), client.GetXPort());

    TWSocket notListening;
    EXPECT_EQ(Thrown([&] { notListening.Accept(); }), "Invalid argument (#10022 in not a listening socket)");
    EXPECT_EQ(Thrown([&] { notListening.Listen(); }),
              "Invalid argument (#10022 in listen: port not assigned)");
}

TEST(TCustomWSocket, LibraryStartsOnFirstCallAndEndsWithTheLastSocket) {
    // A socket left alive by an earlier test would keep the library in use and spoil the counts
    // below, so this is checked first.
    ASSERT_EQ(WSocketLiveCount(), 0);
    UnloadWinsock();
    // The counters run for the whole process, so the test compares differences and not absolute
    // values.
    const int starts = ws::test::StartupCalls();
    const int cleanups = ws::test::CleanupCalls();
    {
        ScriptedPeer peer;
        Recorder rec;
        // Declared last in the block, the socket is destroyed first, while its recorder and peer
        // still exist.
        auto s = std::make_unique<TWSocket>();
        EXPECT_FALSE(WinsockLoaded()); // creating a socket loads nothing
        // The wanted version can be changed as long as the library isn't loaded. After the
        // connect, the same kind of call is refused and the old value stays.
        EXPECT_NO_THROW(s->SetReqVerHigh(1));
        EXPECT_NO_THROW(s->SetReqVerHigh(2));
        rec.Attach(*s);
        ASSERT_TRUE(ConnectTo(*s, peer, rec));
        EXPECT_TRUE(WinsockLoaded());
        EXPECT_EQ(ws::test::StartupCalls(), starts + 1);
        // The version has one number in each byte, so 0x0202 is 2 and 2.
        EXPECT_EQ(ws::test::LastRequestedVersion(), 0x0202);
        const std::string refused = Thrown([&] { s->SetReqVerLow(1); });
        EXPECT_NE(refused.find(" in SetReqVerLow: WinSock version can't be changed now)"), std::string::npos)
            << refused;
        EXPECT_EQ(s->ReqVerLow(), 2);
    }
    EXPECT_FALSE(WinsockLoaded());
    // No UnloadWinsock is called here: the end of the only socket causes the clean-up.
    EXPECT_EQ(ws::test::CleanupCalls(), cleanups + 1);
    ScriptedPeer peer;
    Recorder rec;
    TWSocket again;
    rec.Attach(again);
    ASSERT_TRUE(ConnectTo(again, peer, rec));
    // A new socket after the clean-up must start the library again, which makes two starts since
    // the test began.
    EXPECT_EQ(ws::test::StartupCalls(), starts + 2);
}

TEST(TCustomWSocket, TenThousandSocketsLeaveMemoryAndDescriptorsFlat) {
    ScriptedPeer peer;
    // Runs count full lives of a socket: create, connect, accept, destroy. A failed ASSERT in a
    // lambda returns from the lambda only, so the checks after the cycle still run.
    auto cycle = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<TWSocket>();
            bool connected = false;
            s->OnSessionConnected = [&](TObject*, std::uint16_t e) { connected = e == 0; };
            s->SetAddr("127.0.0.1");
            s->SetPort(peer.Port());
            s->Connect();
            // The connection is accepted on the listening descriptor directly and not through the
            // peer object, so each cycle can close its own end.
            int fd = ::accept4(peer.ListenFd(), nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(PumpUntil([&] { return connected; }));
            ::close(fd);
        }
    };
    cycle(1000); // warm-up: the allocator and the tables reach their working size
    const std::size_t fds = OpenDescriptors();
    const long rss = ResidentKb();
    // Windows are counted as well, because a window left behind by a socket would show neither as
    // a descriptor nor clearly in the memory figure.
    const std::size_t windows = LiveWindowCount();
    cycle(9000);
    PumpFor(20);
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(LiveWindowCount(), windows);
    EXPECT_EQ(ws::OpenSocketCount(), 0u);
    EXPECT_EQ(WSocketLiveCount(), 0);
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer keeps freed memory in quarantine; its leak check stands in
    // Spread over the 9000 sockets, 2048 KB is about 233 bytes each, so even a small leak for each
    // socket exceeds the limit.
    EXPECT_LT(ResidentKb() - rss, 2048) << "resident memory grew";
#else
    (void)rss;
#endif
}

TEST(TCustomWSocket, LogLinesAndCounter) {
    ScriptedPeer peer;
    Recorder rec;
    std::vector<std::string> lines;
    // The logger and the list are declared before the socket and so outlive it; lines logged
    // during its destruction would still have a valid target.
    TIcsLogger logger;
    logger.SetLogOptions({TLogOption::loDestEvent, TLogOption::loWsockInfo, TLogOption::loWsockDump});
    logger.SetOnIcsLogEvent([&](TComponent*, TLogOption, const std::string& m) { lines.push_back(m); });
    TWSocket s;
    s.SetIcsLogger(&logger);
    rec.Attach(s);
    s.CreateCounter();
    ASSERT_TRUE(ConnectTo(s, peer, rec));
    ASSERT_NE(s.Counter(), nullptr);
    EXPECT_NE(s.Counter()->ConnectTick, 0u);
    // Nothing has been sent or received yet, so the time of the last activity is still the time of
    // the connect.
    EXPECT_EQ(s.Counter()->LastAliveTick(), s.Counter()->ConnectTick);
    // The TriggerDataSent line checked below is written only when this event comes, so the socket
    // must not be closed earlier.
    PumpUntil([&] { return rec.dataSent > 0; }, 1000);
    const std::string id = IcsPtrIdentity(&s);
    // The lines contain the handle, which has to be read before Close resets it.
    const std::string handle = std::to_string(s.HSocket());
    s.Close();
    // Lines are compared whole, so a change in the wording or the order of the parts of a log text
    // fails this test.
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has(id + " Socket handle created " + handle));
    EXPECT_TRUE(has("TWSocket will connect to 127.0.0.1:" + peer.Port()));
    EXPECT_TRUE(has(id + " TriggerDataSent " + handle));
    EXPECT_TRUE(has(id + " TCustomWSocket.Shutdown 1 " + handle));
    // The socket lets go of the logger before the locals are destroyed.
    s.SetIcsLogger(nullptr);
}

TEST(TCustomWSocket, DatagramSocketsConnectAtOnceAndExchange) {
    TWSocket server;
    std::vector<std::string> seen;
    server.SetProto("udp");
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    // Declared outside the handler so that the sender's address can still be checked at the end of
    // the test.
    sockaddr_in from{};
    server.OnDataAvailable = [&](TObject*, std::uint16_t) {
        char buf[256];
        // The length goes in as the size of the address buffer and is then passed on to SendTo, so
        // it must be set anew for each call.
        int len = sizeof from;
        int n = server.ReceiveFrom(buf, sizeof buf, from, len);
        if (n > 0) {
            seen.emplace_back(buf, static_cast<std::size_t>(n));
            server.SendTo(from, len, "ack", 3);
        }
    };
    server.Listen();
    // A datagram socket has no connections to wait for, so Listen leads to connected and not to
    // listening.
    EXPECT_EQ(server.State(), TSocketState::wsConnected);

    TWSocket client;
    // The value -1 can't come from the handler, so the 0 checked after Connect proves that the
    // event was fired.
    int connected = -1;
    std::string reply;
    client.OnSessionConnected = [&](TObject*, std::uint16_t e) { connected = e; };
    client.OnDataAvailable = [&](TObject*, std::uint16_t) { reply += client.ReceiveStr(); };
    client.SetProto("udp");
    client.SetAddr("127.0.0.1");
    client.SetPort(server.GetXPort());
    client.Connect();
    EXPECT_EQ(connected, 0); // inside Connect, no handshake
    EXPECT_EQ(client.State(), TSocketState::wsConnected);
    EXPECT_EQ(client.SendStr("datagram"), 8);
    ASSERT_TRUE(PumpUntil([&] { return reply == "ack"; }));
    EXPECT_EQ(seen, std::vector<std::string>{"datagram"});
    // The port in the address is in network byte order and needs ntohs before it can be compared
    // with the client's local port.
    EXPECT_EQ(std::to_string(ntohs(from.sin_port)), client.GetXPort());
}

TEST(TCustomWSocket, ConnectedSocketMovesToAnotherThread) {
    ScriptedPeer peer;
    Recorder rec;
    TWSocket s;
    rec.Attach(s, true);
    ASSERT_TRUE(ConnectTo(s, peer, rec));
    // The events of the connect are handled here first, so none is left for this thread when it
    // gives up the socket.
    PumpFor(20);
    s.DetachThread();
    DWORD eventThread = 0;
    std::atomic<bool> got{false};
    // The handler is set before the worker starts, while no thread handles events for the socket.
    s.OnDataAvailable = [&](TObject*, std::uint16_t) {
        // eventThread and rec.received are plain variables written by the worker; the test reads
        // them only after join. The atomic got is what the test may poll meanwhile.
        eventThread = GetCurrentThreadId();
        rec.received += s.ReceiveStr();
        if (rec.received == "moved") got = true;
    };
    std::atomic<bool> attached{false}, stop{false};
    DWORD workerId = 0;
    std::thread worker([&] {
        workerId = GetCurrentThreadId();
        // The socket has to be attached on the thread that will pump its messages, as that thread
        // then receives its notifications.
        s.AttachThread();
        attached = true;
        while (!stop)
            PumpOnce(5);
        // The worker must give the socket up itself before it ends; only then can the first thread
        // take it back below.
        s.DetachThread();
    });
    // The peer sends only after the worker owns the socket, so the data notification can't depend
    // on how fast the thread starts.
    while (!attached)
        std::this_thread::yield();
    peer.Send("moved");
    // This thread only sleeps and pumps nothing, so the event can't be delivered here by accident.
    // The wait is limited to 500 times 5 ms, about 2.5 seconds.
    for (int i = 0; i < 500 && !got; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    worker.join();
    EXPECT_EQ(rec.received, "moved");
    EXPECT_EQ(eventThread, workerId);
    // The socket is taken back before Close, so that closing again runs on the thread that owns
    // it.
    s.AttachThread();
    s.Close();
    EXPECT_TRUE(peer.SeesClose());
}
