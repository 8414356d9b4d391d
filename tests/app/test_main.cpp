// Runs the app tests inside one QApplication on the offscreen platform.
//
// With --settings-child the program instead builds the window from the settings file
// beside itself and prints what it read, one "Key=hex" line per input; the window tests
// start a copy of this program that way from another folder.
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "app/AppStartup.h"
#include "app/QtText.h"
#include "app/TestFiles.h"
#include "app/Unit2.h"

namespace {

int SettingsChild(int argc, char** argv) {
    QApplication app(argc, argv);
    lp::TForm2 form;
    auto line = [](const char* key, const QString& text) {
        std::printf("%s=%s\n", key, lp::test::Hex(lp::QStringToBytes(text)).c_str());
    };
    line("Settings", QString::fromStdString(form.SettingsPath()));
    line("GetUrl", form.EditGetUrl->text());
    line("PostUrl", form.EditPostUrl->text());
    line("PostLine", form.Memo2->toPlainText());
    line("Username", form.EditUsername->text());
    line("Password", form.EditPassword->text());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    lp::StartNetworkUnits();
    int rc;
    if (argc > 1 && std::strcmp(argv[1], "--settings-child") == 0) {
        rc = SettingsChild(argc, argv);
    } else {
        ::testing::InitGoogleTest(&argc, argv);
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    lp::StopNetworkUnits();
    return rc;
}
