/*
 * Runs DisplayAvailable against a table of environments and expected answers, with no real X or
 * Wayland server needed for the displays that should answer. A listening local socket plays the
 * server, because accepting a connection is what makes a local display count as present. The test
 * first looks for one X display number that nothing answers and one it can serve itself, then adds
 * a Wayland socket in a temporary folder. Both sockets have to stay open until the table is done,
 * since the positive rows connect to them.
 */
#include "app/DisplayCheck.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "app/TestFiles.h"

using lp::DisplayAvailable;
using lp::DisplayEnvironment;

namespace {

// A listening local socket standing in for a display server; an abstract name starts with
// a NUL byte.
class FakeServer {
public:
    explicit FakeServer(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        // The length decides where an abstract name ends, so no terminator is counted for it: a
        // NUL plus "/tmp/.X11-unix/X4000" gives 21 bytes. A file path counts one more for its
        // closing NUL, which the zeroed address already holds.
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] ? 1 : 0));
        // A name already in use makes bind fail, and the caller reads that from Ok() and tries
        // another number. Nobody calls accept: a client's connect completes from the listen
        // backlog.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0;
    }
    ~FakeServer() { ::close(fd_); }
    bool Ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

} // namespace

TEST(DisplayCheck, FindsOnlyDisplaysThatAnswer) {
    // A display number with no X server, and one whose abstract socket we serve ourselves.
    int freeNo = 0, servedNo = 0;
    std::unique_ptr<FakeServer> x;
    // Zero means "not found yet". The first unanswered number is kept unserved by the continue, so
    // the served one is a different number: with nothing running, 4000 becomes freeNo and 4001
    // servedNo.
    for (int n = 4000; n < 4100 && (!freeNo || !servedNo); ++n) {
        if (!freeNo && !DisplayAvailable({":" + std::to_string(n), "", "", ""})) {
            freeNo = n;
            continue;
        }
        if (!servedNo) {
            auto s =
                std::make_unique<FakeServer>(std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(n));
            if (s->Ok()) {
                servedNo = n;
                x = std::move(s);
            }
        }
    }
    ASSERT_TRUE(freeNo && servedNo);
    lp::test::TempDir runtime;
    FakeServer wayland(runtime.File("wayland-7"));
    ASSERT_TRUE(wayland.Ok());
    const std::string served = ":" + std::to_string(servedNo), unserved = ":" + std::to_string(freeNo);
    const std::string rt = runtime.Path().string();

    struct Case {
        const char* what;
        DisplayEnvironment env;
        bool expected;
    } cases[] = {
        {"nothing set", {"", "", "", ""}, false},
        {"X display that answers", {served, "", "", ""}, true},
        {"X display with screen", {"unix" + served + ".0", "", "", ""}, true},
        {"stale X display", {unserved, "", "", ""}, false},
        {"malformed display", {"nonsense", "", "", ""}, false},
        {"remote X display taken on trust", {"remotehost:10.0", "", "", ""}, true},
        {"Wayland that answers", {"", "wayland-7", "", rt}, true},
        {"Wayland by full path", {"", runtime.File("wayland-7"), "", ""}, true},
        {"stale Wayland", {"", "wayland-9", "", rt}, false},
        {"Wayland without runtime folder", {"", "wayland-7", "", ""}, false},
        {"stale Wayland, X answers", {served, "wayland-9", "", rt}, true},
        {"offscreen needs no display", {"", "", "offscreen", ""}, true},
        {"vnc with options", {"", "", "vnc:size=800x600", ""}, true},
        {"xcb chosen, nothing set", {"", "", "xcb", ""}, false},
        {"list of display platforms", {"", "", "wayland;xcb", ""}, false},
        {"list ending in offscreen", {"", "", "xcb;offscreen", ""}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DisplayAvailable(c.env), c.expected);
    }
}
