// The window's request runner, pressed offscreen against nginx on loopback: what the result
// pane shows, the bodies sent, and the log files the presses write in the current folder.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/QtApplication.h"
#include "app/QtText.h"
#include "app/TestFiles.h"
#include "app/Unit2.h"
#include "http/HttpTestPeers.h"

using lp::TForm2;

namespace {

// Runs the test inside a fresh folder, so that the log files land there.
class InFolder {
public:
    InFolder() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.Path()); }
    ~InFolder() { std::filesystem::current_path(old_); }
    std::string File(const std::string& name) const { return dir_.File(name); }

private:
    lp::test::TempDir dir_;
    std::filesystem::path old_;
};

std::string MemoText(const TForm2& form) {
    return lp::QStringToBytes(form.Memo1->toPlainText());
}

} // namespace

TEST(TForm2Runner, GetPostAndErrorsShowInTheResultPane) {
    lp::test::NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("a.txt", "hello from nginx");
    InFolder folder;
    lp::test::TempDir settings;
    TForm2 form(settings.File("none.ini"));
    std::vector<std::string> errors;
    form.ShowError = [&](const std::string& e) { errors.push_back(e); };

    {
        SCOPED_TRACE("Get shows the body");
        form.EditGetUrl->setText(lp::BytesToQString(nginx.Url("/a.txt")));
        form.EditPassword->setText(QStringLiteral("SeCrEtPw"));
        form.ButtonGetClick();
        EXPECT_EQ(MemoText(form), "hello from nginx");
        EXPECT_TRUE(form.ButtonGet->isEnabled());
        EXPECT_EQ(form.Client(), nullptr);
    }
    const auto logSize1 = std::filesystem::file_size(folder.File("IcsLog.log"));
    EXPECT_GT(logSize1, 0u);
    {
        SCOPED_TRACE("Post sends the memo's lines joined by CR LF");
        form.Memo1->clear();
        form.EditPostUrl->setText(lp::BytesToQString(nginx.Url("/echo")));
        form.Memo2->setPlainText(QStringLiteral("{\"a\":1,\n\"b\":2}"));
        form.ButtonPostClick();
        EXPECT_EQ(MemoText(form), "{\"a\":1,\n\"b\":2}"); // the echo, its CR LF shown as one break
    }
    {
        SCOPED_TRACE("a 404 on Get");
        form.Memo1->clear();
        form.EditGetUrl->setText(lp::BytesToQString(nginx.Url("/status/404")));
        form.ButtonGetClick();
        EXPECT_EQ(MemoText(form), "Error Code : 404\nNot Found\n500");
    }
    {
        SCOPED_TRACE("a 404 on Post");
        form.Memo1->clear();
        form.EditPostUrl->setText(lp::BytesToQString(nginx.Url("/status/404")));
        form.ButtonPostClick();
        EXPECT_EQ(MemoText(form), "Not Found\n");
        const std::string debugLog = lp::test::ReadFile(folder.File("DebugLog.log"));
        EXPECT_EQ(debugLog.rfind("~~~~~LOG INFORMATION @ ", 0), 0u) << debugLog;
        EXPECT_NE(debugLog.find("\r\nNot Found\r\n"), std::string::npos) << debugLog;
    }
    const std::string log = lp::test::ReadFile(folder.File("IcsLog.log"));
    EXPECT_GT(log.size(), logSize1) << "every press appends to the log";
    EXPECT_EQ(log.find("SeCrEtPw"), std::string::npos);
    EXPECT_TRUE(errors.empty());
}

TEST(TForm2Runner, ChecksAndRadioButtonsBuildTheContext) {
    lp::test::TempDir settings;
    TForm2 form(settings.File("none.ini"));
    EXPECT_TRUE(form.CollectSslOptions().Empty());
    for (QCheckBox* b : {form.sslOpt_NO_SSLv2, form.sslOpt_NO_SSLv3, form.sslOpt_NO_TLSv1,
                         form.sslOpt_NO_TLSv1_1, form.sslOpt_NO_TLSv1_2})
        b->setChecked(true);
    using O = lp::TSslOption;
    EXPECT_EQ(form.CollectSslOptions(),
              (lp::TSslOptions{O::sslOpt_NO_SSLv2, O::sslOpt_NO_SSLv3, O::sslOpt_NO_TLSv1,
                               O::sslOpt_NO_TLSv1_1, O::sslOpt_NO_TLSv1_2}));
    form.BuildClient();
    EXPECT_EQ(form.Context()->SslVersionMethod(), lp::TSslVersionMethod::sslBestVer);
    EXPECT_EQ(form.Client()->SslContext(), form.Context());
    EXPECT_EQ(form.Client()->IcsLogger()->LogOptions().Bits(), 3514u);
    form.FreeClient();
    form.RadioButton_sslTLS_V1_2->setChecked(true);
    form.BuildClient();
    EXPECT_EQ(form.Context()->SslVersionMethod(), lp::TSslVersionMethod::sslTLS_V1_2);
    form.FreeClient();
}

TEST(TForm2Runner, WindowStaysResponsiveAndAPressDuringATestStartsNothing) {
    // The window's own event loop must run inside the client's wait.
    lp::TQtApplication application;
    lp::SetApplication(&application);
    std::atomic<int> requests{0};
    lp::test::ScriptedHttpPeer peer([&](lp::test::PeerConn& conn, int) {
        if (conn.ReadRequest().empty()) return;
        ++requests;
        conn.Pause(800);
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nslow");
    });
    InFolder folder;
    lp::test::TempDir settings;
    TForm2 form(settings.File("none.ini"));
    form.EditGetUrl->setText(lp::BytesToQString(peer.Url("/slow")));
    int ticks = 0;
    bool disabledDuringTest = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        if (form.TestRunning()) {
            disabledDuringTest = !form.ButtonGet->isEnabled() && !form.ButtonPost->isEnabled();
            form.ButtonGetClick(); // ignored: a test is running
            form.ButtonPostClick();
        }
    });
    timer.start(50);
    form.ButtonGetClick();
    timer.stop();
    lp::SetApplication(nullptr);
    EXPECT_EQ(MemoText(form), "slow");
    EXPECT_GE(ticks, 5) << "the window's timer stalled while the request waited";
    EXPECT_TRUE(disabledDuringTest);
    EXPECT_EQ(requests.load(), 1);
    EXPECT_TRUE(form.ButtonGet->isEnabled());
}
