/*
 * Drives the window's form as a user would and reads its state back from the controls; no test
 * here presses Get or Post. A settings path goes to the form's constructor, which fills the inputs
 * from that file, so a test that needs a file writes it before it builds the form. Tests of focus,
 * key presses or drawing show the form first and wait for it, because Qt gives focus to an active
 * window and lays out on events. The stream behind the shown body is tested by itself, and the
 * search for the settings file by starting a copy of this program in another folder.
 */
#include "app/Unit2.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "app/ProcessRunner.h"
#include "app/QtText.h"
#include "app/TestFiles.h"

using lp::TForm2;
using lp::test::ReadFile;
using lp::test::TempDir;
using lp::test::WriteFile;

namespace {

// Text from settings is compared through this and not through toStdString, which gives UTF-8. The
// POST line test holds the lone byte E9, not valid UTF-8 by itself, which must come back as that
// one byte.
std::string Bytes(const QString& s) {
    return lp::QStringToBytes(s);
}

// A settings file in a fresh folder.
struct SettingsFile {
    // Must stay declared before path: members are initialised in this order, and path's
    // initialiser calls dir.
    TempDir dir;
    std::string path = dir.File("linkprobe.ini");
    // The members are ready when this body runs, so the file exists as soon as the object does and
    // a form can be built on it in the next statement.
    explicit SettingsFile(const std::string& text) { WriteFile(path, text); }
};

// Key presses and focus checks need an active window, not just a visible one. The ASSERT inside
// returns from this helper alone: on failure the test is marked failed, but its next line still
// runs. It also requires the helper to return void.
void ShowActive(QWidget& w) {
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
}

} // namespace

// The path names a file that was not created, so a missing file must be taken as no settings, not
// as an error. The second half repeats this for a file with the right keys in the wrong section
// and an unknown key in the right one.
TEST(TForm2, WithoutSettingsFileEveryInputStartsEmpty) {
    TempDir dir;
    TForm2 form(dir.File("linkprobe.ini"));
    EXPECT_EQ(form.windowTitle(), "LinkProbe");
    for (QLineEdit* e : {form.EditGetUrl, form.EditPostUrl, form.EditUsername, form.EditPassword})
        EXPECT_TRUE(e->text().isEmpty()) << e->objectName().toStdString();
    EXPECT_TRUE(form.Memo2->toPlainText().isEmpty());
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    for (QCheckBox* c : form.findChildren<QCheckBox*>())
        EXPECT_FALSE(c->isChecked()) << c->objectName().toStdString();
    // Guards the loop above, which would pass without checking a thing if findChildren returned an
    // empty list.
    EXPECT_EQ(form.findChildren<QCheckBox*>().size(), 5);
    EXPECT_TRUE(form.RadioButton_Default->isChecked());
    for (QRadioButton* r :
         {form.RadioButton_sslTLS_V1, form.RadioButton_sslTLS_V1_1, form.RadioButton_sslTLS_V1_2})
        EXPECT_FALSE(r->isChecked());
    // The section or keys missing from a file that exists: the same.
    SettingsFile other("[OTHER]\nGetUrl=http://127.0.0.1/\n[CONNECTION]\nUnknown=1\n");
    TForm2 form2(other.path);
    EXPECT_TRUE(form2.EditGetUrl->text().isEmpty());
    EXPECT_TRUE(form2.Memo2->toPlainText().isEmpty());
}

// Zero is a limit of its own, not a sign for "unset". Text that is not wholly a number, a negative
// number and one beyond 64 bits each give the default: "4 MiB" must not be read as 4. Blanks
// around the equals sign and the case of the key do not matter.
TEST(TForm2, MaxShownBodyBytesFromTheSettingsFile) {
    struct Row {
        const char* line; // in [CONNECTION]
        std::int64_t limit;
    } rows[] = {
        {"", lp::DefaultMaxShownBodyBytes},
        {"MaxShownBodyBytes=1000", 1000},
        {"maxshownbodybytes = 0", 0},
        {"MaxShownBodyBytes=4 MiB", lp::DefaultMaxShownBodyBytes},
        {"MaxShownBodyBytes=-5", lp::DefaultMaxShownBodyBytes},
        {"MaxShownBodyBytes=99999999999999999999", lp::DefaultMaxShownBodyBytes},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        SettingsFile ini(std::string("[CONNECTION]\n") + r.line + "\n");
        // A new form for each row, since the limit is taken from the file that the constructor is
        // given.
        EXPECT_EQ(TForm2(ini.path).MaxShownBodyBytes(), r.limit);
    }
}

