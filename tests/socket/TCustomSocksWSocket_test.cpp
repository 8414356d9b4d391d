// The SOCKS layer against real proxies started by the tests (dante for SOCKS 4 and 5, microsocks
// for SOCKS 5 with user name and password, a small SOCKS 4A server that resolves names itself),
// and against a scripted proxy for exact bytes, malformed replies and split replies.
#include <gtest/gtest.h>

#include "ProcessPeer.h"
#include "SocketTestPeer.h"
#include "support/Exceptions.h"
#include "support/ServerPeers.h"

using namespace lp;
using namespace lp::test;

namespace {

// Gives the short words that SocksRec puts after "auth:" in its event list, which the tests
// compare as text. The "?" at the end covers a value outside the four enumerators, so that every
// path returns a string.
const char* AuthStateName(TSocksAuthState s) {
    switch (s) {
    case TSocksAuthState::socksAuthStart:
        return "start";
    case TSocksAuthState::socksAuthSuccess:
        return "success";
    case TSocksAuthState::socksAuthFailure:
        return "failure";
    case TSocksAuthState::socksAuthNotRequired:
        return "notrequired";
    }
    return "?";
}

// Records the SOCKS and session events in order and collects what OnDataAvailable reads.
struct SocksRec {
    std::vector<std::string> events;
    std::string received;
    int readSize = 8192; // bytes each OnDataAvailable asks for
    // Set by OnSessionConnected whatever code it carries, so true does not mean success: a refused
    // request sets it too. Tests compare the event list to tell the two apart.
    bool connected = false;
    bool closed = false;

    // The handlers capture this record by address, and the data handler also captures the socket,
    // so neither may move while events can fire. The tests declare the record before the socket,
    // which destroys the socket first and keeps the record alive for as long as handlers can be
    // called.
    void Attach(TWSocket& s) {
        s.OnSocksConnected = [this](TObject*, std::uint16_t e) {
            events.push_back("socksconnected:" + std::to_string(e));
        };
        s.OnSocksError = [this](TObject*, int e, const std::string& m) {
            events.push_back("sockserror:" + std::to_string(e) + ":" + m);
        };
        s.OnSocksAuthState = [this](TObject*, TSocksAuthState a) {
            events.push_back(std::string("auth:") + AuthStateName(a));
        };
        s.OnSessionConnected = [this](TObject*, std::uint16_t e) {
            connected = true;
            events.push_back("connected:" + std::to_string(e));
        };
        s.OnSessionClosed = [this](TObject*, std::uint16_t e) {
            closed = true;
            events.push_back("closed:" + std::to_string(e));
        };
        s.OnDataAvailable = [this, &s](TObject*, std::uint16_t) {
            std::string buf(static_cast<std::size_t>(readSize), '\0');
            // One Receive per event, asking for readSize bytes at most. When more is waiting, the
            // rest comes in only if the socket raises the event again, which the test with a
            // readSize of 2 depends on. Zero and negative results add nothing.
            int n = s.Receive(buf.data(), readSize);
            if (n > 0) received.append(buf.data(), static_cast<std::size_t>(n));
        };
    }
};

using Events = std::vector<std::string>;

// A short name for one instantiation of MessageOf with its default template argument. The tests
// give it a lambda and compare the text of what the lambda throws.
const auto Thrown = &MessageOf<>;

// Takes ints so that values such as 0xFF can stand in the list without a cast at each place. The
// bytes are appended one by one, so zeros are kept: Bytes({5, 0}) has two bytes, where a C string
// would end at the zero.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b)
        s += static_cast<char>(c);
    return s;
}

// High byte first, as SOCKS sends ports: 8080 is 0x1F90 and gives the bytes 0x1F and 0x90. The
// port must lie between 0 and 65535, since Bytes keeps only the low eight bits of each value.
std::string PortBytes(int port) {
    return Bytes({port >> 8, port & 0xFF});
}

// The first application bytes in both directions through an established connection.
void ExpectDataFlows(TWSocket& s, SocksRec& rec, ScriptedPeer& target) {
    // The text has 22 characters, the number SendStr must report and the target must read.
    EXPECT_EQ(s.SendStr("ping through the proxy"), 22);
    EXPECT_EQ(target.Read(22), "ping through the proxy");
    target.Send("pong from the target");
    // The answer has 20 characters. The next check compares the whole of rec.received, so the
    // record must hold no earlier data when this helper is called.
    EXPECT_TRUE(PumpUntil([&] { return rec.received.size() >= 20; }));
    EXPECT_EQ(rec.received, "pong from the target");
}

// A listening descriptor polls as readable once a connection waits to be accepted. Nothing is
// accepted here, so the connection stays queued. A timeout (0) and a poll error (-1) both come out
// as false.
bool ListenerHasConnection(ScriptedPeer& p, int waitMs) {
    pollfd pf{p.ListenFd(), POLLIN, 0};
    return ::poll(&pf, 1, waitMs) == 1;
}

// ------------------------------------------------------------------ real proxies

