// The LinkProbe window: the inputs of a connection test, the Get and Post buttons and the
// result pane, filled at creation from the settings file beside the executable.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "dispatch/IcsLogger.h"
#include "http/SslHttpCli.h"
#include "tls/SslContext.h"

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QResizeEvent;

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
    static constexpr int ClientWidth = 970;
    static constexpr int ClientHeight = 421;
    static constexpr int PanelHeight = 201;

    // Reads the settings file beside the executable.
    explicit TForm2(QWidget* parent = nullptr);
    // Reads the given settings file instead.
    explicit TForm2(std::string settingsPath, QWidget* parent = nullptr);

    const std::string& SettingsPath() const { return settingsPath_; }

    // Fills the inputs from the settings file; runs once, when the window is created.
    void FormCreate();
    // Run one Get or Post test; a press while a test runs starts nothing.
    void ButtonGetClick();
    void ButtonPostClick();

    // The request runner's steps. One test at a time owns the client, context and logger.
    void BuildClient();
    TSslOptions CollectSslOptions() const;
    void ApplyCredentials();
    std::string RunGet();
    std::string RunPost();
    void ShowResult(const std::string& text);
    void FreeClient();
    bool TestRunning() const { return testRunning_; }
    TSslHttpCli* Client() const { return client_.get(); }
    TSslContext* Context() const { return context_.get(); }

    // Shows an error that escaped a test; a message box unless replaced (tests do).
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

protected:
    // Keeps the panel across the top and the result pane filling the rest.
    void resizeEvent(QResizeEvent* event) override;

private:
    void CreateControls();
    void RunTest(bool post);
    // Appends a header with the date and time and the message to "DebugLog.log".
    static void AppendDebugLog(const std::string& header, const std::string& message);

    std::string settingsPath_;
    std::unique_ptr<TSslHttpCli> client_;
    std::unique_ptr<TSslContext> context_;
    std::unique_ptr<TIcsLogger> logger_;
    bool testRunning_ = false;
};

} // namespace lp