// The window's body stream keeps the first bytes up to its limit and counts the rest; a rewind
// (before a relocated request) starts keeping again.
TEST(TShownBodyStream, KeepsUpToTheLimitAndCountsTheRest) {
    // With a limit of 5, "abc" fits whole, so nothing is cut and the note is empty. "defg" then
    // crosses the limit in the middle: "de" is kept and "fg" only counted, and "hij" is counted
    // whole. That makes 5 bytes kept and 3 + 4 + 3 = 10 received.
    lp::TShownBodyStream s(5);
    s.WriteString("abc");
    EXPECT_FALSE(s.Cut());
    EXPECT_EQ(lp::ShownBodyNote(s), "");
    s.WriteString("defg");
    s.WriteString("hij");
    EXPECT_EQ(s.Kept(), "abcde");
    EXPECT_EQ(s.Size(), 10);
    EXPECT_EQ(lp::ShownBodyNote(s), "Body: 10 bytes received, first 5 shown");
    // Emptying the stream must reset the count as well as the kept bytes; otherwise the size after
    // "xy" would be 12 and the note would still speak of a cut body.
    s.SetSize(0);
    s.Seek(0, lp::TSeekOrigin::soEnd);
    s.WriteString("xy");
    EXPECT_EQ(s.Kept(), "xy");
    EXPECT_EQ(s.Size(), 2);
    char buf[8] = {};
    s.SetPosition(0);
    // Asks for 8 bytes and gets the 2 there are. The buffer was zeroed, so the text read is
    // terminated for the comparison below.
    EXPECT_EQ(s.Read(buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf), "xy");
}

// One file covers the reading rules: section and key names match in any case, blanks around a
// value go, and one pair of single or double quotes is removed. Only the first equals sign divides
// key from value, so "x=1&y=2" stays whole, and a semicolon inside a value does not start a
// comment. PostLine is absent, so its memo stays empty.
TEST(TForm2, FillsTheInputsFromTheSettingsFile) {
    SettingsFile ini("[Connection]\r\n"
                     "getUrl=http://127.0.0.1:8080/get?x=1&y=2\r\n"
                     "PostUrl = https://[::1]:8443/post \r\n"
                     "Username='user name'\r\n"
                     "Password=\"p@ss w0rd=;\"\r\n");
    TForm2 form(ini.path);
    EXPECT_EQ(Bytes(form.EditGetUrl->text()), "http://127.0.0.1:8080/get?x=1&y=2");
    EXPECT_EQ(Bytes(form.EditPostUrl->text()), "https://[::1]:8443/post");
    EXPECT_EQ(Bytes(form.EditUsername->text()), "user name");
    EXPECT_EQ(Bytes(form.EditPassword->text()), "p@ss w0rd=;");
    EXPECT_TRUE(form.Memo2->toPlainText().isEmpty());
}