class MicroSocks {
public:
    static constexpr const char* Binary = "/usr/bin/microsocks";
    // The lambda builds the command line for the port that StartOnFreePort hands it. The result is
    // kept for Port() and returned, and the test goes on only if it is above 0.
    int Start(const std::string& user, const std::string& password) {
        port_ = StartOnFreePort(child_, dir_.File("microsocks.out"), [&](int port) {
            return std::vector<std::string>{Binary, "-i", "127.0.0.1", "-p",    std::to_string(port),
                                            "-u",   user, "-P",        password};
        });
        return port_;
    }
    std::string Port() const { return std::to_string(port_); }

private:
    // Declared before the child so that it is destroyed after it: the child's output file lies in
    // this directory.
    TempDir dir_;
    PeerProcess child_;
    int port_ = -1;
};

// The SOCKS 4/4A server script: prints "READY <port>", then one line per request.
class Socks4aScript {
public:
    static constexpr const char* Python = "/usr/bin/python3";
    // Starts the script and waits up to ten seconds for its first line, which tells the port. A
    // failed start, a timeout or any other first line gives -1 and leaves port_ unset. An empty
    // userid leaves the --userid argument out altogether.
    int Start(const std::string& userid) {
        std::vector<std::string> argv{Python, SocketTestDir() + "/peers/socks4a_peer.py", "--max-seconds",
                                      "120"};
        if (!userid.empty()) {
            argv.push_back("--userid");
            argv.push_back(userid);
        }
        if (!child_.Start(argv, dir_.File("socks4a.err"), true)) return -1;
        std::string line = child_.ReadLine(10000);
        if (line.rfind("READY ", 0) != 0) return -1;
        // "READY " is six characters long, so "READY 40123" leaves "40123" for stoi, which throws
        // if no number follows.
        port_ = std::stoi(line.substr(6));
        return port_;
    }
    std::string Port() const { return std::to_string(port_); }
    std::string ReadLine() { return child_.ReadLine(5000); }

private:
    TempDir dir_;
    PeerProcess child_;
    int port_ = -1;
};

// Sets everything a proxied connection needs and starts it. The server and port are given each
// time because the end of a connection clears them, and the socket must be closed, as the setters
// refuse otherwise. Connect only begins the work: callers wait for rec.connected or rec.closed.
// Credentials and authentication have to be set before this call.
void Through(TWSocket& s, const std::string& proxyPort, const std::string& level, const std::string& addr,
             const std::string& port) {
    s.SetSocksServer("127.0.0.1");
    s.SetSocksPort(proxyPort);
    s.SetSocksLevel(level);
    s.SetAddr(addr);
    s.SetPort(port);
    s.Connect();
}

} // namespace

TEST(TCustomSocksWSocket, DanteSocks5ThenDirectWithoutSettingTheServerAgain) {
    LP_REQUIRE_PROGRAM(DantePeer::Binary);
    DantePeer dante;
    ASSERT_TRUE(dante.Running());
    for (const char* addr : {"127.0.0.1", "localhost"}) { // localhost: the proxy resolves it
        SCOPED_TRACE(addr);
        ScriptedPeer target;
        SocksRec rec;
        TWSocket s;
        rec.Attach(s);
        Through(s, dante.Port(), "5", addr, target.Port());
        ASSERT_TRUE(target.Accept());
        ASSERT_TRUE(PumpUntil([&] { return rec.connected; }));
        // The first event reports the TCP connection to the proxy, the second the proxy's positive
        // answer to the request. No auth event appears because no authentication was asked for.
        EXPECT_EQ(rec.events, (Events{"socksconnected:0", "connected:0"}));
        EXPECT_EQ(s.SocksReplyAddr(), "127.0.0.1");
        // The address and port come from the proxy's reply. The port is not known beforehand, so
        // the test only asks that there is one.
        EXPECT_NE(s.SocksReplyPort(), "");
        ExpectDataFlows(s, rec, target);
        s.Close();
        EXPECT_EQ(s.SocksServer(), "");
        // A fresh socket reports "5" as well, see the end of PropertyWriters.
        EXPECT_EQ(s.SocksLevel(), "5");

        // No SOCKS server now: the same socket goes straight to the target.
        rec = SocksRec();
        rec.Attach(s);
        s.SetAddr("127.0.0.1");
        s.SetPort(target.Port());
        s.Connect();
        ASSERT_TRUE(target.Accept());
        ASSERT_TRUE(PumpUntil([&] { return rec.connected; }));
        // The target's view of who connected to it. If that port equals the socket's own local
        // port, nothing stands between the two; through a proxy the target would see the port of
        // the proxy's outgoing connection.
        sockaddr_in peerOfTarget{};
        socklen_t len = sizeof peerOfTarget;
        ::getpeername(target.Fd(), reinterpret_cast<sockaddr*>(&peerOfTarget), &len);
        EXPECT_EQ(s.GetXPort(), std::to_string(ntohs(peerOfTarget.sin_port)));
        // No socksconnected event: clearing the server at Close took the SOCKS steps out of the
        // next connection.
        EXPECT_EQ(rec.events, (Events{"connected:0"}));
        ExpectDataFlows(s, rec, target);
    }
}

