// The window's request runner, pressed offscreen against nginx on loopback, plain and TLS: what
// the result pane shows, the bodies the server received, and the log files the presses write in
// the current folder. The runner keeps its TLS context's defaults, so the tests make OpenSSL's
// default verify paths point at the test CA.
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>
#include <QTimer>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "app/QtApplication.h"
#include "app/QtText.h"
#include "app/Http2Tests.h"
#include "app/TestFiles.h"
#include "app/Unit2.h"
#include "http/HttpTestPeers.h"
#include "http/ServerPeers.h"
#include "support/TestPki.h"
#include "support/Text.h"

using lp::TForm2;
using lp::test::NginxPeer;
using lp::test::Pki;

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

// Makes OpenSSL's default verify paths trust exactly one CA file while it lives.
class TrustedCa {
public:
    explicit TrustedCa(const std::string& caFile) {
        for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        Trust(caFile);
        ::setenv("SSL_CERT_DIR", noCerts_.Path().c_str(), 1);
    }
    ~TrustedCa() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    void Trust(const std::string& caFile) { ::setenv("SSL_CERT_FILE", caFile.c_str(), 1); }

private:
    lp::test::TempDir noCerts_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string MemoText(const TForm2& form) {
    return lp::QStringToBytes(form.Memo1->toPlainText());
}

// Whether this process holds the file open.
bool OpenHere(const std::string& file) {
    const auto target = std::filesystem::weakly_canonical(file);
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkEc;
        if (std::filesystem::read_symlink(fd.path(), linkEc) == target) return true;
    }
    return false;
}

using lp::test::CountOf;

// nginx's access log is written once the answer is out: wait for the body to be recorded.
std::vector<std::string> EchoedBodies(const NginxPeer& nginx, std::size_t count) {
    for (int i = 0; i < 100 && nginx.EchoedBodies().size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return nginx.EchoedBodies();
}

// One "DebugLog.log" entry: the header with the local date and time (in the locale's words),
// then the message.
const std::regex
    DebugLogEntry(R"((~~~~~(?:LOG|Authentication) INFORMATION @ )[^\r\n]*[0-9][^\r\n]*\r\n([^\r\n]*)\r\n)");

// The entries of "DebugLog.log" as (header, message) pairs; the text must hold nothing else.
std::vector<std::pair<std::string, std::string>> DebugLogEntries(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::size_t consumed = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), DebugLogEntry), end; it != end; ++it) {
        EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed) << text;
        consumed = static_cast<std::size_t>(it->position() + it->length());
        entries.emplace_back((*it)[1], (*it)[2]);
    }
    EXPECT_EQ(consumed, text.size()) << text;
    return entries;
}

// A window without a settings file, working in a folder of its own (where its log files go),
// whose error boxes are collected.
struct WindowUnderTest {
    InFolder folder;
    lp::test::TempDir settings;
    TForm2 form;
    std::vector<std::string> errors;
    // With settingsText, the window reads that settings file.
    explicit WindowUnderTest(const std::string& settingsText = {}) : form(SettingsFile(settings, settingsText)) {
        form.ShowError = [this](const std::string& e) { errors.push_back(e); };
    }
    static std::string SettingsFile(const lp::test::TempDir& dir, const std::string& text) {
        if (text.empty()) return dir.File("none.ini");
        lp::test::WriteFile(dir.File("linkprobe.ini"), text);
        return dir.File("linkprobe.ini");
    }
};

class TForm2Presses : public ::testing::TestWithParam<bool> {};

} // namespace

// Every press against one server, plain or TLS: the pane's text for each outcome, the bytes the
// server received, and the two log files. Each press builds its own client, logger and (over
// TLS) connection with its own handshake.
TEST_P(TForm2Presses, ShowBodiesErrorsAndKeepTheLogs) {
    const bool tls = GetParam();
    NginxPeer nginx("", tls ? std::optional<NginxPeer::Tls>(NginxPeer::Tls{Pki().chain, Pki().serverKey})
                            : std::nullopt);
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("a.txt", "hello from nginx");
    TrustedCa trust(Pki().caCert);
    WindowUnderTest window;
    TForm2& form = window.form;
    std::vector<std::string>& errors = window.errors;
    form.EditUsername->setText(QStringLiteral("bob"));
    form.EditPassword->setText(QStringLiteral("SeCrEtPw"));
    const std::string basicValue = "Ym9iOlNlQ3JFdFB3"; // bob:SeCrEtPw

    struct Row {
        const char* name;
        bool post;
        const char* path;
        const char* memo2;
        std::string shown;      // the pane after the press
        const char* bodyEchoed; // what the server received, for /echo
    } rows[] = {
        {"Get shows the body", false, "/a.txt", "", "hello from nginx", nullptr},
        {"Get sends Basic credentials", false, "/hdr", "", "", nullptr},
        {"Post sends the memo's lines joined by CR LF", true, "/echo", "{\"a\":1,\n\"b\":2}",
         "{\"a\":1,\n\"b\":2}", "{\"a\":1,\r\n\"b\":2}"},
        {"Post of an empty memo", true, "/echo", "", "", ""},
        {"Post of a memo ending in a line break", true, "/echo", "x\n", "x\n", "x\r\n"},
        {"404 on Get", false, "/status/404", "", "Error Code : 404\nNot Found\n500", nullptr},
        {"404 on Post", true, "/status/404", "z", "Not Found\n", nullptr},
    };
    std::uintmax_t logSize = 0;
    std::size_t echoes = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        form.Memo1->clear();
        form.Memo2->setPlainText(QString::fromLatin1(r.memo2));
        const QString url = lp::BytesToQString(nginx.Url(r.path));
        if (r.post) {
            form.EditPostUrl->setText(url);
            form.ButtonPostClick();
        } else {
            form.EditGetUrl->setText(url);
            form.ButtonGetClick();
        }
        if (std::string(r.path) == "/hdr")
            EXPECT_NE(MemoText(form).find(" auth=Basic " + basicValue), std::string::npos) << MemoText(form);
        else
            EXPECT_EQ(MemoText(form), r.shown);
        if (r.bodyEchoed) {
            const auto bodies = EchoedBodies(nginx, ++echoes);
            ASSERT_EQ(bodies.size(), echoes);
            EXPECT_EQ(bodies.back(), r.bodyEchoed);
        }
        EXPECT_EQ(form.Client(), nullptr);
        EXPECT_TRUE(form.ButtonGet->isEnabled() && form.ButtonPost->isEnabled());
        // Each press appends to the log and closes it again.
        const std::uintmax_t size = std::filesystem::file_size(window.folder.File("IcsLog.log"));
        EXPECT_GT(size, logSize);
        logSize = size;
        EXPECT_FALSE(OpenHere(window.folder.File("IcsLog.log")));
    }
    const std::string log = lp::test::ReadFile(window.folder.File("IcsLog.log"));
    EXPECT_EQ(log.find("SeCrEtPw"), std::string::npos);
    EXPECT_EQ(log.find(basicValue), std::string::npos) << "the Authorization value was logged";
    EXPECT_NE(log.find("Authorization: Basic ********"), std::string::npos);
    EXPECT_EQ(CountOf(log, "StartSslHandshake"), tls ? static_cast<int>(std::size(rows)) : 0);
    const auto entries = DebugLogEntries(lp::test::ReadFile(window.folder.File("DebugLog.log")));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], std::make_pair(std::string("~~~~~LOG INFORMATION @ "), std::string("Not Found")));
    EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Schemes, TForm2Presses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Https" : "Http";
                         });