TEST(TForm2, PostLineArrivesExactlyAsOneLine) {
    // Holds what a reader of settings might split, unquote, decode or convert: commas, equals
    // signs, percent codes, a semicolon, both kinds of quote, a tab and a byte above 127.
    std::string body = "{\"name\":\"a, b\",\"eq\":\"k=v==\",\"enc\":\"%20%3D\",\"semi\":\";\",\"q\":'x',"
                       "\"tab\":\"\t\",\"hi\":\"caf\xE9\",\"pad\":\"";
    // Each pass adds 18 characters, so the padding stops between 1200 and 1217. That is long
    // enough to show a line cut at a small fixed buffer.
    while (body.size() < 1200)
        body += "0123456789,=%20;\"'";
    // The body starts with a brace and ends with one, so it has no surrounding quotes of its own.
    // That is why the first case expects it unchanged and the second loses just the pair added
    // around it.
    body += "\"}";
    struct Case {
        const char* what;
        std::string inFile;
        std::string expected;
    } cases[] = {
        {"as it stands", body, body},
        {"surrounding quotes removed once", "\"" + body + "\"", body},
        {"blanks around trimmed", "  \t" + body + " \t", body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Username comes after the long line on purpose: it shows that reading goes on correctly
        // at the next key.
        SettingsFile ini("[CONNECTION]\r\nPostLine=" + c.inFile + "\r\nUsername=u\r\n");
        TForm2 form(ini.path);
        EXPECT_EQ(Bytes(form.Memo2->toPlainText()), c.expected);
        // A block is a paragraph of the document, so one block means that no line break got in.
        // Wrapping on screen does not change this count.
        EXPECT_EQ(form.Memo2->document()->blockCount(), 1);
        EXPECT_EQ(Bytes(form.EditUsername->text()), "u");
    }
}

// The field must hold the real text while showing none of it. This is checked in two ways, by the
// display text and by the pixels drawn, and for a password from the file as well as a typed one.
TEST(TForm2, PasswordNeverShowsItsCharacters) {
    const std::string secret = "Secr3t!xyz";
    SettingsFile ini("[CONNECTION]\nPassword=" + secret + "\n");
    TForm2 form(ini.path);
    QLineEdit* pw = form.EditPassword;
    EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Bytes(pw->text()), secret);
    // True when the shown text has the given length and repeats one character that does not occur
    // in the secret. Comparing with the first character avoids naming the mask character, which
    // depends on the style.
    auto masked = [&](const QString& shown, qsizetype length) {
        if (shown.size() != length) return false;
        for (QChar ch : shown)
            if (ch != shown.front() || QString::fromStdString(secret).contains(ch)) return false;
        return true;
    };
    EXPECT_TRUE(masked(pw->displayText(), pw->text().size())) << pw->displayText().toStdString();
    ShowActive(form);
    // What is drawn does not depend on the characters, only on how many there are.
    const QImage fromFile = pw->grab().toImage();
    // Ten letters "a" replace the ten characters of the secret, so both pictures must be equal.
    // The focus is on Memo1 from the start, so a blinking text cursor in this field does not
    // disturb the comparison.
    pw->setText(QString(static_cast<qsizetype>(secret.size()), QLatin1Char('a')));
    EXPECT_EQ(pw->grab().toImage(), fromFile);

    pw->clear();
    // Typing goes through key events here, as the user's would, instead of setText.
    pw->setFocus();
    QTest::keyClicks(pw, "typed");
    EXPECT_EQ(pw->text(), "typed");
    EXPECT_TRUE(masked(pw->displayText(), 5));
}