TEST(TCustomSocksWSocket, DanteSocks5OverIPv6) {
    LP_REQUIRE_PROGRAM(DantePeer::Binary);
    DantePeer dante;
    ASSERT_TRUE(dante.Running());
    ScriptedPeer target;
    SocksRec rec;
    TWSocket s;
    rec.Attach(s);
    s.SetSocketFamily(TSocketFamily::sfIPv6);
    s.SetSocksServer("::1");
    s.SetSocksPort(dante.Port());
    s.SetAddr("localhost"); // a name keeps the family chosen above
    s.SetPort(target.Port());
    s.Connect();
    ASSERT_TRUE(target.Accept());
    ASSERT_TRUE(PumpUntil([&] { return rec.connected; }));
    EXPECT_EQ(rec.events, (Events{"socksconnected:0", "connected:0"}));
    // This is the family of the connection to the proxy at ::1. The target is given to the proxy
    // as a name, so the proxy picks the family for its own side.
    EXPECT_EQ(s.AddrFormat(), AF_INET6);
    ExpectDataFlows(s, rec, target);
    s.Close();

    // SOCKS 4 carries IPv4 addresses only: a proxy reached over IPv6 is refused at Connect.
    s.SetSocksServer("::1");
    // Given again because closing the first connection cleared it.
    s.SetSocksPort(dante.Port());
    s.SetSocksLevel("4");
    s.SetAddr("localhost");
    s.SetPort(target.Port());
    // No OnError is assigned, so the refusal comes out of Connect as an exception and the socket
    // stays closed.
    EXPECT_EQ(Thrown([&] { s.Connect(); }), "Connect: IPv6 not supported with current socks version");
    EXPECT_EQ(s.State(), TSocketState::wsClosed);
}

// A plain SOCKS 4 request has room for four address bytes and none for a host name, so for
// "localhost" the client must look up the address itself before it can send the request.
TEST(TCustomSocksWSocket, DanteSocks4WithTheAddressResolvedByTheClient) {
    LP_REQUIRE_PROGRAM(DantePeer::Binary);
    DantePeer dante;
    ASSERT_TRUE(dante.Running());
    for (const char* addr : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(addr);
        ScriptedPeer target;
        SocksRec rec;
        TWSocket s;
        rec.Attach(s);
        Through(s, dante.Port(), "4", addr, target.Port());
        ASSERT_TRUE(target.Accept());
        ASSERT_TRUE(PumpUntil([&] { return rec.connected; }));
        EXPECT_EQ(rec.events, (Events{"socksconnected:0", "connected:0"}));
        ExpectDataFlows(s, rec, target);
        // Here the far end closes first. The server setting must be cleared in this case too, and
        // not only after a Close of our own.
        target.CloseConn();
        ASSERT_TRUE(PumpUntil([&] { return rec.closed; }));
        EXPECT_EQ(s.SocksServer(), "");
    }
}

TEST(TCustomSocksWSocket, DanteRefusedTargetIsReportedThreeWays) {
    LP_REQUIRE_PROGRAM(DantePeer::Binary);
    DantePeer dante;
    ASSERT_TRUE(dante.Running());
    const RefusingPort refusing;
    const std::string closedPort = refusing.Port();
    struct Row {
        const char* level;
        int code;
        // SOCKS 5 can name the reason: reply 5 gives 20008. SOCKS 4 has only a general rejection
        // for this, reply 91, which gives 20016. Both pairs also stand in the table of
        // MalformedAndNegativeReplies.
        const char* msg;
    } rows[] = {{"5", 20008, "connection refused"}, {"4", 20016, "request rejected or failed"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.level);
        SocksRec rec;
        TWSocket s;
        rec.Attach(s);
        Through(s, dante.Port(), r.level, "127.0.0.1", closedPort);
        ASSERT_TRUE(PumpUntil([&] { return rec.closed; }));
        const std::string c = std::to_string(r.code);
        // One failure shows up in three events with the same code: OnSocksError adds the text,
        // then OnSessionConnected and OnSessionClosed repeat the number. OnSocksConnected still
        // reports 0, since the proxy itself was reached.
        EXPECT_EQ(rec.events, (Events{"socksconnected:0", "sockserror:" + c + ":" + r.msg, "connected:" + c,
                                      "closed:" + c}));
        EXPECT_EQ(s.State(), TSocketState::wsClosed);
        EXPECT_EQ(s.SocksServer(), "");
    }
}

