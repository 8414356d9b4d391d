/*
 * Decides whether a window could open by trying real connections to the display sockets that the
 * environment names, since a variable may be set while no server listens behind it. A chosen
 * platform that needs no display settles the question first, then Wayland is tried, then X11. Each
 * probe socket is closed at once.
 */
#include "app/DisplayCheck.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace lp {

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Connects to a local stream socket; an abstract name starts with a NUL byte.
bool CanConnect(const std::string& name) {
    sockaddr_un addr{};
    // The name must be shorter than sun_path so that the zeroed structure still ends a path with a
    // NUL.
    if (name.empty() || name.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A path's length includes its closing NUL, while an abstract name counts exactly its own
    // bytes. So "/tmp/.X11-unix/X0" adds 17 + 1, and its abstract form, with the NUL in front,
    // adds 18.
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] ? 1 : 0));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::close(fd);
    return ok;
}

bool X11Reachable(const std::string& display) {
    std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix") return true;
    std::string number = display.substr(colon + 1);
    // Drops the screen number: "unix:0.1" gives display 0 and the socket X0.
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string path = "/tmp/.X11-unix/X" + number;
    return CanConnect(std::string(1, '\0') + path) || CanConnect(path);
}

bool WaylandReachable(const std::string& name, const std::string& runtimeDir) {
    if (name[0] == '/') return CanConnect(name);
    if (runtimeDir.empty()) return false;
    return CanConnect(runtimeDir + "/" + name);
}

// A list such as "wayland;xcb" names platforms to try in turn.
bool ChoosesPlatformWithoutDisplay(const std::string& list) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t end = list.find(';', pos);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(pos, end - pos);
        // Plugin arguments after a colon are cut off, so "offscreen:x" counts as "offscreen".
        name = name.substr(0, name.find(':'));
        if (!name.empty() && name.rfind("xcb", 0) != 0 && name.rfind("wayland", 0) != 0) return true;
        pos = end + 1;
    }
    return false;
}

} // namespace

DisplayEnvironment DisplayEnvironment::FromProcess() {
    return {Env("DISPLAY"), Env("WAYLAND_DISPLAY"), Env("QT_QPA_PLATFORM"), Env("XDG_RUNTIME_DIR")};
}

bool DisplayAvailable(const DisplayEnvironment& env) {
    if (ChoosesPlatformWithoutDisplay(env.platform)) return true;
    if (!env.waylandDisplay.empty() && WaylandReachable(env.waylandDisplay, env.runtimeDir)) return true;
    return !env.display.empty() && X11Reachable(env.display);
}

} // namespace lp