// A protocol log that cannot be opened (here a folder stands where the file would be) is a
// warning in the pane; the test runs all the same.
TEST(TForm2Runner, LogThatCannotBeOpenedOnlyWarns) {
    NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("a.txt", "logged or not");
    WindowUnderTest window;
    std::filesystem::create_directory(window.folder.File("IcsLog.log"));
    window.form.EditGetUrl->setText(lp::BytesToQString(nginx.Url("/a.txt")));
    window.form.ButtonGetClick();
    const std::string shown = MemoText(window.form);
    EXPECT_EQ(shown.rfind("Warning: no protocol log: ", 0), 0u) << shown;
    EXPECT_EQ(shown.substr(shown.find('\n') + 1), "logged or not") << shown;
    EXPECT_TRUE(window.errors.empty());
}

// A line break in a field that goes into the request line or a header line gives an error box
// naming the field, and nothing is sent: the server sees no connection, the pane stays empty and
// the next press works.
TEST(TForm2Runner, LineBreakInAFieldGivesAnErrorBoxAndSendsNothing) {
    lp::test::ScriptedHttpPeer peer([](lp::test::PeerConn& conn, int) {
        if (conn.ReadRequest().empty()) return;
        conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nsent");
    });
    WindowUnderTest window;
    TForm2& form = window.form;
    const std::string url = peer.Url("/x");
    struct Row {
        const char* name;
        bool post;
        std::string getUrl, postUrl, user;
        std::string error;
    } rows[] = {
        {"CR LF in the Get URL", false, url + "\r\nX-Injected: yes", url, "",
         "The Get URL \"" + url +
             "\\r\\nX-Injected: yes\" holds a line break (CR or LF) or a NUL byte. Nothing was sent."},
        {"LF in the Post URL", true, url, url + "\n", "",
         "The Post URL \"" + url + "\\n\" holds a line break (CR or LF) or a NUL byte. Nothing was sent."},
        {"CR in the user name", false, url, url, "bob\r",
         "The user name \"bob\\r\" holds a line break (CR or LF) or a NUL byte. Nothing was sent."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        form.Memo1->clear();
        window.errors.clear();
        form.EditGetUrl->setText(lp::BytesToQString(r.getUrl));
        form.EditPostUrl->setText(lp::BytesToQString(r.postUrl));
        form.EditUsername->setText(lp::BytesToQString(r.user));
        ASSERT_EQ(lp::QStringToBytes((r.post ? form.EditPostUrl : form.EditGetUrl)->text()),
                  r.post ? r.postUrl : r.getUrl);
        if (r.post)
            form.ButtonPostClick();
        else
            form.ButtonGetClick();
        EXPECT_EQ(window.errors, std::vector<std::string>{r.error});
        EXPECT_EQ(MemoText(form), "");
        EXPECT_EQ(form.Client(), nullptr);
        EXPECT_TRUE(form.ButtonGet->isEnabled() && form.ButtonPost->isEnabled());
        EXPECT_EQ(peer.Connections(), 0);
    }
    window.errors.clear();
    form.EditUsername->setText(QString());
    form.EditGetUrl->setText(lp::BytesToQString(url));
    form.ButtonGetClick();
    EXPECT_EQ(MemoText(form), "sent");
    EXPECT_TRUE(window.errors.empty());
}

// A server that speaks TLS 1.3 only: the default version succeeds, a forced TLS 1.2 fails, and a
// server that the default paths do not trust fails its handshake; the next press is unharmed.
TEST(TForm2Runner, HandshakeFailuresAndForcedVersions) {
    NginxPeer nginx("", NginxPeer::Tls{Pki().chain, Pki().serverKey, "TLSv1.3"});
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("a.txt", "tls13 only");
    TrustedCa trust(Pki().caCert);
    WindowUnderTest window;
    TForm2& form = window.form;
    std::vector<std::string>& errors = window.errors;
    form.EditGetUrl->setText(lp::BytesToQString(nginx.Url("/a.txt")));
    form.EditPostUrl->setText(lp::BytesToQString(nginx.Url("/echo")));
    form.Memo2->setPlainText(QStringLiteral("{}"));

    // A failed handshake ends with the code of the connection that the client then aborts.
    const std::string untrusted =
        "self-signed certificate in certificate chain (depth 1, subject CN=LinkProbe Test Root CA)";
    struct Row {
        const char* name;
        QRadioButton* version;
        std::string ca;
        bool post;
        std::string shown;
    } rows[] = {
        {"Default", form.RadioButton_Default, Pki().caCert, false, "tls13 only"},
        {"forced TLS 1.2", form.RadioButton_sslTLS_V1_2, Pki().caCert, false,
         "Error Code : 10053\nSSL handshake failed: tlsv1 alert protocol version\n500"},
        {"untrusted server, Get", form.RadioButton_Default, Pki().otherCaCert, false,
         "Error Code : 10053\nSSL handshake failed: " + untrusted + "\n500"},
        {"untrusted server, Post", form.RadioButton_Default, Pki().otherCaCert, true,
         "SSL handshake failed: " + untrusted + "\n"},
        {"Default again", form.RadioButton_Default, Pki().caCert, true, "{}"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        form.Memo1->clear();
        r.version->setChecked(true);
        trust.Trust(r.ca);
        if (r.post)
            form.ButtonPostClick();
        else
            form.ButtonGetClick();
        EXPECT_EQ(MemoText(form), r.shown);
    }
    const auto entries = DebugLogEntries(lp::test::ReadFile(window.folder.File("DebugLog.log")));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0],
              std::make_pair(std::string("~~~~~LOG INFORMATION @ "), "SSL handshake failed: " + untrusted));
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
    WindowUnderTest window;
    TForm2& form = window.form;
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

namespace {

// The text of a details tab's view.
std::string TabText(const QPlainTextEdit* view) {
    return lp::QStringToBytes(view->toPlainText());
}

// Log text without the time stamps at the start of each entry: the file and the Log tab stamp
// the same line each just before writing it, so the two may differ by a millisecond.
std::string WithoutStamps(std::string text) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            lf += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            lf += text[i];
        }
    }
    static const std::regex stamp(R"((^|\n)\d\d:\d\d:\d\d:\d\d\d )");
    return std::regex_replace(lf, stamp, "$1");
}

