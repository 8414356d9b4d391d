// The LinkProbe window: the inputs of a connection test, the Get and Post buttons and the
// result pane, filled at creation from the settings file beside the executable; beneath them
// the request's further options (method, HTTP version, header lines, client certificate), the
// Cancel button and the details area of the last test.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/DetailsTabs.h"
#include "app/RequestOptions.h"
#include "app/ShownBodyStream.h"
#include "dispatch/IcsLogger.h"
#include "http/SslHttpCli.h"
#include "tls/SslContext.h"

class QCheckBox;
class QDoubleSpinBox;
class QSpinBox;
class QCloseEvent;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QResizeEvent;
class QTimer;

namespace lp {

// The running program's full path (resolved through /proc/self/exe).
std::string ExecutablePath();
// The executable's path with its extension replaced by ".ini" (added when it has none).
std::string SettingsPathFor(const std::string& executablePath);
// Registers the Tahoma face shipped outside fontconfig's folders when it is there and
// returns the window font: Tahoma, 11 pixels high (8 pt at 96 dpi), or the nearest face.
QFont FormFont();

class TForm2 : public QWidget {
public:
    // The fixed layout: the panel of inputs over the result pane.
    static constexpr int ClientWidth = 970;
    static constexpr int ClientHeight = 421;
    static constexpr int PanelHeight = 201;
    // Beneath it: the request's options, then a row with the Cancel button and the details
    // tabs, which take what the window has beyond the rest.
    static constexpr int RequestPanelHeight = 91;
    static constexpr int CancelRowHeight = 37;
    static constexpr int DetailsTop = ClientHeight + RequestPanelHeight;
    static constexpr int DetailsHeight = 229;
    static constexpr int WindowHeight = DetailsTop + DetailsHeight;
    // The entries of the HTTP version choice, by index: the window's own HTTP/1.0, then 1.1,
    // then HTTP/2 offered by ALPN (h2, http/1.1) or spoken at once (prior knowledge); over
    // HTTP/1 the last two send HTTP/1.1 on the request line.
    static constexpr int HttpVersion10 = 0;
    static constexpr int HttpVersion11 = 1;
    static constexpr int HttpVersion2Alpn = 2;
    static constexpr int HttpVersion2PriorKnowledge = 3;
    // The method choice's first entry: the pressed button's own method (GET or POST).
    static constexpr const char* ButtonMethod = "(button)";
    // What the result pane says about a test ended by Cancel.
    static constexpr const char* CancelledText = "Test cancelled.";

    // Reads the settings file beside the executable.
    explicit TForm2(QWidget* parent = nullptr);
    // Reads the given settings file instead.
    explicit TForm2(std::string settingsPath, QWidget* parent = nullptr);

    const std::string& SettingsPath() const { return settingsPath_; }

    // Fills the inputs from the settings file; runs once, when the window is created.
    void FormCreate();
    // How many bytes of a response body the result pane shows at most (the settings file's
    // MaxShownBodyBytes); the rest is counted, not kept.
    std::int64_t MaxShownBodyBytes() const { return maxShownBodyBytes_; }
    // Run one Get or Post test; a press while a test runs starts nothing.
    void ButtonGetClick();
    void ButtonPostClick();
    // Aborts the running test; nothing without one.
    void ButtonCancelClick();
    // Tries each TLS version alone against the Get URL's server and fills the TLS versions tab.
    void ButtonScanClick();
    // Bytes of each request and response body a test keeps for Save as HAR.
    static constexpr std::int64_t HarBodyMax = std::int64_t{1024} * 1024;
    // Asks for a file and saves the last test's exchanges there; a message box tells a failure.
    void ButtonSaveHarClick();
    // Writes the last test's exchanges as an HTTP Archive (HAR 1.2, as linkprobe-cli --har
    // writes it) to the path, replacing the file only once all of it is written; the reason it
    // could not be written, or empty.
    std::string SaveHar(const QString& path) const;

    // The request runner's steps. One test at a time owns the client, context and logger.
    // BuildClient applies CollectRequestOptions(post) to a new client and context (the URL and
    // the credentials among them) and prepares the request kind of the chosen method.
    void BuildClient(bool post = false);
    // What the controls ask of a Get (or Post) test, with the window's own defaults for the
    // rest (HTTP/1.0, its agent and Accept, Basic credentials at once, 180 s, a JSON body).
    TRequestOptions CollectRequestOptions(bool post) const;
    TSslOptions CollectSslOptions() const;
    // The method the method choice names; empty for the button's own.
    std::string ChosenMethod() const;
    // The non-empty lines of the header box.
    std::vector<std::string> HeaderLines() const;
    // The kind of request BuildClient prepared (GET, POST, PUT...).
    THttpRequest RequestKindToRun() const { return requestKind_; }
    std::string RunGet();
    std::string RunPost();
    void ShowResult(const std::string& text);
    void FreeClient();
    bool TestRunning() const { return testRunning_; }
    // Whether Cancel was pressed during the running (or the last) test.
    bool TestCancelled() const { return cancelled_; }
    // What the last test left for the details area.
    const TTestDetails& LastDetails() const { return details_; }
    TSslHttpCli* Client() const { return client_.get(); }
    TSslContext* Context() const { return context_.get(); }