TEST(TCustomSocksWSocket, MicrosocksUserNameAndPassword) {
    LP_REQUIRE_PROGRAM(MicroSocks::Binary);
    MicroSocks ms;
    ASSERT_GT(ms.Start("tuser", "tp@ss"), 0);
    // Shared by the three blocks, but only the first one gets through to it; in the others the
    // proxy turns the client away before any request for the target.
    ScriptedPeer target;
    {
        SocksRec rec;
        TWSocket s;
        rec.Attach(s);
        s.SetSocksUsercode("tuser");
        s.SetSocksPassword("tp@ss");
        s.SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
        Through(s, ms.Port(), "5", "127.0.0.1", target.Port());
        ASSERT_TRUE(target.Accept());
        ASSERT_TRUE(PumpUntil([&] { return rec.connected; }));
        // The auth events lie between reaching the proxy and the final answer: start once the
        // proxy has chosen the user name method, success once it has accepted the credentials.
        EXPECT_EQ(rec.events, (Events{"socksconnected:0", "auth:start", "auth:success", "connected:0"}));
        ExpectDataFlows(s, rec, target);
        s.Close();
        // The credentials stay for the next connection; server, port and level do not.
        EXPECT_EQ(s.SocksUsercode(), "tuser");
        EXPECT_EQ(s.SocksPassword(), "tp@ss");
        EXPECT_EQ(s.SocksAuthentication(), TSocksAuthentication::socksAuthenticateUsercode);
        EXPECT_EQ(s.SocksServer(), "");
        EXPECT_EQ(s.SocksPort(), "");
    }
    {
        SocksRec rec;
        TWSocket s;
        rec.Attach(s);
        s.SetSocksUsercode("tuser");
        s.SetSocksPassword("wrong");
        s.SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
        Through(s, ms.Port(), "5", "127.0.0.1", target.Port());
        ASSERT_TRUE(PumpUntil([&] { return rec.closed; }));
        // A refused password is reported through OnSocksError only. There is no "auth:failure"
        // here; that event shows up when the proxy closes during the authentication, as in
        // CloseDuringAuthenticationIsAGeneralFailure.
        EXPECT_EQ(rec.events,
                  (Events{"socksconnected:0", "auth:start", "sockserror:20015:socks authentication failed",
                          "connected:20015", "closed:20015"}));
        EXPECT_EQ(s.SocksServer(), "");
    }
    {
        // Offering no authentication to a proxy that requires it.
        SocksRec rec;
        TWSocket s;
        rec.Attach(s);
        Through(s, ms.Port(), "5", "127.0.0.1", target.Port());
        ASSERT_TRUE(PumpUntil([&] { return rec.closed; }));
        EXPECT_EQ(rec.events,
                  (Events{"socksconnected:0", "sockserror:20003:authentification method not acceptable",
                          "connected:20003", "closed:20003"}));
    }
}

TEST(TCustomSocksWSocket, Socks4aLetsTheProxyResolveTheName) {
    LP_REQUIRE_PROGRAM(Socks4aScript::Python);
    Socks4aScript proxy;
    ASSERT_GT(proxy.Start("tester"), 0);
    ScriptedPeer target;
    SocksRec rec;
    TWSocket s;
    rec.Attach(s);
    s.SetSocksUsercode("tester");
    Through(s, proxy.Port(), "4a", "localhost", target.Port());
    ASSERT_TRUE(target.Accept());
    ASSERT_TRUE(PumpUntil([&] { return rec.connected; }));
    EXPECT_EQ(rec.events, (Events{"socksconnected:0", "connected:0"}));
    EXPECT_EQ(proxy.ReadLine(),
              "REQUEST vn=4 cd=1 userid='tester' ip=0.0.0.1 name='localhost' port=" + target.Port());
    ExpectDataFlows(s, rec, target);
    s.Close();

    // A user id the proxy does not accept: reply 93.
    SocksRec rec2;
    TWSocket s2;
    rec2.Attach(s2);
    s2.SetSocksUsercode("intruder");
    Through(s2, proxy.Port(), "4A", "localhost", target.Port());
    ASSERT_TRUE(PumpUntil([&] { return rec2.closed; }));
    // The code 20015 is the one a refused SOCKS 5 password gives, but the text differs:
    // "authentification failed" for reply 93, "socks authentication failed" for SOCKS 5.
    EXPECT_EQ(rec2.events, (Events{"socksconnected:0", "sockserror:20015:authentification failed",
                                   "connected:20015", "closed:20015"}));
}

TEST(TCustomSocksWSocket, ProxyThatDoesNotAnswerTheConnect) {
    SocksRec rec;
    TWSocket s;
    rec.Attach(s);
    const RefusingPort refusing;
    Through(s, refusing.Port(), "5", "127.0.0.1", "80");
    ASSERT_TRUE(PumpUntil([&] { return rec.closed; }));
    ASSERT_GE(rec.events.size(), 2u);
    // 10061 is the Winsock number for a refused connection. The proxy was not reached, so
    // OnSocksConnected carries the error itself and OnSessionConnected follows directly, without a
    // sockserror event between them.
    EXPECT_EQ(rec.events[0], "socksconnected:10061");
    EXPECT_EQ(rec.events[1], "connected:10061");
    EXPECT_EQ(s.SocksServer(), "");
}

// ------------------------------------------------------------------ scripted proxy

