// The session against another HTTP/2 implementation: nghttpd in clear text (prior knowledge) on
// a loopback port, with a plain blocking TCP socket carrying the session's bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/Http2Names.h"
#include "http/Http2Session.h"
#include "http/Http2Wire.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Loopback.h"

using namespace lp;
using namespace lp::test;

namespace {

constexpr const char* Nghttpd = "/usr/sbin/nghttpd";

// Owns one connected loopback descriptor. A failed socket() or connect() leaves fd_ at -1, so a
// negative Fd() is the sign of failure. Copying is deleted because two owners would close the same
// descriptor twice.
class Socket {
public:
    explicit Socket(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Everything the session has to say goes out on the socket.
bool Flush(THttp2Session& s, int fd) {
    // PendingOutput is asked again after each Consumed, and the loop ends once it returns an empty
    // view. Consumed runs only after the whole view has gone out, so a send that fails midway
    // leaves this view unconsumed.
    for (std::string_view v = s.PendingOutput(); !v.empty(); v = s.PendingOutput()) {
        std::size_t off = 0;
        while (off < v.size()) {
            // A send may take fewer bytes than it was offered, hence the running offset.
            // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE
            // would end the test process.
            const ssize_t n = ::send(fd, v.data() + off, v.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        s.Consumed(v.size());
    }
    return true;
}

struct PeerCase {
    const char* name;
    std::string path;
    THttp2Config config;
    int status;
};

THttp2Config Windows(std::uint32_t stream, std::int32_t connection) {
    THttp2Config c;
    c.initialWindowSize = stream;
    c.connectionWindowSize = connection;
    return c;
}

} // namespace

TEST(Http2Nghttpd, AFileNghttpdServesArrivesByteExact) {
    LP_REQUIRE_PROGRAM(Nghttpd);
    TempDir dir;
    std::string file(700000, '\0');
    // The products repeat every 256 bytes and the i / 4099 term shifts them, so a lost or moved
    // block is likely to show: byte 0 is 0, while byte 4352, a multiple of 256, is 0 + 1 = 1.
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>((i * 7919 + i / 4099) & 0xff);
    dir.Write("file.bin", file);
    dir.Write("small.txt", "small file\n");
    ChildProcess peer;
    const std::string log = dir.File("nghttpd.log");
    // The port is settled only while the process is being started, so the lambda builds the
    // argument list for whichever port it is handed.
    const int port = StartOnFreePort(peer, log, [&](int p) {
        return std::vector<std::string>{Nghttpd,    "--no-tls",       "-a", "127.0.0.1", "-d",
                                        dir.Path(), std::to_string(p)};
    });
    ASSERT_GT(port, 0) << "nghttpd did not start: " << ReadFile(log);

    const PeerCase cases[] = {
        {"default windows", "/file.bin", {}, 200},
        {"large windows", "/file.bin", Windows(1 << 24, 1 << 26), 200},
        {"small stream window", "/file.bin", Windows(4096, 65535), 200},
        {"a small file", "/small.txt", {}, 200},
        {"a missing file", "/missing.bin", {}, 404},
    };
    // One nghttpd serves all five cases, but each case has its own connection and session, so no
    // flow-control state carries over and the request is stream 1 each time.
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Socket sock(static_cast<std::uint16_t>(port));
        ASSERT_GE(sock.Fd(), 0) << "no connection to nghttpd";
        THttp2Session session(THttp2Role::h2Client, c.config);
        H2Recorder r;
        r.Attach(session);
        const std::int32_t id = session.SubmitRequest({{":method", "GET"},
                                                       {":scheme", "http"},
                                                       {":authority", "127.0.0.1:" + std::to_string(port)},
                                                       {":path", c.path},
                                                       {"user-agent", "linkprobe-test"}});
        ASSERT_EQ(id, 1) << session.SubmitError();
        char buf[16384];
        while (!r.streams[id].closed) {
            // Sending comes before waiting: the first pass carries the request, later ones what
            // the session queued while receiving. With the 4096-byte window, nghttpd would stall
            // partway through the 700000-byte file if window updates stayed unsent.
            ASSERT_TRUE(Flush(session, sock.Fd())) << "sending to nghttpd failed";
            pollfd p{sock.Fd(), POLLIN, 0};
            // A bound on a silent peer, not a timing expectation.
            ASSERT_EQ(::poll(&p, 1, 20000), 1) << "nghttpd sent nothing for 20 s";
            const ssize_t n = ::recv(sock.Fd(), buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << "nghttpd closed the connection";
            // The next recv overwrites buf, so the session has to take all n bytes now.
            ASSERT_EQ(session.Receive(buf, static_cast<std::size_t>(n)), static_cast<std::size_t>(n))
                << session.ErrorText();
        }
        const H2Message& m = r.streams[id];
        EXPECT_EQ(m.closeCode, Http2NoError) << Http2ErrorText(m.closeCode);
        EXPECT_EQ(FieldValue(m.head, ":status"), std::to_string(c.status));
        EXPECT_TRUE(m.ended);
        if (c.status == 200) {
            const std::string want = c.path == "/file.bin" ? file : "small file\n";
            EXPECT_EQ(FieldValue(m.head, "content-length"), std::to_string(want.size()));
            // Compared inside EXPECT_TRUE so that a mismatch prints two sizes, not 700000 binary
            // bytes.
            EXPECT_TRUE(m.body == want) << m.body.size() << " bytes of " << want.size();
        }
        // nghttpd's SETTINGS came and its limits are known.
        ASSERT_FALSE(r.settings.empty());
        EXPECT_GT(session.RemoteSetting(Http2SettingMaxConcurrentStreams), 0u);
        EXPECT_FALSE(session.Failed()) << session.ErrorText();
        // A clean goodbye.
        ASSERT_TRUE(session.SubmitGoaway(Http2NoError));
        EXPECT_TRUE(Flush(session, sock.Fd()));
    }
    EXPECT_TRUE(peer.Alive()) << ReadFile(log);
}