// The window program's event loop runs inside the client's waits while it lives.
struct WindowLoop {
    lp::TQtApplication application;
    WindowLoop() { lp::SetApplication(&application); }
    ~WindowLoop() { lp::SetApplication(nullptr); }
};

} // namespace

// After each press the Response tab holds the final status line and header lines, and the Log
// tab exactly the lines that press added to "IcsLog.log", nothing of the tests before it.
TEST(TForm2Details, ResponseAndLogTabsShowThisTestOnly) {
    NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("a.txt", "hello from nginx");
    WindowUnderTest window;
    TForm2& form = window.form;
    form.EditUsername->setText(QStringLiteral("bob"));
    form.EditPassword->setText(QStringLiteral("SeCrEtPw"));
    struct Row {
        const char* name;
        bool post;
        const char* path;
        const char* statusLine;
        const char* headerLine; // one of the lines that must follow it
    } rows[] = {
        {"Get of a file", false, "/a.txt", "HTTP/1.1 200 OK", "Content-Length: 16"},
        {"Get answered 404", false, "/status/404", "HTTP/1.1 404 Not Found", "Content-Type: text/html"},
        {"Post", true, "/echo", "HTTP/1.1 200 OK", "Content-Type: application/octet-stream"},
    };
    std::string logBefore;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString url = lp::BytesToQString(nginx.Url(r.path));
        if (r.post) {
            form.EditPostUrl->setText(url);
            form.Memo2->setPlainText(QStringLiteral("{}"));
            form.ButtonPostClick();
        } else {
            form.EditGetUrl->setText(url);
            form.ButtonGetClick();
        }
        const std::string response = TabText(form.Details->ResponseText);
        EXPECT_EQ(response.substr(0, response.find('\n')), r.statusLine) << response;
        EXPECT_NE(response.find("\n" + std::string(r.headerLine) + "\n"), std::string::npos) << response;
        EXPECT_NE(response.find("\nServer: nginx"), std::string::npos) << response;
        EXPECT_EQ(response.find("\n\n"), std::string::npos) << "no blank line, no body: " << response;
        EXPECT_EQ(form.LastDetails().responseHeader.front(), r.statusLine);

        const std::string log = lp::test::ReadFile(window.folder.File("IcsLog.log"));
        ASSERT_EQ(log.compare(0, logBefore.size(), logBefore), 0);
        const std::string thisTest = log.substr(logBefore.size());
        logBefore = log;
        const std::string tab = TabText(form.Details->LogText);
        ASSERT_FALSE(tab.empty());
        EXPECT_EQ(WithoutStamps(tab) + "\n", WithoutStamps(thisTest));
        EXPECT_NE(tab.find(r.path), std::string::npos) << tab;
        EXPECT_EQ(tab.find("SeCrEtPw"), std::string::npos);
        EXPECT_EQ(tab.find("Ym9iOlNlQ3JFdFB3"), std::string::npos) << "the Authorization value was shown";
    }
    EXPECT_TRUE(window.errors.empty());
}

// A log file that cannot be opened leaves the Log tab filled all the same.
TEST(TForm2Details, LogTabFilledWithoutTheLogFile) {
    NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("a.txt", "x");
    WindowUnderTest window;
    std::filesystem::create_directory(window.folder.File("IcsLog.log"));
    window.form.EditGetUrl->setText(lp::BytesToQString(nginx.Url("/a.txt")));
    window.form.ButtonGetClick();
    EXPECT_NE(TabText(window.form.Details->LogText).find("/a.txt"), std::string::npos);
    EXPECT_EQ(TabText(window.form.Details->ResponseText).rfind("HTTP/1.1 200 OK\n", 0), 0u);
}

// Cancel against a peer that accepts and never answers (plain, and one that never answers a
// TLS hello): the press ends within a second of the click, the pane says the test was cancelled,
// the connection is closed, no error is recorded, and the next press works. Closing the window
// during a test cancels it the same way.
TEST(TForm2Details, CancelEndsAHungTestAndTheNextPressWorks) {
    WindowLoop loop;
    std::atomic<int> silentAccepted{0};
    std::atomic<int> closedByClient{0};
    lp::test::ScriptedHttpPeer peer([&](lp::test::PeerConn& conn, int index) {
        if (index % 2 == 0) {
            ++silentAccepted;
            if (conn.ClientCloses(20000)) ++closedByClient;
            return;
        }
        if (conn.ReadRequest().empty()) return;
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nanswer" +
                  std::to_string(index));
    });
    WindowUnderTest window;
    TForm2& form = window.form;
    const std::string https = "https://127.0.0.1:" + peer.Port() + "/hung";
    struct Row {
        const char* name;
        bool post;
        std::string url;
        bool closeWindow; // the window is closed instead of pressing Cancel
    } rows[] = {
        {"Get", false, peer.Url("/hung"), false},
        {"Post", true, peer.Url("/hung"), false},
        {"Get over TLS", false, https, false},
        {"window closed during a Get", false, peer.Url("/hung"), true},
    };
    int round = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        form.Memo1->clear();
        EXPECT_FALSE(form.ButtonCancel->isEnabled());
        form.EditGetUrl->setText(lp::BytesToQString(r.post ? peer.Url("/next") : r.url));
        form.EditPostUrl->setText(lp::BytesToQString(r.post ? r.url : peer.Url("/next")));
        form.Memo2->setPlainText(QStringLiteral("{}"));

        // Click Cancel once the peer holds the connection and the request has had time to go.
        const int accepted = silentAccepted.load() + 1;
        bool enabledWhileRunning = false;
        using Clock = std::chrono::steady_clock;
        Clock::time_point seen{}, clicked{};
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (silentAccepted.load() < accepted || clicked != Clock::time_point{}) return;
            const auto now = Clock::now();
            if (seen == Clock::time_point{}) seen = now;
            if (now - seen < std::chrono::milliseconds(200)) return;
            enabledWhileRunning = form.ButtonCancel->isEnabled() && !form.ButtonGet->isEnabled();
            clicked = now;
            if (r.closeWindow)
                form.close();
            else
                QTest::mouseClick(form.ButtonCancel, Qt::LeftButton);
        });
        poll.start(20);
        const auto started = Clock::now();
        if (r.post)
            form.ButtonPostClick();
        else
            form.ButtonGetClick();
        const auto ended = Clock::now();
        poll.stop();
        ASSERT_NE(clicked, Clock::time_point{})
            << "the test ended by itself after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count() << " ms";
        EXPECT_LT(ended - clicked, std::chrono::seconds(1));
        EXPECT_TRUE(enabledWhileRunning);
        EXPECT_TRUE(form.TestCancelled());
        EXPECT_EQ(MemoText(form), TForm2::CancelledText);
        EXPECT_FALSE(form.ButtonCancel->isEnabled());
        EXPECT_TRUE(form.ButtonGet->isEnabled() && form.ButtonPost->isEnabled());
        EXPECT_EQ(form.Client(), nullptr);
        EXPECT_EQ(TabText(form.Details->ResponseText), "No response was received.");
        EXPECT_FALSE(TabText(form.Details->LogText).empty());
        for (int i = 0; i < 100 && closedByClient.load() < accepted; ++i)
            QTest::qWait(20);
        EXPECT_EQ(closedByClient.load(), accepted) << "the hung connection was left open";

        // The other button, against the answering side of the peer.
        form.Memo1->clear();
        if (r.post)
            form.ButtonGetClick();
        else
            form.ButtonPostClick();
        round += 2;
        EXPECT_EQ(MemoText(form), "answer" + std::to_string(round - 1));
        EXPECT_FALSE(form.TestCancelled());
        EXPECT_EQ(TabText(form.Details->ResponseText).rfind("HTTP/1.1 200 OK\n", 0), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(window.folder.File("DebugLog.log")));
    EXPECT_TRUE(window.errors.empty());
}