namespace {

// A socket connected through the scripted proxy up to the point where the proxy has the
// TCP connection; the test plays the proxy.
struct ScriptedSocks {
    // Members are built in this order: the proxy must be listening before the constructor body
    // connects to its port, and the record must outlive the socket whose handlers point to it.
    ScriptedPeer proxy;
    SocksRec rec;
    TWSocket s;
    // The default name needs no resolving here, because levels 5 and 4A pass it on to the proxy.
    // Level 4 resolves on the client, so tests of that level give another address.
    explicit ScriptedSocks(const std::string& level, const std::string& addr = "target.example",
                           bool auth = false) {
        rec.Attach(s);
        // Has to come before Through, which connects: the greeting offers a method according to
        // these settings.
        if (auth) {
            s.SetSocksUsercode("alice");
            s.SetSocksPassword("secret");
            s.SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
        }
        Through(s, proxy.Port(), level, addr, "8080");
        // EXPECT and not ASSERT, because the fatal assertions of GoogleTest return from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(proxy.Accept());
    }
    // What a SOCKS 5 connect request for target.example:8080 looks like.
    static std::string Request5() { return Bytes({5, 1, 0, 3, 14}) + "target.example" + PortBytes(8080); }
    // The greeting (no authentication), the method reply 0, then the connect request.
    void UpToRequest5() {
        // Version 5, one method offered, method 0. Each read takes the exact length expected, so a
        // surplus byte would show up at the front of the next read.
        EXPECT_EQ(proxy.Read(3), Bytes({5, 1, 0}));
        proxy.Send(Bytes({5, 0}));
        EXPECT_EQ(proxy.Read(Request5().size()), Request5());
    }
    // Waits for the close, then expects the given earlier events followed by the three reports of
    // one code. It also checks that the socket has left the negotiation and forgotten the server,
    // so that it is ready for another connection. The ASSERT leaves only this helper, not the test
    // that called it.
    void ExpectFailure(int code, const std::string& msg, const Events& before = {"socksconnected:0"}) {
        ASSERT_TRUE(PumpUntil([&] { return rec.closed; }));
        Events want = before;
        const std::string c = std::to_string(code);
        want.push_back("sockserror:" + c + ":" + msg);
        want.push_back("connected:" + c);
        want.push_back("closed:" + c);
        EXPECT_EQ(rec.events, want);
        EXPECT_EQ(s.State(), TSocketState::wsClosed);
        EXPECT_EQ(s.SocksServer(), "");
        EXPECT_FALSE(s.SocksNegotiating());
    }
};

} // namespace

TEST(TCustomSocksWSocket, Socks5ExactBytesAndBoundAddress) {
    ScriptedSocks c("5");
    c.UpToRequest5();
    c.proxy.Send(Bytes({5, 0, 0, 1, 10, 0, 0, 7, 0x12, 0x34}));
    ASSERT_TRUE(PumpUntil([&] { return c.rec.connected; }));
    EXPECT_EQ(c.rec.events, (Events{"socksconnected:0", "connected:0"}));
    EXPECT_EQ(c.s.SocksReplyAddr(), "10.0.0.7");
    EXPECT_EQ(c.s.SocksReplyPort(), "4660");
    EXPECT_EQ(c.s.State(), TSocketState::wsConnected);
    // After the reply the layer steps aside: the proxy reads the application's three bytes with
    // nothing around them.
    EXPECT_EQ(c.s.SendStr("GET"), 3);
    EXPECT_EQ(c.proxy.Read(3), "GET");
}

TEST(TCustomSocksWSocket, Socks5ReplySplitAtEveryByteWithABoundName) {
    // A bound name of 120 bytes is the longest a reply may carry (see the next test).
    for (std::size_t nameLen : {std::size_t{11}, std::size_t{120}}) {
        SCOPED_TRACE(nameLen);
        ScriptedSocks c("5");
        c.UpToRequest5();
        const std::string name(nameLen, 'n');
        // The length of the reply depends on its fifth byte: 5 + 11 + 2 = 18 bytes for the short
        // name and 5 + 120 + 2 = 127 for the long one. The client must collect that much before it
        // may report the connection.
        const std::string reply = Bytes({5, 0, 0, 3, static_cast<int>(nameLen)}) + name + PortBytes(1080);
        for (char b : reply) {
            // Checked ahead of each byte, the last one included, so a connection reported before
            // the reply is complete fails the test.
            EXPECT_FALSE(c.rec.connected);
            c.proxy.Send(std::string(1, b));
            // Gives the socket time to take in the byte by itself; without the pause TCP could
            // join several into one read and the split would not be tested.
            PumpFor(5);
        }
        ASSERT_TRUE(PumpUntil([&] { return c.rec.connected; }));
        EXPECT_EQ(c.rec.events, (Events{"socksconnected:0", "connected:0"}));
        EXPECT_EQ(c.s.SocksReplyAddr(), name);
        EXPECT_EQ(c.s.SocksReplyPort(), "1080");
    }
}

TEST(TCustomSocksWSocket, ApplicationBytesWithTheFinalReplyComeFirst) {
    ScriptedSocks c("5");
    c.rec.readSize = 2; // the reader takes small bites: all of the early bytes still arrive
    std::string inConnected;
    // Takes the place of the handler set by Attach, so it has to set the flag and record the event
    // itself. It then reads one byte at once, which shows that data behind the reply can already
    // be read inside OnSessionConnected.
    c.s.OnSessionConnected = [&](TObject*, std::uint16_t e) {
        c.rec.connected = true;
        c.rec.events.push_back("connected:" + std::to_string(e));
        char b;
        if (c.s.Receive(&b, 1) == 1) inConnected += b;
    };
    c.UpToRequest5();
    // The ten reply bytes and "HELLO" go out in a single send, so the client may receive
    // application data together with the end of the negotiation.
    c.proxy.Send(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}) + "HELLO");
    // One byte was taken in OnSessionConnected, which leaves four. At two bytes per event they
    // need at least two events, although the proxy sends nothing more in the meantime.
    ASSERT_TRUE(PumpUntil([&] { return c.rec.received.size() >= 4; }));
    EXPECT_EQ(inConnected, "H");
    EXPECT_EQ(c.rec.received, "ELLO");
    // Bytes that come later from the network must follow the early ones in order: 4 + 5 = 9.
    c.proxy.Send("WORLD");
    ASSERT_TRUE(PumpUntil([&] { return c.rec.received.size() >= 9; }));
    EXPECT_EQ(c.rec.received, "ELLOWORLD");
}

