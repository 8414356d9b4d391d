// Whether the window can open: Qt aborts the process when its platform finds no display,
// so the program looks first and says so itself.
#pragma once

#include <string>

namespace lp {

struct DisplayEnvironment {
    std::string display;        // DISPLAY
    std::string waylandDisplay; // WAYLAND_DISPLAY
    std::string platform;       // QT_QPA_PLATFORM
    std::string runtimeDir;     // XDG_RUNTIME_DIR
    static DisplayEnvironment FromProcess();
};

// True when a platform other than X11 or Wayland is chosen (offscreen, vnc, ...), or when
// a local X server or Wayland compositor named by the environment accepts connections.
// Remote X displays (host:N) are taken on trust.
bool DisplayAvailable(const DisplayEnvironment& env);

} // namespace lp