// The Timing and TLS tabs after a Get over TLS that is redirected: one block of phases per
// exchange; the session and the chain of each connection, whose certificate (five days left)
// shows its validity in red.
TEST(TForm2Details, TimingAndTlsTabsAfterAnHttpsGet) {
    lp::test::TempDir certs;
    const std::string mk = "cd '" + certs.Path().string() +
                           "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
                           "key.pem -out cert.pem -subj /CN=localhost -addext "
                           "subjectAltName=DNS:localhost,IP:127.0.0.1 -days 5 >/dev/null 2>&1";
    ASSERT_EQ(std::system(mk.c_str()), 0);
    NginxPeer nginx("    location = /moved { return 302 /a.txt; }\n",
                    NginxPeer::Tls{certs.File("cert.pem"), certs.File("key.pem"), "TLSv1.2 TLSv1.3"});
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("a.txt", "over tls");
    TrustedCa trust(certs.File("cert.pem"));
    WindowUnderTest window;
    TForm2& form = window.form;
    form.EditGetUrl->setText(lp::BytesToQString(nginx.Url("/moved")));
    form.ButtonGetClick();
    ASSERT_EQ(MemoText(form), "over tls");

    const std::string timing = TabText(form.Details->TimingText);
    EXPECT_NE(timing.find("tls_handshake"), std::string::npos) << timing;
    // A block for each exchange: the redirect and the document.
    const std::size_t second = timing.find("Exchange 2");
    ASSERT_NE(second, std::string::npos) << timing;
    EXPECT_NE(timing.find("transfer", second), std::string::npos) << timing;

    // A branch for each connection: the redirect's answer closed the first one.
    QTreeWidget* tree = form.Details->TlsTree;
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    std::vector<std::string> lines;
    std::string redLines;
    std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* item) {
        lines.push_back(item->text(0).toStdString());
        if (item->foreground(0).color() == QColor(Qt::red)) redLines += item->text(0).toStdString() + "\n";
        for (int i = 0; i < item->childCount(); ++i)
            walk(item->child(i));
    };
    walk(tree->topLevelItem(0));
    auto has = [&](const std::string& start) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(has("version TLSv1.3")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("verification ok")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("0: CN=localhost")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("names DNS:localhost, IP:127.0.0.1")) << ::testing::PrintToString(lines);
    // Five days left, under 14: the certificate and its validity in red, nothing else.
    EXPECT_TRUE(std::regex_search(redLines, std::regex("^0: CN=localhost\nvalid .* \\([45] days left\\)\n$")))
        << redLines << ::testing::PrintToString(lines);
    EXPECT_TRUE(window.errors.empty());
}