// Pins the layout to the pixel. A control that is moved, renamed, added or given another parent
// needs its row in the table changed, and often the child counts and the tab order test too.
TEST(TForm2, ControlsHaveTheirGeometryCaptionsAndKinds) {
    TempDir dir;
    TForm2 form(dir.File("none.ini"));
    // Shown before the checks, since isVisible is false for a child as long as its window is
    // hidden.
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // The fixed layout's 970 x 421, the request's options and the details area beneath it.
    EXPECT_EQ(form.size(), QSize(970, 421 + 91 + 229));
    EXPECT_EQ(form.pos(), QPoint(0, 0));
    EXPECT_EQ(QFontInfo(form.font()).pixelSize(), 11);
    // QFontInfo tells the font really in use, not the one asked for, so the family can be checked
    // only where the font is installed. The pixel size above must hold with a substitute font as
    // well.
    if (std::filesystem::exists("/usr/share/wine/fonts/tahoma.ttf")) {
        EXPECT_EQ(QFontInfo(form.font()).family(), "Tahoma");
    }

    // Rows are found by object name, and a geometry is relative to the parent named in the row:
    // ButtonCancel at y 6 in DetailsPanel, which starts at 512, is at y 518 in the window.
    struct Row {
        const char* name;
        const char* kind;
        const char* parent;
        QRect geometry;
        const char* caption; // nullptr: no caption to check
    } rows[] = {
        {"Memo1", "QPlainTextEdit", "Form2", {0, 201, 970, 220}, nullptr},
        {"Panel1", "QFrame", "Form2", {0, 0, 970, 201}, nullptr},
        {"EditPostUrl", "QLineEdit", "Panel1", {120, 56, 257, 21}, nullptr},
        {"ButtonPost", "QPushButton", "Panel1", {24, 54, 75, 25}, "Post"},
        {"ButtonGet", "QPushButton", "Panel1", {24, 18, 75, 25}, "Get"},
        {"EditGetUrl", "QLineEdit", "Panel1", {120, 20, 257, 21}, nullptr},
        {"EditUsername", "QLineEdit", "Panel1", {472, 20, 121, 21}, nullptr},
        {"EditPassword", "QLineEdit", "Panel1", {472, 56, 121, 21}, nullptr},
        {"Memo2", "QPlainTextEdit", "Panel1", {120, 83, 257, 104}, nullptr},
        {"sslOpt_NO_SSLv2", "QCheckBox", "Panel1", {624, 18, 120, 17}, "sslOpt_NO_SSLv2"},
        {"sslOpt_NO_SSLv3", "QCheckBox", "Panel1", {624, 41, 120, 17}, "sslOpt_NO_SSLv3"},
        {"sslOpt_NO_TLSv1", "QCheckBox", "Panel1", {624, 64, 120, 17}, "sslOpt_NO_TLSv1"},
        {"sslOpt_NO_TLSv1_1", "QCheckBox", "Panel1", {624, 87, 120, 17}, "sslOpt_NO_TLSv1_1"},
        {"sslOpt_NO_TLSv1_2", "QCheckBox", "Panel1", {624, 110, 120, 17}, "sslOpt_NO_TLSv1_2"},
        {"GroupBox1", "QGroupBox", "Panel1", {758, 23, 163, 104}, ""},
        {"Username", "QLabel", "Panel1", {416, 23, 48, 13}, "Username"},
        {"Label1", "QLabel", "Panel1", {416, 59, 41, 13}, "Paswrod"},
        {"RadioButton_Default", "QRadioButton", "GroupBox1", {16, 9, 140, 17}, "Default"},
        {"RadioButton_sslTLS_V1", "QRadioButton", "GroupBox1", {16, 32, 140, 17}, "sslTLS_V1"},
        {"RadioButton_sslTLS_V1_1", "QRadioButton", "GroupBox1", {16, 55, 140, 17}, "sslTLS_V1_1"},
        {"RadioButton_sslTLS_V1_2", "QRadioButton", "GroupBox1", {16, 78, 140, 17}, "sslTLS_V1_2"},
        // Beneath the fixed layout: the request's options in the panel's columns.
        {"RequestPanel", "QFrame", "Form2", {0, 421, 970, 91}, nullptr},
        {"LabelMethod", "QLabel", "RequestPanel", {24, 11, 90, 13}, "Method"},
        {"ComboMethod", "QComboBox", "RequestPanel", {120, 8, 124, 21}, nullptr},
        {"LabelHttpVersion", "QLabel", "RequestPanel", {24, 38, 90, 13}, "HTTP version"},
        {"ComboHttpVersion", "QComboBox", "RequestPanel", {120, 35, 124, 21}, nullptr},
        {"LabelHeaders", "QLabel", "RequestPanel", {256, 11, 68, 13}, "Header lines"},
        {"MemoHeaders", "QPlainTextEdit", "RequestPanel", {328, 8, 272, 75}, nullptr},
        {"LabelCertFile", "QLabel", "RequestPanel", {624, 11, 92, 13}, "Client certificate"},
        {"EditCertFile", "QLineEdit", "RequestPanel", {720, 8, 176, 21}, nullptr},
        {"ButtonCertFile", "QPushButton", "RequestPanel", {900, 8, 21, 21}, "..."},
        {"LabelKeyFile", "QLabel", "RequestPanel", {624, 38, 92, 13}, "Certificate key"},
        {"EditKeyFile", "QLineEdit", "RequestPanel", {720, 35, 176, 21}, nullptr},
        {"ButtonKeyFile", "QPushButton", "RequestPanel", {900, 35, 21, 21}, "..."},
        {"LabelKeyPassword", "QLabel", "RequestPanel", {624, 65, 92, 13}, "Pass phrase"},
        {"EditKeyPassword", "QLineEdit", "RequestPanel", {720, 62, 176, 21}, nullptr},
        // A series: its count and tests at once beneath the HTTP version, its interval beneath
        // the header lines' label.
        {"LabelRepeat", "QLabel", "RequestPanel", {24, 65, 34, 13}, "Repeat"},
        {"SpinRepeat", "QSpinBox", "RequestPanel", {60, 62, 60, 21}, nullptr},
        {"LabelParallel", "QLabel", "RequestPanel", {128, 65, 40, 13}, "Parallel"},
        {"SpinParallel", "QSpinBox", "RequestPanel", {170, 62, 74, 21}, nullptr},
        {"LabelInterval", "QLabel", "RequestPanel", {256, 38, 68, 13}, "Interval (s)"},
        {"SpinInterval", "QDoubleSpinBox", "RequestPanel", {256, 62, 64, 21}, nullptr},
        // Then the Cancel row and the details tabs.
        {"DetailsPanel", "QFrame", "Form2", {0, 512, 970, 229}, nullptr},
        {"ButtonCancel", "QPushButton", "DetailsPanel", {24, 6, 75, 25}, "Cancel"},
        {"ButtonScan", "QPushButton", "DetailsPanel", {112, 6, 120, 25}, "Scan TLS versions"},
        {"ButtonSaveHar", "QPushButton", "DetailsPanel", {240, 6, 100, 25}, "Save as HAR..."},
        {"LabelStatus", "QLabel", "DetailsPanel", {352, 12, 608, 13}, ""},
        {"DetailsTabs", "QTabWidget", "DetailsPanel", {0, 37, 970, 192}, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The search goes through all levels below the form, so the parent is compared separately.
        auto* w = form.findChild<QWidget*>(QString::fromLatin1(r.name));
        ASSERT_NE(w, nullptr);
        // Compares the exact class name, so a subclass with its own meta-object would not pass as
        // its base.
        EXPECT_STREQ(w->metaObject()->className(), r.kind);
        EXPECT_EQ(w->parentWidget()->objectName().toStdString(), r.parent);
        EXPECT_EQ(w->geometry(), r.geometry);
        EXPECT_TRUE(w->isVisible());
        // A null caption skips the check, while an empty one, as for GroupBox1 and LabelStatus,
        // demands that the text is empty.
        if (!r.caption) continue;
        QString text;
        // Check boxes, radio buttons and push buttons share this base class, so one cast serves
        // all three.
        if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
        if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
        if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
        EXPECT_EQ(text.toStdString(), r.caption);
    }
    // Exactly these, and the radio buttons exclude each other.
    EXPECT_EQ(form.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 4);
    // The counts equal the rows of the table that name each parent, so a control added without a
    // row is noticed. Only direct children count: the radio buttons belong to GroupBox1 and are
    // counted further down.
    EXPECT_EQ(form.Panel1->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 15);
    EXPECT_EQ(form.RequestPanel->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 20);
    EXPECT_EQ(form.DetailsPanel->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 5);
    // The method choice takes any typed method; the button's own comes first.
    auto items = [](const QComboBox* c) {
        std::vector<std::string> texts;
        for (int i = 0; i < c->count(); ++i)
            texts.push_back(c->itemText(i).toStdString());
        return texts;
    };
    EXPECT_TRUE(form.ComboMethod->isEditable());
    EXPECT_EQ(items(form.ComboMethod), (std::vector<std::string>{"(button)", "GET", "HEAD", "POST", "PUT",
                                                                 "PATCH", "DELETE", "OPTIONS"}));
    EXPECT_EQ(form.ComboMethod->currentIndex(), 0);
    EXPECT_FALSE(form.ComboHttpVersion->isEditable());
    // The entries keep their indexes; HTTP/2's follow.
    EXPECT_EQ(items(form.ComboHttpVersion),
              (std::vector<std::string>{"1.0 (default)", "1.1", "2 (ALPN)", "2 (prior knowledge)"}));
    EXPECT_EQ(form.ComboHttpVersion->currentIndex(), 0);
    EXPECT_EQ(form.EditKeyPassword->echoMode(), QLineEdit::Password);
    for (QLineEdit* e : {form.EditCertFile, form.EditKeyFile, form.EditKeyPassword})
        EXPECT_TRUE(e->text().isEmpty());
    EXPECT_TRUE(form.MemoHeaders->toPlainText().isEmpty());
    // Cancel only while a test runs; the tabs in their order, the response first.
    EXPECT_FALSE(form.ButtonCancel->isEnabled());
    // Stops the test here if a tab is missing, since the checks below go by index.
    ASSERT_EQ(form.Details->count(), 5);
    EXPECT_EQ(form.Details->tabText(0), "Response");
    EXPECT_EQ(form.Details->tabText(1), "Timing");
    EXPECT_EQ(form.Details->tabText(2), "TLS");
    EXPECT_EQ(form.Details->tabText(3), "Log");
    EXPECT_EQ(form.Details->tabText(4), "TLS versions");
    EXPECT_EQ(form.Details->currentIndex(), 0);
    EXPECT_EQ(form.Details->widget(0), form.Details->ResponseText);
    EXPECT_EQ(form.Details->widget(3), form.Details->LogText);
    for (QPlainTextEdit* view : {form.Details->ResponseText, form.Details->LogText})
        EXPECT_TRUE(view->isReadOnly());
    EXPECT_EQ(form.GroupBox1->findChildren<QRadioButton*>().size(), 4);
    // Clicks instead of calling setChecked, so the exclusion is tested on the path the user takes.
    QTest::mouseClick(form.RadioButton_sslTLS_V1_2, Qt::LeftButton);
    EXPECT_TRUE(form.RadioButton_sslTLS_V1_2->isChecked());
    EXPECT_FALSE(form.RadioButton_Default->isChecked());

    // Resized, the panel stays on top with the result pane beneath it; the details area takes
    // the rest.
    form.resize(1200, 900);
    // Lets pending layout work from the resize finish before the geometries are read.
    QApplication::processEvents();
    EXPECT_EQ(form.Panel1->geometry(), QRect(0, 0, 1200, 201));
    EXPECT_EQ(form.Memo1->geometry(), QRect(0, 201, 1200, 220));
    EXPECT_EQ(form.EditPostUrl->geometry(), QRect(120, 56, 257, 21));
    EXPECT_EQ(form.RequestPanel->geometry(), QRect(0, 421, 1200, 91));
    EXPECT_EQ(form.ComboMethod->geometry(), QRect(120, 8, 124, 21));
    // The three areas above keep their heights, so this one gets 900 - 512 = 388, and the tabs get
    // 388 - 37 = 351 beneath the row of buttons.
    EXPECT_EQ(form.DetailsPanel->geometry(), QRect(0, 512, 1200, 388));
    EXPECT_EQ(form.Details->geometry(), QRect(0, 37, 1200, 351));
    EXPECT_EQ(form.ButtonCancel->geometry(), QRect(24, 6, 75, 25));
}

// Each entry of the HTTP version choice asks for the version on the request line and the use
// of HTTP/2 that linkprobe-cli's options ask for: the HTTP/2 entries send HTTP/1.1 where HTTP/1
// is spoken, and ALPN offers what the client's HTTP/2 use offers (nothing of the window's own).
TEST(TForm2, HttpVersionChoiceMapsToTheRequestOptions) {
    TempDir dir;
    TForm2 form(dir.File("linkprobe.ini"));
    struct Row {
        int index;
        const char* requestVersion;
        lp::THttp2Use http2;
    } rows[] = {
        {TForm2::HttpVersion10, "1.0", lp::THttp2Use::h2Off},
        {TForm2::HttpVersion11, "1.1", lp::THttp2Use::h2Off},
        {TForm2::HttpVersion2Alpn, "1.1", lp::THttp2Use::h2Alpn},
        {TForm2::HttpVersion2PriorKnowledge, "1.1", lp::THttp2Use::h2PriorKnowledge},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        form.ComboHttpVersion->setCurrentIndex(r.index);
        ASSERT_EQ(form.ComboHttpVersion->currentIndex(), r.index);
        // The choice must act alike for both buttons, so the options are collected once as for Get
        // and once as for Post. They are read from the controls without sending anything.
        for (bool post : {false, true}) {
            const lp::TRequestOptions o = form.CollectRequestOptions(post);
            EXPECT_EQ(o.httpVersion, r.requestVersion);
            EXPECT_EQ(o.http2, r.http2);
            EXPECT_FALSE(o.alpnHttp11);
        }
    }
}

// Walks the focus with real key presses and compares object names. A new control that takes focus
// belongs in the list at its place in the chain.
TEST(TForm2, TabKeyFollowsTheTabOrder) {
    TempDir dir;
    TForm2 form(dir.File("none.ini"));
    ShowActive(form);
    const std::vector<std::string> order = {
        "Memo1", "EditPostUrl", "ButtonPost", "ButtonGet", "EditGetUrl", "EditUsername", "EditPassword",
        "Memo2", "sslOpt_NO_SSLv2", "sslOpt_NO_SSLv3", "sslOpt_NO_TLSv1", "sslOpt_NO_TLSv1_1",
        "sslOpt_NO_TLSv1_2", "RadioButton_Default", "ComboMethod", "ComboHttpVersion", "SpinRepeat", "SpinParallel", "SpinInterval", "MemoHeaders",
        "EditCertFile", "ButtonCertFile", "EditKeyFile", "ButtonKeyFile", "EditKeyPassword",
        // Cancel, disabled while no test runs, and Save as HAR, disabled until a test has run,
        // are skipped.
        "ButtonScan", "qt_tabwidget_tabbar", "ResponseText"};
    // Without a focused widget this gives a marker text, so a lost focus shows up in the
    // comparison as a name.
    auto focused = [] {
        return QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                           : std::string("<none>");
    };
    EXPECT_EQ(focused(), "Memo1"); // the first tab stop takes the focus when the window opens
    form.Memo1->setFocus();
    std::vector<std::string> seen;
    // The name is noted before each press, so one pass more than there are stops shows the return
    // to Memo1. The last press then moves on to EditPostUrl, where the back-tab part starts.
    for (std::size_t i = 0; i < order.size() + 1; ++i) {
        seen.push_back(focused());
        // An editable QPlainTextEdit takes Tab as text by default, so the walk also shows that the
        // memos pass the key on.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    std::vector<std::string> expected = order;
    expected.push_back("Memo1"); // round again
    EXPECT_EQ(seen, expected);

    // Back-tab walks the other way.
    ASSERT_EQ(focused(), "EditPostUrl");
    seen.clear();
    // Here the press comes before the note, so the starting field is not in the list. Three steps
    // are enough to cross from the first stop back to the last.
    for (std::size_t i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        seen.push_back(focused());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Memo1", "ResponseText", "qt_tabwidget_tabbar"}));

    // The group's tab stop is its checked radio button.
    form.RadioButton_sslTLS_V1_1->setChecked(true);
    // Starts at the stop just before the group. One Tab must reach the checked button, passing
    // over Default although it comes first, and the next must leave the group.
    form.sslOpt_NO_TLSv1_2->setFocus();
    QTest::keyClick(form.sslOpt_NO_TLSv1_2, Qt::Key_Tab);
    EXPECT_EQ(focused(), "RadioButton_sslTLS_V1_1");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(focused(), "ComboMethod");
    // Cancel is still disabled here, so the focus goes straight to ButtonScan; the end of the test
    // repeats this step with Cancel enabled.
    form.EditKeyPassword->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(focused(), "ButtonScan");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(focused(), "qt_tabwidget_tabbar");

    // Cancel takes its place in the chain when it is enabled (while a test runs).
    form.ButtonCancel->setEnabled(true);
    form.EditKeyPassword->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(focused(), "ButtonCancel");
}

TEST(TForm2, SettingsFileIsNeverWritten) {
    SettingsFile ini("[CONNECTION]\nGetUrl=http://127.0.0.1/g\nPostLine=body\nPassword=pw\n");
    const std::string before = ReadFile(ini.path);
    // The time stamp catches what the content cannot: a file written again with the same bytes.
    const auto stamp = std::filesystem::last_write_time(ini.path);
    {
        // The form lives in an inner block, so its close and its destruction are both over before
        // the file is compared. A save at either moment would be seen.
        TForm2 form(ini.path);
        ShowActive(form);
        for (QLineEdit* e : {form.EditGetUrl, form.EditPostUrl, form.EditUsername, form.EditPassword}) {
            e->setFocus();
            QTest::keyClicks(e, "typed");
        }
        form.Memo2->setFocus();
        QTest::keyClicks(form.Memo2, "more");
        QTest::mouseClick(form.sslOpt_NO_TLSv1, Qt::LeftButton);
        QTest::mouseClick(form.RadioButton_sslTLS_V1_2, Qt::LeftButton);
        // Shows that the input reached the controls. If it had not, an unchanged file would prove
        // nothing.
        ASSERT_TRUE(form.sslOpt_NO_TLSv1->isChecked());
        form.close();
        QApplication::processEvents();
    }
    EXPECT_EQ(ReadFile(ini.path), before);
    EXPECT_EQ(std::filesystem::last_write_time(ini.path), stamp);
    // The settings file must be the single entry in its folder, so a backup or temporary file left
    // beside it fails the test too.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ini.dir.Path()), {}), 1);
}

TEST(TForm2, SettingsPathIsTheExecutableWithIni) {
    EXPECT_EQ(lp::SettingsPathFor("/opt/lp/linkprobe"), "/opt/lp/linkprobe.ini");
    EXPECT_EQ(lp::SettingsPathFor("/opt/lp.d/linkprobe"), "/opt/lp.d/linkprobe.ini");
    EXPECT_EQ(lp::SettingsPathFor("/opt/lp/linkprobe.bin"), "/opt/lp/linkprobe.ini");
    EXPECT_EQ(lp::SettingsPathFor("/opt/lp/link.probe.exe"), "/opt/lp/link.probe.ini");
}

// A copy of this program in its own folder, beside its settings file, started from another
// folder, reads that file.
TEST(TForm2, FindsTheSettingsFileBesideTheExecutableFromAnotherFolder) {
    TempDir home, elsewhere;
    const std::string exe = home.File("probe");
    // Copies the running test program, so the settings name must follow from the copy's own name,
    // probe, and its folder.
    std::filesystem::copy_file(lp::ExecutablePath(), exe);
    WriteFile(home.File("probe.ini"),
              "[CONNECTION]\r\nGetUrl=http://127.0.0.1/get\r\nPostUrl=http://127.0.0.1/post\r\n"
              "PostLine={\"k\":\"v, w\"}\r\nUsername=me\r\nPassword=pw\r\n");
    // A decoy in the current folder must not be read.
    WriteFile(elsewhere.File("probe.ini"), "[CONNECTION]\r\nGetUrl=wrong\r\n");
    // The child starts in the other folder and reports what its form read as name=value lines on
    // its output, with the values in hexadecimal.
    auto result = lp::test::RunProcess({exe, "--settings-child"}, lp::test::EnvironmentWithout({}),
                                       elsewhere.Path().string());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::map<std::string, std::string> got;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        // Divides at the first equals sign and skips lines without one, so other output of the
        // child does no harm.
        if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
    }
    using lp::test::Hex;
    // Expected values are put in hexadecimal in the same way, which keeps quotes and commas out of
    // the line format. A name the child did not print reads as an empty string from the map, so
    // the comparison fails instead of throwing.
    EXPECT_EQ(got["Settings"], Hex(home.File("probe.ini")));
    EXPECT_EQ(got["GetUrl"], Hex("http://127.0.0.1/get"));
    EXPECT_EQ(got["PostUrl"], Hex("http://127.0.0.1/post"));
    EXPECT_EQ(got["PostLine"], Hex("{\"k\":\"v, w\"}"));
    EXPECT_EQ(got["Username"], Hex("me"));
    EXPECT_EQ(got["Password"], Hex("pw"));
}

// Saves the window as drawn at its client size, for a look by eye; not committed.
TEST(TForm2, SavesAScreenshotOfTheClientArea) {
    // The inputs are filled with sample values so that the picture shows text in the fields, with
    // the password masked.
    SettingsFile ini("[CONNECTION]\nGetUrl=http://127.0.0.1:8080/api/status\n"
                     "PostUrl=https://127.0.0.1:8443/api/items\n"
                     "PostLine={\"id\":1,\"name\":\"probe\"}\nUsername=operator\nPassword=secret\n");
    TForm2 form(ini.path);
    form.Memo1->setPlainText("Result pane");
    form.sslOpt_NO_SSLv2->setChecked(true);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QImage shot = form.grab().toImage();
    // The height is the sum of the three areas, 421 + 91 + 229 = 741, so a change to the layout
    // changes this number too.
    EXPECT_EQ(shot.size(), QSize(970, 741));
    const std::string path = std::string(LP_BUILD_DIR) + "/linkprobe-window.png";
    EXPECT_TRUE(shot.save(QString::fromStdString(path))) << path;
}