    // Shows an error that escaped a test, or input a test cannot start with; a message box
    // unless replaced (tests do).
    std::function<void(const std::string& text)> ShowError;

    // The controls, by the names the rest of the program uses (also their object names).
    QPlainTextEdit* Memo1 = nullptr; // result pane
    QFrame* Panel1 = nullptr;
    QLineEdit* EditPostUrl = nullptr;
    QPushButton* ButtonPost = nullptr;
    QPushButton* ButtonGet = nullptr;
    QLineEdit* EditGetUrl = nullptr;
    QLineEdit* EditUsername = nullptr;
    QLineEdit* EditPassword = nullptr;
    QPlainTextEdit* Memo2 = nullptr; // POST body
    QCheckBox* sslOpt_NO_SSLv2 = nullptr;
    QCheckBox* sslOpt_NO_SSLv3 = nullptr;
    QCheckBox* sslOpt_NO_TLSv1 = nullptr;
    QCheckBox* sslOpt_NO_TLSv1_1 = nullptr;
    QCheckBox* sslOpt_NO_TLSv1_2 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QRadioButton* RadioButton_Default = nullptr;
    QRadioButton* RadioButton_sslTLS_V1 = nullptr;
    QRadioButton* RadioButton_sslTLS_V1_1 = nullptr;
    QRadioButton* RadioButton_sslTLS_V1_2 = nullptr;
    QLabel* Username = nullptr;
    QLabel* Label1 = nullptr;
    // Beneath the fixed layout: the request's options.
    QFrame* RequestPanel = nullptr;
    QLabel* LabelMethod = nullptr;
    QComboBox* ComboMethod = nullptr; // editable: any method can be typed
    QLabel* LabelHttpVersion = nullptr;
    QComboBox* ComboHttpVersion = nullptr;
    QLabel* LabelHeaders = nullptr;
    QPlainTextEdit* MemoHeaders = nullptr; // one header line a line, as linkprobe-cli's -H
    QLabel* LabelCertFile = nullptr;
    QLineEdit* EditCertFile = nullptr;
    QPushButton* ButtonCertFile = nullptr;
    QLabel* LabelKeyFile = nullptr;
    QLineEdit* EditKeyFile = nullptr;
    QPushButton* ButtonKeyFile = nullptr;
    QLabel* LabelKeyPassword = nullptr;
    QLineEdit* EditKeyPassword = nullptr;
    // A series: Get and Post run Repeat tests (1: the single test), starts at least Interval
    // seconds apart, Parallel at once, as linkprobe-cli --repeat --interval --parallel does.
    QLabel* LabelRepeat = nullptr;
    QSpinBox* SpinRepeat = nullptr;
    QLabel* LabelParallel = nullptr;
    QSpinBox* SpinParallel = nullptr;
    QLabel* LabelInterval = nullptr;
    QDoubleSpinBox* SpinInterval = nullptr;
    // Then the Cancel row and the details tabs.
    QFrame* DetailsPanel = nullptr;
    QPushButton* ButtonCancel = nullptr;
    QPushButton* ButtonScan = nullptr;
    QPushButton* ButtonSaveHar = nullptr; // enabled once a test has left exchanges
    QLabel* LabelStatus = nullptr;
    TDetailsTabs* Details = nullptr;

protected:
    // Keeps the panel across the top, the result pane beneath it and the details area taking
    // the rest.
    void resizeEvent(QResizeEvent* event) override;
    // A window closed during a test cancels it, so that the program can end.
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    void RunTest(bool post);
    // Repeat above 1: the series on the window's thread; the Timing tab then shows its chart.
    void RunSeries(bool post);
    // What in the fields a Get (or Post) would send makes it impossible; empty when nothing.
    std::string InputProblem(bool post) const;
    void ShowErrorBox(const std::string& text);
    // Lets the operator pick a file for the edit.
    void ChooseFile(QLineEdit* edit, const QString& caption);
    // Sends the logger's lines of this test to the details area as well.
    void CollectLog();
    // Moves the log lines gathered so far into the details and the Log tab.
    void FlushLog();
    // Appends a header with the date and time and the message to "DebugLog.log".
    static void AppendDebugLog(const std::string& header, const std::string& message);

    std::string settingsPath_;
    std::int64_t maxShownBodyBytes_ = DefaultMaxShownBodyBytes;
    std::unique_ptr<TSslHttpCli> client_;
    std::unique_ptr<TSslContext> context_;
    std::unique_ptr<TIcsLogger> logger_;
    std::unique_ptr<TRequestReport> report_; // attached to client_ while a test runs
    THttpRequest requestKind_ = THttpRequest::httpGET;
    bool testRunning_ = false;
    bool cancelled_ = false;
    TTestDetails details_;
    // What the archive says of the last test beside its exchanges.
    std::string harMethod_ = "GET";
    std::string harMessage_;
    TTestLogBuffer logBuffer_;
    // Shows the log lines while a test runs.
    QTimer* logTimer_ = nullptr;
};

} // namespace lp