// The lines of the TLS tab's tree, depth first.
std::vector<std::string> TlsTreeLines(const QTreeWidget* tree) {
    std::vector<std::string> lines;
    std::function<void(const QTreeWidgetItem*)> walk = [&](const QTreeWidgetItem* item) {
        lines.push_back(item->text(0).toStdString());
        for (int i = 0; i < item->childCount(); ++i)
            walk(item->child(i));
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        walk(tree->topLevelItem(i));
    return lines;
}

// The HTTP version choice against nginx whose TLS port speaks HTTP/2 and one whose port does
// not: the Timing tab names the protocol of each exchange (a redirect and its document over
// HTTP/2 each on a stream of their own), the TLS tab what was offered by ALPN and chosen. "2
// (ALPN)" falls back to HTTP/1.1 where h2 is not taken; "2 (prior knowledge)" offers h2 alone,
// which the server without HTTP/2 refuses.
TEST(TForm2Details, Http2ChoicesShowTheProtocolInTheTimingAndTlsTabs) {
    const std::string conf = "    location = /moved { return 302 /a.txt; }\n";
    NginxPeer h2(conf, NginxPeer::Tls{Pki().chain, Pki().serverKey}, lp::test::Http2OnTheTlsPort());
    LP_REQUIRE_NGINX(h2);
    NginxPeer h1(conf, NginxPeer::Tls{Pki().chain, Pki().serverKey});
    LP_REQUIRE_NGINX(h1);
    for (const NginxPeer* n : {&h2, &h1})
        n->WriteFile("a.txt", "over tls");
    TrustedCa trust(Pki().caCert);
    WindowUnderTest window;
    TForm2& form = window.form;
    struct Row {
        const char* name;
        const NginxPeer* server;
        int version;
        const char* path;
        std::vector<std::string> exchanges; // how each exchange's first line ends, after its URL
        std::string alpn;                   // the TLS tab's ALPN line; empty: no connection shown
    } rows[] = {
        {"2 (ALPN), server with HTTP/2", &h2, TForm2::HttpVersion2Alpn, "/a.txt",
         {" -> 200 over HTTP/2 (stream 1)"}, "ALPN offered h2, http/1.1; chosen h2"},
        {"2 (ALPN), a redirect on the same connection", &h2, TForm2::HttpVersion2Alpn, "/moved",
         {" -> 302 over HTTP/2 (stream 1)", " -> 200 over HTTP/2 (stream 3) (reused connection)"},
         "ALPN offered h2, http/1.1; chosen h2"},
        {"2 (prior knowledge), server with HTTP/2", &h2, TForm2::HttpVersion2PriorKnowledge, "/a.txt",
         {" -> 200 over HTTP/2 (stream 1)"}, "ALPN offered h2; chosen h2"},
        {"1.1, server with HTTP/2", &h2, TForm2::HttpVersion11, "/a.txt", {" -> 200 over HTTP/1.1"},
         "ALPN not offered"},
        {"1.0, the window's own", &h2, TForm2::HttpVersion10, "/a.txt", {" -> 200 over HTTP/1.0"},
         "ALPN not offered"},
        {"2 (ALPN), server without HTTP/2", &h1, TForm2::HttpVersion2Alpn, "/a.txt",
         {" -> 200 over HTTP/1.1"}, "ALPN offered h2, http/1.1; chosen http/1.1"},
        {"2 (prior knowledge), server without HTTP/2", &h1, TForm2::HttpVersion2PriorKnowledge, "/a.txt", {},
         ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        form.Memo1->clear();
        form.ComboHttpVersion->setCurrentIndex(r.version);
        form.EditGetUrl->setText(lp::BytesToQString(r.server->Url(r.path)));
        form.ButtonGetClick();
        const std::string timing = TabText(form.Details->TimingText);
        const std::vector<std::string> tls = TlsTreeLines(form.Details->TlsTree);
        if (r.exchanges.empty()) {
            // h2 alone is refused by the server's alert: the handshake fails, nothing is fetched.
            const std::string shown = MemoText(form);
            EXPECT_EQ(shown.rfind("Error Code : ", 0), 0u) << shown;
            EXPECT_NE(shown.find("no application protocol"), std::string::npos) << shown;
            continue;
        }
        EXPECT_EQ(MemoText(form), "over tls");
        for (std::size_t i = 0; i < r.exchanges.size(); ++i) {
            const std::string line = lp::test::TimingExchangeLine(timing, static_cast<int>(i) + 1);
            EXPECT_THAT(line, ::testing::StartsWith("Exchange " + std::to_string(i + 1) + ": GET https://"));
            EXPECT_THAT(line, ::testing::EndsWith(r.exchanges[i])) << timing;
        }
        EXPECT_EQ(CountOf(timing, "Exchange "), r.exchanges.size()) << timing;
        // One connection, one session, one ALPN line.
        EXPECT_EQ(std::count(tls.begin(), tls.end(), r.alpn), 1) << ::testing::PrintToString(tls);
        const auto alpnLines = std::count_if(tls.begin(), tls.end(),
                                             [](const std::string& l) { return l.rfind("ALPN ", 0) == 0; });
        EXPECT_EQ(alpnLines, 1) << ::testing::PrintToString(tls);
    }
    EXPECT_TRUE(window.errors.empty()) << ::testing::PrintToString(window.errors);
}

// Scan TLS versions: the table of the TLS versions tab against s_server with TLS 1.3 alone, the
// same text as linkprobe-cli's in the result pane; Cancel ends a scan of a server that never
// answers the handshake, and a Get URL that is not https is refused before anything is tried.
TEST(TForm2Details, ScanTlsVersionsFillsItsTabAndCanBeCancelled) {
    WindowLoop loop;
    LP_REQUIRE_PEER(::access("/usr/bin/openssl", X_OK) == 0, "openssl");
    const lp::test::TTestPki& pki = Pki();
    lp::test::TempDir dir;
    lp::test::ChildProcess server;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
        const std::uint16_t p = lp::test::FreeLoopbackPort();
        if (!server.Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p), "-cert",
                           pki.serverCert, "-key", pki.serverKey, "-www", "-tls1_3"},
                          dir.File("s_server.out")))
            break;
        if (lp::test::WaitForPort(server, p))
            port = p;
        else
            server.Stop();
    }
    ASSERT_NE(port, 0);
    WindowUnderTest window;
    TForm2& form = window.form;

    form.EditGetUrl->setText(lp::BytesToQString("https://localhost:" + std::to_string(port) + "/"));
    form.ButtonScanClick();
    QTableWidget* table = form.Details->ScanTable;
    ASSERT_EQ(table->rowCount(), 5);
    const char* expected[][2] = {{"SSL 3", "-"},
                                 {"TLS 1.0", "refused"},
                                 {"TLS 1.1", "refused"},
                                 {"TLS 1.2", "refused"},
                                 {"TLS 1.3", "accepted"}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(table->item(i, 0)->text(), expected[i][0]);
        EXPECT_EQ(table->item(i, 1)->text(), expected[i][1]) << expected[i][0];
    }
    EXPECT_EQ(table->item(4, 3)->text().left(4), "TLS_");
    EXPECT_EQ(table->item(3, 3)->text(), "tlsv1 alert protocol version");
    EXPECT_EQ(form.Details->currentWidget(), form.Details->ScanPage);
    EXPECT_TRUE(MemoText(form).find("TLS 1.3  accepted") != std::string::npos) << MemoText(form);
    // The test CA is not among the system's: the verification says so.
    EXPECT_TRUE(TabText(form.Details->ScanText).find("Verification: unable to get local issuer certificate") !=
                std::string::npos)
        << TabText(form.Details->ScanText);
    // s_server without -alpn agrees on no application protocol.
    EXPECT_THAT(TabText(form.Details->ScanText),
                ::testing::HasSubstr("\nALPN: no ALPN (the server agreed on neither h2 nor http/1.1; each "
                                     "offered alone, TLS 1.3)"));
    EXPECT_TRUE(form.ButtonScan->isEnabled() && form.ButtonGet->isEnabled());

    // A server that accepts and never answers: Cancel ends the scan at once.
    lp::test::ScriptedHttpPeer silent([](lp::test::PeerConn& conn, int) { conn.ClientCloses(20000); });
    form.EditGetUrl->setText(lp::BytesToQString("https://127.0.0.1:" + silent.Port() + "/"));
    form.Memo1->clear();
    using Clock = std::chrono::steady_clock;
    Clock::time_point clicked{};
    QTimer::singleShot(500, [&] {
        clicked = Clock::now();
        QTest::mouseClick(form.ButtonCancel, Qt::LeftButton);
    });
    form.ButtonScanClick();
    const auto ended = Clock::now();
    ASSERT_NE(clicked, Clock::time_point{});
    EXPECT_LT(ended - clicked, std::chrono::seconds(1));
    EXPECT_TRUE(MemoText(form).find("The scan was cancelled.") != std::string::npos) << MemoText(form);
    EXPECT_FALSE(form.ButtonCancel->isEnabled());

    EXPECT_TRUE(MemoText(form).find("refused") == std::string::npos) << MemoText(form);
    form.EditGetUrl->setText(QStringLiteral("http://127.0.0.1/"));
    form.Memo1->clear();
    form.ButtonScanClick();
    EXPECT_EQ(MemoText(form), "Scan TLS versions needs an https:// URL in the Get URL field, not \"http://127.0.0.1/\"");
    EXPECT_TRUE(window.errors.empty());
}