TEST(TCustomSocksWSocket, Socks5AuthenticationBytes) {
    ScriptedSocks c("5", "target.example", true);
    // With authentication set the greeting offers method 2 (user name and password) alone, not
    // method 0 beside it.
    EXPECT_EQ(c.proxy.Read(3), Bytes({5, 1, 2}));
    c.proxy.Send(Bytes({5, 2}));
    // Version 1 of the authentication exchange, then each value behind its length byte: 1 + 1 + 5
    // + 1 + 6 = 14 bytes.
    EXPECT_EQ(c.proxy.Read(14), Bytes({1, 5}) + "alice" + Bytes({6}) + "secret");
    c.proxy.Send(Bytes({1, 0}));
    EXPECT_EQ(c.proxy.Read(ScriptedSocks::Request5().size()), ScriptedSocks::Request5());
    c.proxy.Send(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}));
    ASSERT_TRUE(PumpUntil([&] { return c.rec.connected; }));
    EXPECT_EQ(c.rec.events, (Events{"socksconnected:0", "auth:start", "auth:success", "connected:0"}));
}

TEST(TCustomSocksWSocket, AuthenticationOfferedButNotRequiredSendsNoUserName) {
    ScriptedSocks c("5", "target.example", true);
    EXPECT_EQ(c.proxy.Read(3), Bytes({5, 1, 2}));
    // The proxy picks method 0 although only 2 was offered. The client accepts this and goes
    // straight to the connect request; a user name sent in between would spoil the exact read that
    // follows.
    c.proxy.Send(Bytes({5, 0}));
    EXPECT_EQ(c.proxy.Read(ScriptedSocks::Request5().size()), ScriptedSocks::Request5());
    c.proxy.Send(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}));
    ASSERT_TRUE(PumpUntil([&] { return c.rec.connected; }));
    EXPECT_EQ(c.rec.events, (Events{"socksconnected:0", "auth:notrequired", "connected:0"}));
}

TEST(TCustomSocksWSocket, CloseDuringAuthenticationIsAGeneralFailure) {
    ScriptedSocks c("5", "target.example", true);
    EXPECT_EQ(c.proxy.Read(3), Bytes({5, 1, 2}));
    c.proxy.Send(Bytes({5, 2}));
    // Takes in the whole message before closing. Closing with unread bytes would make TCP send a
    // reset, and the client would not see an orderly end.
    EXPECT_EQ(c.proxy.Read(14).size(), 14u);
    c.proxy.CloseConn();
    ASSERT_TRUE(PumpUntil([&] { return c.rec.closed; }));
    // Unlike the refusals in the other tests, the final event carries 0: the proxy ended the
    // connection in order, while OnSocksError and OnSessionConnected report the negotiation that
    // was cut short.
    EXPECT_EQ(c.rec.events,
              (Events{"socksconnected:0", "auth:start", "auth:failure",
                      "sockserror:20004:SOCKS - General Failure", "connected:20004", "closed:0"}));
    EXPECT_EQ(c.s.SocksServer(), "");
}

