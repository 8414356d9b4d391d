// LinkProbe: a window for testing HTTP and HTTPS connections to a web service.
#include <QApplication>
#include <QtGlobal>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/AppStartup.h"
#include "app/DisplayCheck.h"
#include "app/ProgramVersion.h"
#include "app/QtApplication.h"
#include "app/Unit2.h"

namespace {

// Answers the help and version options, refuses to start without a display, and otherwise runs the
// window between starting and stopping the network units. Nested scopes fix the teardown order:
// the form goes first, then the application objects, and the network units last.
constexpr const char* Usage =
    "Usage: linkprobe [--help | --version] [Qt options]\n"
    "\n"
    "Opens the LinkProbe window, which tests HTTP and HTTPS connections to a web service: a\n"
    "GET or a POST with the URLs, credentials and POST body of its inputs, TLS versions\n"
    "switched off or forced, and a scan of the TLS versions a server accepts.\n"
    "\n"
    "The inputs start from the settings file beside the program (the program's path with\n"
    "\".ini\" in place of its extension), section [CONNECTION]: GetUrl, PostUrl, PostLine,\n"
    "Username, Password and MaxShownBodyBytes. The file is read once and never written.\n"
    "Each test appends its protocol log to IcsLog.log in the current folder.\n"
    "\n"
    "It needs a graphical display; without one, linkprobe-cli runs the same tests.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  --version      show the version, OpenSSL's and Qt's, and exit\n";

} // namespace

int main(int argc, char** argv) {
    // Answered before anything needs a display, so that they work everywhere.
    for (int i = 1; i < argc; ++i) {
        // The arguments are read in order and the first match wins: "--version --help" prints the
        // version.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            const std::string text = lp::ProgramVersionText("linkprobe") + "Qt " + qVersion() + "\n";
            std::fputs(text.c_str(), stdout);
            return 0;
        }
    }
    // Checked first because QApplication ends the whole process when it cannot connect to a
    // display; this way the user gets a plain message and exit code 1.
    if (!lp::DisplayAvailable(lp::DisplayEnvironment::FromProcess())) {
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
            // The inner scope destroys the form while the registered application object is still
            // in place; only then is the registration cleared.
            lp::TForm2 form;
            form.show();
            rc = QApplication::exec();
        }
        lp::SetApplication(nullptr);
    }
    // Reached after the form and both application objects are gone, so nothing they own outlives
    // the network units.
    lp::StopNetworkUnits();
    return rc;
}