// Saves the window after a Get against nginx, once with each details tab in front, for a look
// by eye; not committed.
TEST(TForm2Details, SavesScreenshotsAfterATest) {
    NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("status.json", "{\"status\":\"up\",\"version\":\"1.4.2\"}");
    WindowUnderTest window;
    TForm2& form = window.form;
    form.EditGetUrl->setText(lp::BytesToQString(nginx.Url("/status.json")));
    form.EditUsername->setText(QStringLiteral("operator"));
    form.EditPassword->setText(QStringLiteral("secret"));
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.ButtonGetClick();
    for (int tab = 0; tab < form.Details->count(); ++tab) {
        form.Details->setCurrentIndex(tab);
        const QImage shot = form.grab().toImage();
        EXPECT_EQ(shot.size(), QSize(TForm2::ClientWidth, TForm2::WindowHeight));
        const std::string path = std::string(LP_BUILD_DIR) + "/linkprobe-window-" +
                                 form.Details->tabText(tab).toLower().toStdString() + ".png";
        EXPECT_TRUE(shot.save(QString::fromStdString(path))) << path;
    }
}

namespace {

// A peer whose answer to any request for "/SIZE" is a body of SIZE bytes of numbered text lines,
// made as it is sent (a Get or a Post; a request body is read and dropped).
constexpr const char* BodyOfSizePeer = R"PY(
import socket
block = b"".join(b"line %06d of a body the window shows in part\n" % i for i in range(4096))
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(4)
print("READY %d" % srv.getsockname()[1], flush=True)
while True:
    conn, _ = srv.accept()
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            more = conn.recv(65536)
            if not more:
                break
            data += more
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            more = conn.recv(65536)
            if not more:
                break
            rest += more
        size = int(lines[0].split(b" ")[1][1:])
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
        while size > 0:
            piece = block[:size]
            conn.sendall(piece)
            size -= len(piece)
    except (OSError, ValueError, IndexError):
        pass
    conn.close()
)PY";

// The first bytes of the peer's body.
std::string BodyOfSize(std::size_t size) {
    std::string block;
    char line[64];
    for (int i = 0; i < 4096; ++i) {
        std::snprintf(line, sizeof line, "line %06d of a body the window shows in part\n", i);
        block += line;
    }
    std::string body;
    while (body.size() < size)
        body += block;
    body.resize(size);
    return body;
}

// A line of /proc/self/status in KiB: VmRSS now, VmHWM the peak since the last reset.
long StatusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Starts a new peak: VmHWM falls back to the present VmRSS.
bool ResetPeakMemory() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.close();
    return static_cast<bool>(out);
}

} // namespace