TEST(TCustomSocksWSocket, MalformedAndNegativeReplies) {
    struct Row {
        const char* name;
        const char* level;
        bool auth;
        std::string methodReply; // SOCKS 5: answer to the greeting
        std::string authReply;   // answer to the authentication
        std::string finalReply;  // answer to the connect request
        int code;
        const char* msg;
    };
    const std::string v4ok = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});
    // An empty reply means that the exchange does not get that far. For SOCKS 5 replies 1 to 9 the
    // code is 20003 plus the reply, so 5 gives 20008. Most of these rows send two bytes only: a
    // refusal must be reported without waiting for the address behind it. The name of 121 bytes is
    // one over the limit.
    std::vector<Row> rows = {
        {"greeting version", "5", false, Bytes({4, 0}), "", "", 20002, "socks version error"},
        {"no acceptable method", "5", false, Bytes({5, 0xFF}), "", "", 20003,
         "authentification method not acceptable"},
        {"auth refused", "5", true, Bytes({5, 2}), Bytes({1, 1}), "", 20015, "socks authentication failed"},
        {"auth version", "5", true, Bytes({5, 2}), Bytes({5, 0}), "", 20015, "socks authentication failed"},
        {"auth reply too long", "5", true, Bytes({5, 2}), Bytes({1, 0, 0}), "", 20001,
         "too much data availaible"},
        {"reply version", "5", false, Bytes({5, 0}), "", Bytes({4, 0, 0, 1, 1, 2, 3, 4, 0, 80}), 20002,
         "socks version error"},
        {"reply 1", "5", false, Bytes({5, 0}), "", Bytes({5, 1, 0, 1}), 20004,
         "general SOCKS server failure"},
        {"reply 2", "5", false, Bytes({5, 0}), "", Bytes({5, 2}), 20005, "connection not allowed by ruleset"},
        {"reply 3", "5", false, Bytes({5, 0}), "", Bytes({5, 3}), 20006, "network unreachable"},
        {"reply 4", "5", false, Bytes({5, 0}), "", Bytes({5, 4}), 20007, "host unreachable"},
        {"reply 5", "5", false, Bytes({5, 0}), "", Bytes({5, 5}), 20008, "connection refused"},
        {"reply 6", "5", false, Bytes({5, 0}), "", Bytes({5, 6}), 20009, "time to live expired"},
        {"reply 7", "5", false, Bytes({5, 0}), "", Bytes({5, 7}), 20010, "command not supported"},
        {"reply 8", "5", false, Bytes({5, 0}), "", Bytes({5, 8}), 20011, "address type not supported"},
        {"reply 9", "5", false, Bytes({5, 0}), "", Bytes({5, 9}), 20012, "unassigned error #9"},
        {"IPv6 bound address", "5", false, Bytes({5, 0}), "",
         Bytes({5, 0, 0, 4}) + std::string(16, '\1') + PortBytes(80), 20011, "address type not supported"},
        {"bound name too long", "5", false, Bytes({5, 0}), "",
         Bytes({5, 0, 0, 3, 121}) + std::string(121, 'n') + PortBytes(80), 20001,
         "reply too long: bound address name of 121 bytes"},
        {"socks4 version", "4", false, "", "", Bytes({1, 90, 0, 80, 127, 0, 0, 1}), 20002,
         "socks version error"},
        {"socks4 91", "4", false, "", "", Bytes({0, 91, 0, 0, 0, 0, 0, 0}), 20016,
         "request rejected or failed"},
        {"socks4 92", "4", false, "", "", Bytes({0, 92, 0, 0, 0, 0, 0, 0}), 20008, "connection refused"},
        {"socks4 93", "4", false, "", "", Bytes({0, 93, 0, 0, 0, 0, 0, 0}), 20015, "authentification failed"},
        {"socks4 94", "4", false, "", "", Bytes({0, 94, 0, 0, 0, 0, 0, 0}), 20012, "unassigned error #94"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Level 4 needs an address the client can use without a name lookup; the others send the
        // name on.
        ScriptedSocks c(r.level, std::string(r.level) == "4" ? "127.0.0.1" : "target.example", r.auth);
        Events before{"socksconnected:0"};
        if (std::string(r.level) == "4") {
            // Version 4, command 1, the port, four address bytes, then the user id, which is empty
            // here and so only its ending zero: 1 + 1 + 2 + 4 + 1 = 9 bytes.
            EXPECT_EQ(c.proxy.Read(9), Bytes({4, 1}) + PortBytes(8080) + Bytes({127, 0, 0, 1, 0}));
        } else {
            EXPECT_EQ(c.proxy.Read(3).size(), 3u);
            c.proxy.Send(r.methodReply);
            if (r.auth) {
                before.push_back("auth:start");
                EXPECT_EQ(c.proxy.Read(14).size(), 14u);
                c.proxy.Send(r.authReply);
            } else if (!r.finalReply.empty()) {
                // The connect request is read only in rows with a final reply; in the others the
                // method reply has already ended the negotiation.
                EXPECT_EQ(c.proxy.Read(ScriptedSocks::Request5().size()), ScriptedSocks::Request5());
            }
        }
        if (!r.finalReply.empty()) c.proxy.Send(r.finalReply);
        c.ExpectFailure(r.code, r.msg, before);
    }
}

TEST(TCustomSocksWSocket, Socks4NameTheClientCannotResolveSendsNothing) {
    // "a..b" is refused by the resolver itself, without asking any name server.
    ScriptedSocks c("4", "a..b");
    ASSERT_TRUE(PumpUntil([&] { return c.rec.closed; }));
    ASSERT_EQ(c.rec.events.size(), 4u);
    EXPECT_EQ(c.rec.events[0], "socksconnected:0");
    // rfind from position 0 can match only at the start, so this checks how the text begins and
    // leaves the rest of the resolver's message open.
    EXPECT_EQ(
        c.rec.events[1].rfind("sockserror:20017:ESocketException Winsock Resolve Host: Cannot convert host "
                              "address 'a..b'",
                              0),
        0u)
        << c.rec.events[1];
    EXPECT_EQ(c.rec.events[2], "connected:20017");
    EXPECT_EQ(c.rec.events[3], "closed:20017");
    EXPECT_TRUE(c.proxy.SeesClose());
}

