// LinkProbe: a window for testing HTTP and HTTPS connections to a web service.
#include <QApplication>

#include <cstdio>

#include "app/AppStartup.h"
#include "app/DisplayCheck.h"
#include "app/QtApplication.h"
#include "app/Unit2.h"

int main(int argc, char** argv) {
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
            lp::TForm2 form;
            form.show();
            rc = QApplication::exec();
        }
        lp::SetApplication(nullptr);
    }
    lp::StopNetworkUnits();
    return rc;
}