// A body far beyond what the window shows: the pane shows the first MaxShownBodyBytes bytes
// (4 MiB by default) and says how much arrived, and the window's memory grows with what it
// shows, not with the body (measured in this process, the window's).
TEST(TForm2Runner, BigBodyShowsItsStartAndKeepsMemoryBounded) {
    LP_REQUIRE_PEER(lp::test::PythonPeer::CanImport("socket"), lp::test::PythonPeer::Python);
    lp::test::PythonPeer peer(BodyOfSizePeer, {});
    ASSERT_TRUE(peer.Running()) << peer.Output();
    constexpr std::int64_t big = 200ll << 20;
    constexpr long defaultKiB = lp::DefaultMaxShownBodyBytes / 1024;
    struct Row {
        const char* name;
        const char* settings;
        bool post;
        std::int64_t size;
        std::size_t limit;
        long maxGrowthKiB; // 0: not measured
    } rows[] = {
        // The pane holds what it shows as UTF-16 text in blocks of lines with their layout:
        // about 14 bytes of memory for each byte shown. The body alone would be 200 MiB.
        {"Get of 200 MiB", "", false, big, lp::DefaultMaxShownBodyBytes, 24 * defaultKiB},
        {"Get of 200 MiB, 1000 bytes shown", "[CONNECTION]\nMaxShownBodyBytes=1000\n", false, big, 1000, 16 * 1024},
        {"Post answered with a little more than the limit", "", true, lp::DefaultMaxShownBodyBytes + 1,
         lp::DefaultMaxShownBodyBytes, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        WindowUnderTest window(r.settings);
        TForm2& form = window.form;
        ASSERT_EQ(form.MaxShownBodyBytes(), static_cast<std::int64_t>(r.limit));
        const QString url = lp::BytesToQString(peer.Url("/" + std::to_string(r.size)));
        const long before = StatusKiB("VmRSS");
        const bool peakReset = ResetPeakMemory();
        if (r.post) {
            form.EditPostUrl->setText(url);
            form.ButtonPostClick();
        } else {
            form.EditGetUrl->setText(url);
            form.ButtonGetClick();
        }
        const long growthKiB = StatusKiB("VmHWM") - before;
        const std::string memo = MemoText(form);
        const std::string note =
            "Body: " + std::to_string(r.size) + " bytes received, first " + std::to_string(r.limit) + " shown";
        ASSERT_EQ(memo.size(), r.limit + 1 + note.size()) << memo.substr(memo.size() > 300 ? memo.size() - 300 : 0);
        EXPECT_TRUE(memo.compare(0, r.limit, BodyOfSize(r.limit)) == 0);
        EXPECT_EQ(memo.substr(r.limit), "\n" + note);
        EXPECT_TRUE(window.errors.empty());
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer keeps freed memory in quarantine
        if (r.maxGrowthKiB > 0) {
            ASSERT_TRUE(peakReset) << "/proc/self/clear_refs cannot be written";
            EXPECT_LT(growthKiB, r.maxGrowthKiB) << "KiB of peak memory growth";
        }
#else
        (void)peakReset;
        (void)growthKiB;
#endif
    }
}

namespace {

// A peer that records each request, byte for byte, and answers it with a short body.
struct RecordingPeer {
    lp::test::ScriptedHttpPeer peer{[this](lp::test::PeerConn& conn, int) {
        const std::string request = conn.ReadRequest();
        if (request.empty()) return;
        peer.Record(request);
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }};
    // The last request; waits for the peer's thread to have recorded it.
    std::string Last(std::size_t count) const {
        for (int i = 0; i < 250 && peer.Requests().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto requests = peer.Requests();
        return requests.size() == count ? requests.back()
                                        : "<" + std::to_string(requests.size()) + " requests>";
    }
};

// Replaces the first "from" in text by "to".
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

} // namespace

// Each new input beside the fixed layout, as the peer reads the request: with every one left at
// its default a Get and a Post are the window's own requests (HTTP/1.0, its agent and Accept,
// Basic credentials, a JSON body); a chosen method goes on the request line (Post's body with
// it), HTTP/1.1 on request, and the header lines add, replace, empty and remove lines.
TEST(TForm2Request, MethodVersionAndHeaderLinesReachTheServer) {
    RecordingPeer recording;
    WindowUnderTest window;
    TForm2& form = window.form;
    const std::string port = recording.peer.Port();
    form.EditGetUrl->setText(lp::BytesToQString(recording.peer.Url("/g")));
    form.EditPostUrl->setText(lp::BytesToQString(recording.peer.Url("/p")));
    form.EditUsername->setText(QStringLiteral("bob"));
    form.EditPassword->setText(QStringLiteral("SeCrEtPw"));
    form.Memo2->setPlainText(QStringLiteral("{\"a\":1,\n\"b\":2}"));
    const std::string body = "{\"a\":1,\r\n\"b\":2}";
    // The window's own lines, as it has always sent them.
    const std::string lines = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
                              "User-Agent: Mozilla/4.0\r\n"
                              "Host: 127.0.0.1:" +
                              port +
                              "\r\n"
                              "Authorization: Basic Ym9iOlNlQ3JFdFB3\r\n";
    const std::string get = "GET /g HTTP/1.0\r\n" + lines + "\r\n";
    const std::string post = "POST /p HTTP/1.0\r\n"
                             "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
                             "Content-Type: application/json\r\n"
                             "User-Agent: Mozilla/4.0\r\n"
                             "Host: 127.0.0.1:" +
                             port + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n"
                             "Authorization: Basic Ym9iOlNlQ3JFdFB3\r\n\r\n" +
                             body;
    struct Row {
        const char* name;
        bool post;
        const char* method; // typed into the method choice
        int version;        // index of the HTTP version choice
        const char* headers;
        std::string request;
    } rows[] = {
        {"Get, all defaults", false, "(button)", 0, "", get},
        {"Post, all defaults", true, "(button)", 0, "", post},
        {"PUT with the Post body", true, "PUT", 0, "", Replaced(post, "POST /p", "PUT /p")},
        {"DELETE from Get", false, "DELETE", 0, "", Replaced(get, "GET /g", "DELETE /g")},
        {"DELETE with the Post body", true, "DELETE", 0, "", Replaced(post, "POST /p", "DELETE /p")},
        {"a method of its own, typed", false, " PURGE ", 0, "", Replaced(get, "GET /g", "PURGE /g")},
        {"GET chosen for Post sends the body", true, "GET", 0, "", Replaced(post, "POST /p", "GET /p")},
        {"HTTP/1.1", false, "(button)", 1, "", Replaced(get, "HTTP/1.0", "HTTP/1.1")},
        {"header lines", false, "(button)", 0,
         "X-Added: one\n\nUser-Agent: LinkProbe-test\r\n  \nX-Empty;\nAccept:\n",
         Replaced(Replaced(get, "User-Agent: Mozilla/4.0", "User-Agent: LinkProbe-test"),
                  "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n", "")},
        // In clear text nothing offers h2: the request goes in HTTP/1.1.
        {"2 (ALPN) over http", false, "(button)", TForm2::HttpVersion2Alpn, "",
         Replaced(get, "HTTP/1.0", "HTTP/1.1")},
        {"back to the defaults", false, "(button)", 0, "", get},
    };
    // The added and emptied lines follow the client's own.
    rows[8].request = Replaced(rows[8].request, "\r\n\r\n", "\r\nX-Added: one\r\nX-Empty:\r\n\r\n");
    std::size_t count = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        form.Memo1->clear();
        form.ComboMethod->setEditText(QString::fromLatin1(r.method));
        form.ComboHttpVersion->setCurrentIndex(r.version);
        form.MemoHeaders->setPlainText(QString::fromLatin1(r.headers));
        if (r.post)
            form.ButtonPostClick();
        else
            form.ButtonGetClick();
        EXPECT_EQ(MemoText(form), "ok");
        EXPECT_EQ(recording.Last(++count), r.request);
    }
    EXPECT_TRUE(window.errors.empty()) << ::testing::PrintToString(window.errors);
}

// What the new inputs hold that cannot be sent gives an error box before anything is sent: a
// method that is not an HTTP token, a header line that is not one (named by its header name
// only), a certificate or key file that cannot be read, a key without its certificate. The
// pane stays empty, the peer sees no connection, and the next press works.
TEST(TForm2Request, InputThatCannotBeSentGivesAnErrorBox) {
    RecordingPeer recording;
    WindowUnderTest window;
    TForm2& form = window.form;
    lp::test::TempDir dir;
    const std::string missing = dir.File("no-such.pem");
    form.EditGetUrl->setText(lp::BytesToQString(recording.peer.Url("/g")));
    form.EditPostUrl->setText(lp::BytesToQString(recording.peer.Url("/p")));
    struct Row {
        const char* name;
        bool post;
        const char* method;
        const char* headers;
        std::string cert, key;
        std::string error;
    } rows[] = {
        {"a method with a space", false, "GE T", "", "", "",
         "The method \"GE T\" is not an HTTP token (letters, digits and !#$%&'*+-.^_`|~ only). Nothing was "
         "sent."},
        {"a method with a separator", true, "PUT/1", "", "", "",
         "The method \"PUT/1\" is not an HTTP token (letters, digits and !#$%&'*+-.^_`|~ only). Nothing was "
         "sent."},
        {"a header line without a separator", false, "(button)", "X-Good: 1\nAuthorization Bearer", "", "",
         "The header line \"Authorization Bearer\" is not 'Name: value', 'Name:' or 'Name;'. Nothing was "
         "sent."},
        {"a header name with a space; the value is not shown", true, "(button)", "X Token: SeCrEt", "", "",
         "The header name \"X Token\" is not an HTTP token (no spaces, no separators). Nothing was sent."},
        {"a missing certificate file", false, "(button)", "", missing, "",
         "The client certificate file \"" + missing +
             "\" cannot be read: No such file or directory. Nothing was sent."},
        {"a folder for the key", false, "(button)", "", Pki().clientCert, dir.Path().string(),
         "The certificate key file \"" + dir.Path().string() +
             "\" cannot be read: it is a folder, not a file. Nothing was sent."},
        {"a key without its certificate", false, "(button)", "", "", Pki().clientKey,
         "A certificate key is given without its client certificate. Nothing was sent."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        window.errors.clear();
        form.ComboMethod->setEditText(QString::fromLatin1(r.method));
        form.MemoHeaders->setPlainText(QString::fromLatin1(r.headers));
        form.EditCertFile->setText(lp::BytesToQString(r.cert));
        form.EditKeyFile->setText(lp::BytesToQString(r.key));
        if (r.post)
            form.ButtonPostClick();
        else
            form.ButtonGetClick();
        EXPECT_EQ(window.errors, std::vector<std::string>{r.error});
        EXPECT_EQ(MemoText(form), "");
        EXPECT_EQ(form.Client(), nullptr);
        EXPECT_TRUE(form.ButtonGet->isEnabled() && form.ButtonPost->isEnabled());
        EXPECT_EQ(recording.peer.Connections(), 0);
    }
    window.errors.clear();
    form.ComboMethod->setCurrentIndex(0);
    form.MemoHeaders->clear();
    form.EditCertFile->clear();
    form.EditKeyFile->clear();
    form.ButtonGetClick();
    EXPECT_EQ(MemoText(form), "ok");
    EXPECT_TRUE(window.errors.empty());
}

// nginx that asks every client for a certificate of the test CA: a Get without one (or with a
// key whose pass phrase is wrong) fails in the pane, one with the certificate and its key (apart,
// in one file, or encrypted with its pass phrase) reaches the document, which names the
// certificate's subject.
TEST(TForm2Request, ClientCertificateIsAcceptedByTheServer) {
    NginxPeer nginx("    ssl_client_certificate " + Pki().caCert +
                        ";\n"
                        "    ssl_verify_client on;\n"
                        "    location = /who { default_type text/plain; return 200 \"$ssl_client_s_dn "
                        "$ssl_client_verify\"; }\n",
                    NginxPeer::Tls{Pki().chain, Pki().serverKey});
    LP_REQUIRE_NGINX(nginx);
    TrustedCa trust(Pki().caCert);
    lp::test::TempDir dir;
    const std::string both = dir.File("client-and-key.pem");
    lp::test::WriteFile(both, lp::test::ReadFile(Pki().clientCert) + lp::test::ReadFile(Pki().clientKey));
    WindowUnderTest window;
    TForm2& form = window.form;
    form.EditGetUrl->setText(lp::BytesToQString(nginx.Url("/who")));
    const std::string accepted = "CN=test-client SUCCESS";
    struct Row {
        const char* name;
        std::string cert, key, pass;
        bool succeeds;
    } rows[] = {
        {"no certificate", "", "", "", false},
        {"certificate and key", Pki().clientCert, Pki().clientKey, "", true},
        {"both in one file", both, "", "", true},
        {"encrypted key with its pass phrase", Pki().clientCert, Pki().clientKeyEnc,
         lp::test::TTestPki::EncPass, true},
        {"wrong pass phrase", Pki().clientCert, Pki().clientKeyEnc, "wrong", false},
        {"no certificate again", "", "", "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        form.Memo1->clear();
        window.errors.clear();
        form.EditCertFile->setText(lp::BytesToQString(r.cert));
        form.EditKeyFile->setText(lp::BytesToQString(r.key));
        form.EditKeyPassword->setText(lp::BytesToQString(r.pass));
        form.ButtonGetClick();
        const std::string shown = MemoText(form);
        if (r.succeeds) {
            EXPECT_EQ(shown, accepted);
            EXPECT_TRUE(window.errors.empty()) << ::testing::PrintToString(window.errors);
        } else if (r.pass == "wrong") {
            // A key its pass phrase does not open: an error box naming the file, and nothing sent.
            ASSERT_EQ(window.errors.size(), 1u) << shown;
            EXPECT_NE(window.errors[0].find("Can't load private key file \"" + Pki().clientKeyEnc + "\""),
                      std::string::npos)
                << window.errors[0];
            EXPECT_EQ(window.errors[0].find("wrong"), std::string::npos) << window.errors[0];
        } else {
            // The failure is shown in the pane, with the Get's code line and "500".
            EXPECT_EQ(shown.rfind("Error Code : ", 0), 0u) << shown;
            EXPECT_EQ(shown.substr(shown.size() - 4), "\n500") << shown;
            EXPECT_EQ(shown.find(accepted), std::string::npos) << shown;
        }
    }
    // The pass phrase is never in the log.
    EXPECT_EQ(lp::test::ReadFile(window.folder.File("IcsLog.log")).find(lp::test::TTestPki::EncPass),
              std::string::npos);
}

// The window after a test with the new inputs filled in, for a look by eye; not committed.
TEST(TForm2Request, SavesAScreenshotWithTheRequestOptionsFilledIn) {
    RecordingPeer recording;
    WindowUnderTest window;
    TForm2& form = window.form;
    form.EditGetUrl->setText(lp::BytesToQString(recording.peer.Url("/api/status")));
    form.EditPostUrl->setText(lp::BytesToQString(recording.peer.Url("/api/items")));
    form.Memo2->setPlainText(QStringLiteral("{\"id\":1,\"name\":\"probe\"}"));
    form.EditUsername->setText(QStringLiteral("operator"));
    form.EditPassword->setText(QStringLiteral("secret"));
    form.ComboMethod->setEditText(QStringLiteral("PUT"));
    form.ComboHttpVersion->setCurrentIndex(1);
    form.MemoHeaders->setPlainText(
        QStringLiteral("X-Request-Id: 42\nUser-Agent: LinkProbe-test\nAccept:\nX-Empty;"));
    form.EditCertFile->setText(lp::BytesToQString(Pki().clientCert));
    form.EditKeyFile->setText(lp::BytesToQString(Pki().clientKeyEnc));
    form.EditKeyPassword->setText(QStringLiteral("s3cret-pass"));
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.ButtonPostClick();
    ASSERT_EQ(MemoText(form), "ok");
    // The widest entry of the version choice, to see that it fits.
    form.ComboHttpVersion->setCurrentIndex(TForm2::HttpVersion2PriorKnowledge);
    const QImage shot = form.grab().toImage();
    EXPECT_EQ(shot.size(), QSize(TForm2::ClientWidth, TForm2::WindowHeight));
    const std::string path = std::string(LP_BUILD_DIR) + "/linkprobe-window-request.png";
    EXPECT_TRUE(shot.save(QString::fromStdString(path))) << path;
}