// SOCKS 5 puts one length byte before the host name, the user name and the password, so 255 is the
// most it can express. The same limit is applied to the SOCKS 4 user id and the 4A host name,
// which end with a zero byte instead.
TEST(TCustomSocksWSocket, ValuesLongerThan255BytesAreRefusedBeforeAnythingIsSent) {
    struct Row {
        const char* name;
        const char* level;
        std::size_t addrLen, userLen, passLen;
        const char* msg;
    } rows[] = {
        {"socks5 host", "5", 256, 5, 5, "Connect: socks host name longer than 255 bytes"},
        {"socks4a host", "4A", 256, 5, 5, "Connect: socks host name longer than 255 bytes"},
        {"socks5 user", "5", 10, 256, 5, "Connect: socks user code longer than 255 bytes"},
        {"socks4 user id", "4", 9, 256, 5, "Connect: socks user code longer than 255 bytes"},
        {"socks5 password", "5", 10, 5, 256, "Connect: socks password longer than 255 bytes"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedPeer proxy;
        TWSocket s;
        s.SetSocksUsercode(std::string(r.userLen, 'u'));
        s.SetSocksPassword(std::string(r.passLen, 'p'));
        s.SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
        const std::string addr = std::string(r.level) == "4" ? "127.0.0.1" : std::string(r.addrLen, 'h');
        EXPECT_EQ(Thrown([&] { Through(s, proxy.Port(), r.level, addr, "80"); }), r.msg);
        // With OnError the refusal goes there and Connect returns.
        int errors = 0;
        s.OnError = [&](TObject*) { ++errors; };
        // A second try with the settings as the first left them. The same refusal now arrives
        // through OnError, and Connect returns without throwing.
        s.Connect();
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(s.State(), TSocketState::wsClosed);
        // Neither try may even open a connection to the proxy; 100 ms are allowed for one to turn
        // up.
        EXPECT_FALSE(ListenerHasConnection(proxy, 100));
    }
    // 255 bytes still fit: the proxy gets the name with its length byte.
    ScriptedSocks c("5", std::string(255, 'h'));
    EXPECT_EQ(c.proxy.Read(3), Bytes({5, 1, 0}));
    c.proxy.Send(Bytes({5, 0}));
    // Four fixed bytes, the length byte, the name and the port: 4 + 1 + 255 + 2 = 262.
    const std::string req = c.proxy.Read(4 + 1 + 255 + 2);
    ASSERT_EQ(req.size(), 262u);
    // Read as unsigned, because 255 in a signed char would compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(req[4]), 255u);
}

TEST(TCustomSocksWSocket, PropertyWriters) {
    TWSocket s;
    struct Level {
        const char* in;
        const char* stored;
    } levels[] = {{"4", "4"}, {"4a", "4A"}, {"4A", "4A"}, {"5", "5"}};
    for (const auto& l : levels) {
        s.SetSocksLevel(l.in);
        EXPECT_EQ(s.SocksLevel(), l.stored);
    }
    // The level is not trimmed, so " 5" is refused, whereas the server and port setters below
    // strip blanks. A refused value leaves the former one in place: "5", from the end of the loop
    // above.
    for (const char* bad : {"6", "", "4b", " 5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Thrown([&] { s.SetSocksLevel(bad); }), "Invalid socks level. Must be 4, 4A or 5.");
        EXPECT_EQ(s.SocksLevel(), "5");
    }
    s.SetSocksServer("  proxy.example  ");
    EXPECT_EQ(s.SocksServer(), "proxy.example");
    s.SetSocksPort(" 1080 ");
    EXPECT_EQ(s.SocksPort(), "1080");
    // Both refusals depend on the SOCKS server set above: Listen is turned down at once, while the
    // protocol is accepted by SetProto and refused only at Connect.
    EXPECT_EQ(Thrown([&] { s.Listen(); }), "Listening is not supported thru socks server");
    s.SetProto("udp");
    s.SetAddr("127.0.0.1");
    s.SetPort("9");
    EXPECT_EQ(Thrown([&] { s.Connect(); }), "TCP is the only protocol supported thru socks server");

    // An HTTP tunnel and SOCKS exclude each other.
    TWSocket t;
    t.SetHttpTunnelServer("tunnel.example");
    EXPECT_EQ(Thrown([&] { t.SetSocksServer("proxy.example"); }),
              "Can't use Socks when HTTP proxy is used as well");
    EXPECT_EQ(t.SocksServer(), "");
    t.SetSocksServer(""); // clearing is always allowed

    // Not while connected.
    ScriptedPeer peer;
    Recorder rec;
    TWSocket u;
    rec.Attach(u);
    // A direct connection without SOCKS. The three setters refuse all the same, and the checks
    // below find the values of a fresh socket unchanged.
    ASSERT_TRUE(ConnectTo(u, peer, rec));
    EXPECT_EQ(Thrown([&] { u.SetSocksLevel("4"); }), "Can't change socks level if not closed");
    EXPECT_EQ(Thrown([&] { u.SetSocksServer("x"); }), "Can't change socks server if not closed");
    EXPECT_EQ(Thrown([&] { u.SetSocksPort("1"); }), "Can't change socks port if not closed");
    EXPECT_EQ(u.SocksLevel(), "5");
    EXPECT_EQ(u.SocksServer(), "");
    EXPECT_EQ(u.SocksPort(), "");
}
