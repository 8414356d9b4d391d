// LinkProbe: a window for testing HTTP and HTTPS connections to a web service.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/AppStartup.h"
#include "app/QtApplication.h"
#include "app/Unit2.h"

namespace {

bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Qt aborts when its platform cannot open a display, so look before it tries. A platform
// chosen in QT_QPA_PLATFORM other than X11 or Wayland (offscreen, vnc, ...) needs neither.
bool DisplayAvailable() {
    if (Set("DISPLAY") || Set("WAYLAND_DISPLAY")) return true;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform) return false;
    std::string list(platform);
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t end = list.find(';', pos);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(pos, end - pos);
        name = name.substr(0, name.find(':'));
        if (!name.empty() && name.rfind("xcb", 0) != 0 && name.rfind("wayland", 0) != 0) return true;
        pos = end + 1;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (!DisplayAvailable()) {
        std::fputs("LinkProbe cannot open its window because no graphical display is available.\n", stderr);
        return 1;
    }
    lp::StartNetworkUnits();
    int rc = 0;
    {
        QApplication app(argc, argv);
        lp::TQtApplication application;
        lp::SetApplication(&application);
        {
            lp::TForm2 form;
            form.show();
            rc = QApplication::exec();
        }
        lp::SetApplication(nullptr);
    }
    lp::StopNetworkUnits();
    return rc;
}
