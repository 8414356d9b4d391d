#include "app/Unit2.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/QtText.h"
#include "app/RunnerSettings.h"

namespace lp {

namespace {

// Debian's fonts-wine ships a metric-compatible Tahoma outside fontconfig's folders.
constexpr const char* TahomaFile = "/usr/share/wine/fonts/tahoma.ttf";

// The face colour of dialogs and buttons (clBtnFace).
const QColor BtnFace(240, 240, 240);

// The new widget belongs to its parent, which deletes it, so callers keep plain pointers. The
// position is relative to that parent, and the object name lets the widget be found by name.
template <typename T> T* Make(QWidget* parent, const char* name, int left, int top, int width, int height) {
    T* w = new T(parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(left, top, width, height);
    return w;
}

// Uses the object name as the caption too, so renaming such a control also changes what the user
// reads.
template <typename T>
T* MakeCaptioned(QWidget* parent, const char* name, int left, int top, int width, int height) {
    T* w = Make<T>(parent, name, left, top, width, height);
    w->setText(QString::fromLatin1(name));
    return w;
}

// Only the checked radio button of the group is a tab stop; the arrow keys move within it.
void FollowCheckedForTabStop(QRadioButton* r) {
    // The policy is set here once because toggled reports changes only, not the state at the
    // start. ClickFocus takes a button out of the Tab order but still lets the mouse focus it.
    r->setFocusPolicy(r->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
    QObject::connect(r, &QRadioButton::toggled, r,
                     [r](bool checked) { r->setFocusPolicy(checked ? Qt::StrongFocus : Qt::ClickFocus); });
}

} // namespace

std::string ExecutablePath() {
    std::error_code ec;
    // The error_code overload reports a failure without throwing, and the caller then gets an
    // empty string.
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// The settings file lies beside the program under the same name: "/opt/x/probe" gives
// "/opt/x/probe.ini". An existing extension is replaced, not extended, so "probe-1.2" gives
// "probe-1.ini".
std::string SettingsPathFor(const std::string& executablePath) {
    std::filesystem::path p(executablePath);
    p.replace_extension(".ini");
    return p.string();
}

QFont FormFont() {
    // Runs at the first call only, so the font file is registered once per process. It needs a
    // running QApplication, as Qt's font database does. When the file is missing or cannot be
    // loaded, the result is empty and the families below are tried by name.
    static const QString registered = [] {
        if (!QFile::exists(QString::fromLatin1(TahomaFile))) return QString();
        int id = QFontDatabase::addApplicationFont(QString::fromLatin1(TahomaFile));
        QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.front();
    }();
    QFont f;
    QStringList families;
    if (!registered.isEmpty()) families << registered;
    families << QStringLiteral("Tahoma") << QStringLiteral("Verdana") << QStringLiteral("DejaVu Sans");
    f.setFamilies(families);
    // A size in pixels, not points, keeps the text in step with the fixed pixel geometry of the
    // controls whatever the screen's resolution setting.
    f.setPixelSize(11);
    return f;
}

TForm2::TForm2(QWidget* parent) : TForm2(SettingsPathFor(ExecutablePath()), parent) {}

TForm2::TForm2(std::string settingsPath, QWidget* parent)
    : QWidget(parent), settingsPath_(std::move(settingsPath)) {
    // The controls must exist before FormCreate, which writes the settings into them.
    CreateControls();
    FormCreate();
}

void TForm2::CreateControls() {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("LinkProbe"));
    setFont(FormFont());
    QPalette pal = palette();
    pal.setColor(QPalette::Window, BtnFace);
    pal.setColor(QPalette::Button, BtnFace);
    setPalette(pal);
    setAutoFillBackground(true);
    move(0, 0);
    resize(ClientWidth, WindowHeight);

    // Created in tab order, so that Qt's focus chain starts with the result pane.
    Memo1 = Make<QPlainTextEdit>(this, "Memo1", 0, PanelHeight, ClientWidth, ClientHeight - PanelHeight);
    Memo1->setTabChangesFocus(true);

    Panel1 = Make<QFrame>(this, "Panel1", 0, 0, ClientWidth, PanelHeight);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(1);

    EditPostUrl = Make<QLineEdit>(Panel1, "EditPostUrl", 120, 56, 257, 21);
    ButtonPost = Make<QPushButton>(Panel1, "ButtonPost", 24, 54, 75, 25);
    ButtonPost->setText(QStringLiteral("Post"));
    ButtonGet = Make<QPushButton>(Panel1, "ButtonGet", 24, 18, 75, 25);
    ButtonGet->setText(QStringLiteral("Get"));
    EditGetUrl = Make<QLineEdit>(Panel1, "EditGetUrl", 120, 20, 257, 21);
    EditUsername = Make<QLineEdit>(Panel1, "EditUsername", 472, 20, 121, 21);
    EditPassword = Make<QLineEdit>(Panel1, "EditPassword", 472, 56, 121, 21);
    EditPassword->setEchoMode(QLineEdit::Password);
    Memo2 = Make<QPlainTextEdit>(Panel1, "Memo2", 120, 83, 257, 104);
    Memo2->setTabChangesFocus(true);

    sslOpt_NO_SSLv2 = MakeCaptioned<QCheckBox>(Panel1, "sslOpt_NO_SSLv2", 624, 18, 120, 17);
    sslOpt_NO_SSLv3 = MakeCaptioned<QCheckBox>(Panel1, "sslOpt_NO_SSLv3", 624, 41, 120, 17);
    sslOpt_NO_TLSv1 = MakeCaptioned<QCheckBox>(Panel1, "sslOpt_NO_TLSv1", 624, 64, 120, 17);
    sslOpt_NO_TLSv1_1 = MakeCaptioned<QCheckBox>(Panel1, "sslOpt_NO_TLSv1_1", 624, 87, 120, 17);
    sslOpt_NO_TLSv1_2 = MakeCaptioned<QCheckBox>(Panel1, "sslOpt_NO_TLSv1_2", 624, 110, 120, 17);

    GroupBox1 = Make<QGroupBox>(Panel1, "GroupBox1", 758, 23, 163, 104);
    RadioButton_Default = Make<QRadioButton>(GroupBox1, "RadioButton_Default", 16, 9, 140, 17);
    RadioButton_Default->setText(QStringLiteral("Default"));
    RadioButton_Default->setChecked(true);
    RadioButton_sslTLS_V1 = Make<QRadioButton>(GroupBox1, "RadioButton_sslTLS_V1", 16, 32, 140, 17);
    RadioButton_sslTLS_V1->setText(QStringLiteral("sslTLS_V1"));
    RadioButton_sslTLS_V1_1 = Make<QRadioButton>(GroupBox1, "RadioButton_sslTLS_V1_1", 16, 55, 140, 17);
    RadioButton_sslTLS_V1_1->setText(QStringLiteral("sslTLS_V1_1"));
    RadioButton_sslTLS_V1_2 = Make<QRadioButton>(GroupBox1, "RadioButton_sslTLS_V1_2", 16, 78, 140, 17);
    RadioButton_sslTLS_V1_2->setText(QStringLiteral("sslTLS_V1_2"));
    for (QRadioButton* r :
         {RadioButton_Default, RadioButton_sslTLS_V1, RadioButton_sslTLS_V1_1, RadioButton_sslTLS_V1_2})
        FollowCheckedForTabStop(r);

    Username = Make<QLabel>(Panel1, "Username", 416, 23, 48, 13);
    Username->setText(QStringLiteral("Username"));
    Label1 = Make<QLabel>(Panel1, "Label1", 416, 59, 41, 13);
    Label1->setText(QStringLiteral("Paswrod"));
    for (QLabel* l : {Username, Label1})
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // Beneath the fixed layout, which keeps its places and sizes: the request's options in the
    // columns of the panel above (labels at 24, 256 and 624 with Get, Memo2 and the check
    // boxes), in three rows.
    RequestPanel = Make<QFrame>(this, "RequestPanel", 0, ClientHeight, ClientWidth, RequestPanelHeight);
    RequestPanel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    RequestPanel->setLineWidth(1);
    auto label = [this](const char* name, const char* text, int left, int top, int width) {
        QLabel* l = Make<QLabel>(RequestPanel, name, left, top, width, 13);
        l->setText(QString::fromLatin1(text));
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return l;
    };
    LabelMethod = label("LabelMethod", "Method", 24, 11, 90);
    ComboMethod = Make<QComboBox>(RequestPanel, "ComboMethod", 120, 8, 124, 21);
    ComboMethod->setEditable(true);
    // What is typed is the method of the next test; the list stays as it is.
    ComboMethod->setInsertPolicy(QComboBox::NoInsert);
    ComboMethod->addItems({QString::fromLatin1(ButtonMethod), QStringLiteral("GET"), QStringLiteral("HEAD"),
                           QStringLiteral("POST"), QStringLiteral("PUT"), QStringLiteral("PATCH"),
                           QStringLiteral("DELETE"), QStringLiteral("OPTIONS")});
    LabelMethod->setBuddy(ComboMethod);
    LabelHttpVersion = label("LabelHttpVersion", "HTTP version", 24, 38, 90);
    // Wide enough for "2 (prior knowledge)"; the method choice above it has the same.
    ComboHttpVersion = Make<QComboBox>(RequestPanel, "ComboHttpVersion", 120, 35, 124, 21);
    // In the order of the HttpVersion... indexes.
    ComboHttpVersion->addItems({QStringLiteral("1.0 (default)"), QStringLiteral("1.1"),
                                QStringLiteral("2 (ALPN)"), QStringLiteral("2 (prior knowledge)")});
    LabelHttpVersion->setBuddy(ComboHttpVersion);
    LabelHeaders = label("LabelHeaders", "Header lines", 256, 11, 68);
    MemoHeaders = Make<QPlainTextEdit>(RequestPanel, "MemoHeaders", 328, 8, 272, 75);
    MemoHeaders->setTabChangesFocus(true);
    MemoHeaders->setLineWrapMode(QPlainTextEdit::NoWrap);
    MemoHeaders->setPlaceholderText(QStringLiteral("Name: value, one line each"));
    LabelHeaders->setBuddy(MemoHeaders);
    LabelCertFile = label("LabelCertFile", "Client certificate", 624, 11, 92);
    EditCertFile = Make<QLineEdit>(RequestPanel, "EditCertFile", 720, 8, 176, 21);
    ButtonCertFile = Make<QPushButton>(RequestPanel, "ButtonCertFile", 900, 8, 21, 21);
    LabelKeyFile = label("LabelKeyFile", "Certificate key", 624, 38, 92);
    EditKeyFile = Make<QLineEdit>(RequestPanel, "EditKeyFile", 720, 35, 176, 21);
    EditKeyFile->setPlaceholderText(QStringLiteral("in the certificate's file"));
    ButtonKeyFile = Make<QPushButton>(RequestPanel, "ButtonKeyFile", 900, 35, 21, 21);
    for (QPushButton* b : {ButtonCertFile, ButtonKeyFile})
        b->setText(QStringLiteral("..."));
    LabelKeyPassword = label("LabelKeyPassword", "Pass phrase", 624, 65, 92);
    EditKeyPassword = Make<QLineEdit>(RequestPanel, "EditKeyPassword", 720, 62, 176, 21);
    EditKeyPassword->setEchoMode(QLineEdit::Password);
    // The series in the third row of the method's column and the free space beside it.
    LabelRepeat = label("LabelRepeat", "Repeat", 24, 65, 34);
    SpinRepeat = Make<QSpinBox>(RequestPanel, "SpinRepeat", 60, 62, 60, 21);
    SpinRepeat->setRange(1, 1000000);
    SpinRepeat->setValue(1);
    SpinRepeat->setToolTip(QStringLiteral("Tests in a series; 1: a single test"));
    LabelRepeat->setBuddy(SpinRepeat);
    LabelParallel = label("LabelParallel", "Parallel", 128, 65, 40);
    SpinParallel = Make<QSpinBox>(RequestPanel, "SpinParallel", 170, 62, 74, 21);
    // As linkprobe-cli --parallel allows.
    SpinParallel->setRange(1, 1000);
    SpinParallel->setValue(1);
    SpinParallel->setToolTip(QStringLiteral("Tests of a series at once"));
    LabelParallel->setBuddy(SpinParallel);
    LabelInterval = label("LabelInterval", "Interval (s)", 256, 38, 68);
    SpinInterval = Make<QDoubleSpinBox>(RequestPanel, "SpinInterval", 256, 62, 64, 21);
    SpinInterval->setRange(0, 86400);
    SpinInterval->setDecimals(2);
    SpinInterval->setSingleStep(0.1);
    SpinInterval->setValue(0);
    SpinInterval->setToolTip(QStringLiteral("The least time in seconds between the starts of two tests"));
    LabelInterval->setBuddy(SpinInterval);
    LabelCertFile->setBuddy(EditCertFile);
    LabelKeyFile->setBuddy(EditKeyFile);
    LabelKeyPassword->setBuddy(EditKeyPassword);

    // Then the Cancel button lined up with Get and Post, a line that tells what the test is
    // doing, and the details tabs.
    DetailsPanel = Make<QFrame>(this, "DetailsPanel", 0, DetailsTop, ClientWidth, DetailsHeight);
    ButtonCancel = Make<QPushButton>(DetailsPanel, "ButtonCancel", 24, 6, 75, 25);
    ButtonCancel->setText(QStringLiteral("Cancel"));
    ButtonCancel->setEnabled(false);
    ButtonScan = Make<QPushButton>(DetailsPanel, "ButtonScan", 112, 6, 120, 25);
    ButtonScan->setText(QStringLiteral("Scan TLS versions"));
    ButtonSaveHar = Make<QPushButton>(DetailsPanel, "ButtonSaveHar", 240, 6, 100, 25);
    ButtonSaveHar->setText(QStringLiteral("Save as HAR..."));
    ButtonSaveHar->setEnabled(false);
    LabelStatus = Make<QLabel>(DetailsPanel, "LabelStatus", 352, 12, 608, 13);
    LabelStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Details = new TDetailsTabs(DetailsPanel);
    Details->setGeometry(0, CancelRowHeight, ClientWidth, DetailsHeight - CancelRowHeight);
    logTimer_ = new QTimer(this);
    logTimer_->setInterval(100);
    QObject::connect(logTimer_, &QTimer::timeout, this, [this] { FlushLog(); });

    QWidget* chain[] = {Memo1,
                        EditPostUrl,
                        ButtonPost,
                        ButtonGet,
                        EditGetUrl,
                        EditUsername,
                        EditPassword,
                        Memo2,
                        sslOpt_NO_SSLv2,
                        sslOpt_NO_SSLv3,
                        sslOpt_NO_TLSv1,
                        sslOpt_NO_TLSv1_1,
                        sslOpt_NO_TLSv1_2,
                        RadioButton_Default,
                        RadioButton_sslTLS_V1,
                        RadioButton_sslTLS_V1_1,
                        RadioButton_sslTLS_V1_2,
                        ComboMethod,
                        ComboHttpVersion,
                        SpinRepeat,
                        SpinParallel,
                        SpinInterval,
                        MemoHeaders,
                        EditCertFile,
                        ButtonCertFile,
                        EditKeyFile,
                        ButtonKeyFile,
                        EditKeyPassword,
                        ButtonCancel,
                        ButtonScan,
                        ButtonSaveHar,
                        Details};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i)
        setTabOrder(chain[i], chain[i + 1]);

    QObject::connect(ButtonGet, &QPushButton::clicked, this, [this] { ButtonGetClick(); });
    QObject::connect(ButtonPost, &QPushButton::clicked, this, [this] { ButtonPostClick(); });
    QObject::connect(ButtonCancel, &QPushButton::clicked, this, [this] { ButtonCancelClick(); });
    QObject::connect(ButtonScan, &QPushButton::clicked, this, [this] { ButtonScanClick(); });
    QObject::connect(ButtonSaveHar, &QPushButton::clicked, this, [this] { ButtonSaveHarClick(); });
    QObject::connect(ButtonCertFile, &QPushButton::clicked, this,
                     [this] { ChooseFile(EditCertFile, QStringLiteral("Client certificate")); });
    QObject::connect(ButtonKeyFile, &QPushButton::clicked, this,
                     [this] { ChooseFile(EditKeyFile, QStringLiteral("Client certificate key")); });
}

void TForm2::ChooseFile(QLineEdit* edit, const QString& caption) {
    // Starts where the file already named lies.
    const QString start = edit->text().isEmpty() ? QString() : QFileInfo(edit->text()).absolutePath();
    const QString file = QFileDialog::getOpenFileName(
        this, caption, start, QStringLiteral("PEM files (*.pem *.crt *.cer *.key);;All files (*)"));
    if (!file.isEmpty()) edit->setText(file);
}

// A missing settings file or key leaves its field empty, because the reader gives empty strings
// then. Each byte of a value becomes one character, so that the text converts back to the same
// bytes.
void TForm2::FormCreate() {
    const TConnectionSettings settings = ReadConnectionSettings(settingsPath_);
    EditGetUrl->setText(BytesToQString(settings.getUrl));
    EditPostUrl->setText(BytesToQString(settings.postUrl));
    Memo2->setPlainText(BytesToQString(settings.postLine));
    EditUsername->setText(BytesToQString(settings.username));
    EditPassword->setText(BytesToQString(settings.password));
    // Without a usable number in the settings the limit becomes DefaultMaxShownBodyBytes, 4 MiB.
    maxShownBodyBytes_ = ParseMaxShownBodyBytes(settings.maxShownBodyBytes);
}

void TForm2::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!Panel1 || !Memo1 || !RequestPanel || !DetailsPanel || !Details) return;
    const int w = width();
    const int h = height();
    Panel1->setGeometry(0, 0, w, PanelHeight);
    Memo1->setGeometry(0, PanelHeight, w, std::clamp(h - PanelHeight, 0, ClientHeight - PanelHeight));
    RequestPanel->setGeometry(0, ClientHeight, w, std::clamp(h - ClientHeight, 0, RequestPanelHeight));
    const int details = std::max(0, h - DetailsTop);
    DetailsPanel->setGeometry(0, DetailsTop, w, details);
    Details->setGeometry(0, CancelRowHeight, w, std::max(0, details - CancelRowHeight));
}

void TForm2::closeEvent(QCloseEvent* event) {
    // A running test is cancelled first, through the button's own handler; the event then goes on
    // to Qt's default handling, so the close is not held back.
    if (testRunning_) ButtonCancelClick();
    QWidget::closeEvent(event);
}

} // namespace lp
