// The request runner behind the window's Get and Post buttons.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "app/CliHar.h"
#include "app/CliRepeat.h"
#include "app/CliRunner.h"
#include "app/ProgramVersion.h"
#include "app/QtText.h"
#include "http/IcsUrl.h"
#include "app/RunnerSettings.h"
#include "app/Unit2.h"

namespace lp {

namespace {

// The name is relative, so the file is created in the process's current working directory.
// AppendDebugLog adds to it, so entries pile up across runs.
constexpr const char* DebugLogFileName = "DebugLog.log";

// The date and time follow the C locale in force (%x and %X), so the text is meant for reading,
// not for parsing or sorting.
std::string NowText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%x %X", &local);
    return buf;
}

// Restores the client's stream pointers and closes the log file however the exchange ends.
struct ExchangeGuard {
    // Both members are references, so the client and the logger must outlive the guard. They do:
    // RunTest calls FreeClient after RunGet or RunPost has returned, and the guard is a local of
    // those two.
    TSslHttpCli& client;
    TIcsLogger& logger;
    ~ExchangeGuard() {
        client.SetSendStream(nullptr);
        client.SetRcvdStream(nullptr);
        logger.CloseLogFile();
    }
};

// Opens the protocol log; a log that cannot be opened never stops the test: the log file is
// left out (the window's Log tab still gets the lines) and the warning is returned.
std::string OpenLogOrWarn(TIcsLogger& logger) {
    try {
        logger.OpenLogFile();
    } catch (std::exception& e) {
        // The options are changed in a copy and set back as a whole; dropping just loDestFile
        // leaves the other destinations as they were. The caller gets an empty string when the
        // file did open.
        TLogOptions options = logger.LogOptions();
        options -= TLogOption::loDestFile;
        logger.SetLogOptions(options);
        return std::string("Warning: no protocol log: ") + e.what();
    }
    return {};
}

// A problem text of RequestOptions.h as a sentence of an error box.
std::string Sentence(std::string text) {
    // Only an ASCII lower-case first letter is changed, so "bad name" becomes "Bad name. Nothing
    // was sent." while a text that starts with a quote or a capital keeps its start.
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
        text.front() = static_cast<char>(text.front() - 'a' + 'A');
    return text + ". Nothing was sent.";
}

// The memo's lines joined by CR LF, with no line break after the last: the body of a Post.
std::string PostBody(const QPlainTextEdit& memo) {
    // The memo separates lines with a bare LF, and a CR goes in before each one: "a\nb" (3 bytes)
    // becomes "a\r\nb" (4 bytes). An empty last line in the memo still leaves the CR LF before it
    // in the body.
    const std::string body = QStringToBytes(memo.toPlainText());
    std::string joined;
    for (char c : body) {
        if (c == '\n') joined += '\r';
        joined += c;
    }
    return joined;
}

// The body as far as it was kept and, when more arrived, a line that says how much.
std::string ShownResult(const TShownBodyStream& body) {
    const std::string note = ShownBodyNote(body);
    return note.empty() ? body.Kept() : body.Kept() + "\r\n" + note;
}

} // namespace

void TForm2::ButtonGetClick() {
    RunTest(false);
}

void TForm2::ButtonPostClick() {
    RunTest(true);
}

void TForm2::ButtonCancelClick() {
    if (!testRunning_ || cancelled_) return;
    // The flag is set before Abort because the aborted request can end in an exception, and the
    // handlers in RunGet and RunPost read the flag to tell a cancel from a failure. During a scan
    // or a series this form has no client_, so the flag is the whole signal and their callbacks
    // pick it up.
    cancelled_ = true;
    LabelStatus->setText(QStringLiteral("Cancelling..."));
    // Between the close request and the Get or Post the client is idle: the runner sees the
    // flag before it starts the request.
    if (!client_ || client_->State() == THttpState::httpReady) return;
    try {
        client_->Abort();
    } catch (std::exception& e) {
        ShowResult(std::string("Cancel failed: ") + e.what());
    }
}

void TForm2::ButtonSaveHarClick() {
    // While a test runs, details_ is being rebuilt, so there is nothing complete to save.
    if (testRunning_ || details_.exchanges.empty()) return;
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save as HAR"), QString(),
                                                      QStringLiteral("HTTP Archive (*.har);;All files (*)"));
    if (path.isEmpty()) return;
    if (const std::string error = SaveHar(path); !error.empty()) ShowErrorBox(error);
}

// Returns an empty string on success, otherwise the text for the error box. It saves the exchanges
// of the last single test; scans and series reset details_ and leave none. The path is checked
// first, then the JSON is built in memory, and the output file comes last.
std::string TForm2::SaveHar(const QString& path) const {
    if (details_.exchanges.empty()) return "No test has left exchanges to save.";
    const std::string file = QStringToBytes(path);
    if (const std::string problem = HarFileProblem(file); !problem.empty())
        return "Cannot save the HAR file: " + problem + ".";
    THarOptions har;
    har.creatorVersion = ProgramVersion();
    // The same limit that RunTest gives to KeepBodies, so the file can hold as much of a body as
    // the report kept.
    har.bodyMax = HarBodyMax;
    har.method = harMethod_;
    // A test that failed or was cancelled says so in the log's comment.
    har.exitStatus = harMessage_.empty() ? 0 : 1;
    har.message = harMessage_;
    // The dump is indented by two spaces and leaves non-ASCII characters unescaped. With the
    // replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler would
    // throw instead, and this line stands outside the try block.
    const std::string text = HarJson(details_.exchanges, har)
                                 .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                             "\n";
    // A new file beside the old one takes its place once all of it is written.
    TCliOutFile out(file);
    try {
        const int fd = out.Fd();
        const char* p = text.data();
        std::size_t left = text.size();
        // write may accept fewer bytes than offered, so the loop goes on from where it stopped:
        // with 10 bytes left and 4 taken, the pointer moves on by 4 and 6 remain.
        while (left > 0) {
            const ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                // A signal interrupted the call before anything was written, so the same bytes are
                // offered again.
                if (errno == EINTR) continue;
                throw EStreamError("Cannot write file \"" + file + "\". " + std::strerror(errno));
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        // Commit stands inside the try block so that a failure here also leads to Abandon and an
        // error text, like a failed write.
        out.Commit();
    } catch (EStreamError& e) {
        out.Abandon();
        return "Cannot save the HAR file. " + e.Message();
    }
    return {};
}

// The scan makes no use of client_: it hands its own options to RunTlsScan and follows the same
// busy protocol as RunTest, with testRunning_ set first and cleared at the end.
void TForm2::ButtonScanClick() {
    if (testRunning_) return;
    const std::string url = QStringToBytes(EditGetUrl->text());
    if (!StartsWithNoCase(url, "https://") || !UrlProblem(url).empty()) {
        ShowResult("Scan TLS versions needs an https:// URL in the Get URL field" +
                   (url.empty() ? std::string() : ", not \"" + url + "\""));
        return;
    }
    // From here ButtonCancelClick takes effect, and the other button handlers return at once until
    // the flag is cleared.
    testRunning_ = true;
    cancelled_ = false;
    details_ = TTestDetails{};
    Details->Clear();
    for (QPushButton* b : {ButtonGet, ButtonPost, ButtonScan, ButtonSaveHar})
        b->setEnabled(false);
    ButtonCancel->setEnabled(true);
    LabelStatus->setText(QStringLiteral("Scanning the TLS versions of ") + EditGetUrl->text());
    TCliOptions options;
    options.url = url;
    // The versions switched off in the window are not tried; each try waits 30 s at most.
    options.sslOptions = CollectSslOptions();
    options.timeout = 30;
    TTlsScanResult scan;
    std::string escaped;
    try {
        RunTlsScan(options, scan, [this] { return cancelled_; });
        ShowResult(TlsScanText(scan));
        // Reached only when the scan returned normally, so after an exception details_.scan stays
        // unset and the Scan page is not brought to the front below.
        details_.scan = scan;
    } catch (std::exception& e) {
        escaped = e.what();
    }
    Details->Fill(details_);
    if (details_.scan) Details->setCurrentWidget(Details->ScanPage);
    ButtonCancel->setEnabled(false);
    // The Save HAR button is left out on purpose: details_ was reset above, so there are no
    // exchanges to save until another single test has run.
    for (QPushButton* b : {ButtonGet, ButtonPost, ButtonScan})
        b->setEnabled(true);
    LabelStatus->setText(cancelled_        ? QStringLiteral("Scan cancelled.")
                         : escaped.empty() ? QStringLiteral("Scan finished.")
                                           : QStringLiteral("Scan failed."));
    testRunning_ = false;
    if (!escaped.empty()) ShowResult("Scan TLS versions failed: " + escaped);
}

// Returns the first problem found, or an empty string when the request may go ahead. RunTest calls
// it before it touches any state, so a refused input leaves the results of the previous test in
// place.
std::string TForm2::InputProblem(bool post) const {
    // A line break in what goes into the request line or a header line would end that line
    // early and make the rest a header line of its own.
    const std::pair<QString, const QLineEdit*> fields[] = {
        {post ? QStringLiteral("Post URL") : QStringLiteral("Get URL"), post ? EditPostUrl : EditGetUrl},
        {QStringLiteral("user name"), EditUsername},
    };
    for (const auto& [name, edit] : fields) {
        const std::string text = QStringToBytes(edit->text());
        if (HasLineBreakOrNul(text))
            return "The " + QStringToBytes(name) + " \"" + EscapeForMessage(text) +
                   "\" holds a line break (CR or LF) or a NUL byte. Nothing was sent.";
    }
    // An empty method means the button's own GET or POST, which needs no check.
    if (const std::string method = ChosenMethod(); !method.empty())
        if (const std::string problem = MethodProblem(method); !problem.empty()) return Sentence(problem);
    for (const std::string& line : HeaderLines())
        if (const std::string problem = HeaderLineProblem(line); !problem.empty()) return Sentence(problem);
    // The files are read when the connection is made: one that cannot be read is found now.
    const std::string cert = QStringToBytes(EditCertFile->text());
    const std::string key = QStringToBytes(EditKeyFile->text());
    const std::pair<const char*, const std::string*> files[] = {{"client certificate", &cert},
                                                                {"certificate key", &key}};
    for (const auto& [name, path] : files) {
        // An empty field means that no such file is wanted; it is not an error by itself.
        if (path->empty()) continue;
        if (const std::string problem = ReadableFileProblem(*path); !problem.empty())
            return std::string("The ") + name + " file \"" + EscapeForMessage(*path) +
                   "\" cannot be read: " + problem + ". Nothing was sent.";
    }
    // Just this direction is refused. A certificate without a separate key file passes.
    if (cert.empty() && !key.empty())
        return "A certificate key is given without its client certificate. Nothing was sent.";
    return {};
}

// An empty result stands for the method of the pressed button. It comes from the ButtonMethod
// entry or from blank text; spaces around a typed method are trimmed, so " PUT " gives "PUT".
std::string TForm2::ChosenMethod() const {
    const QString text = ComboMethod->currentText().trimmed();
    return text == QLatin1String(ButtonMethod) ? std::string() : QStringToBytes(text);
}

std::vector<std::string> TForm2::HeaderLines() const {
    // As linkprobe-cli reads -H @FILE.
    return HeaderLinesOfText(QStringToBytes(MemoHeaders->toPlainText()));
}

// When the ShowError hook is set it takes the text in place of the box. The box is modal and runs
// its own event loop until dismissed, so RunTest and RunSeries call this after clearing
// testRunning_, with the window back in its idle state.
void TForm2::ShowErrorBox(const std::string& text) {
    if (ShowError)
        ShowError(text);
    else
        QMessageBox::critical(this, windowTitle(), BytesToQString(text));
}

// Runs one test from start to end: check the input, build the client, attach the report and the
// log, send, copy the results into details_, free the client, then restore the buttons. The
// clean-up after the try block runs on success, failure and cancel alike.
void TForm2::RunTest(bool post) {
    // The synchronous request processes window messages while it waits: a second press then
    // must not start another test over the same client.
    if (testRunning_) return;
    if (const std::string problem = InputProblem(post); !problem.empty()) {
        ShowErrorBox(problem);
        return;
    }
    // A count above 1 goes to RunSeries, which sets the busy state itself. That is why this check
    // comes before testRunning_ is set here.
    if (SpinRepeat->value() > 1) {
        RunSeries(post);
        return;
    }
    testRunning_ = true;
    cancelled_ = false;
    details_ = TTestDetails{};
    // The lines taken are dropped, so what an earlier run left in the buffer does not show up in
    // this test's log.
    logBuffer_.Take();
    Details->Clear();
    ButtonGet->setEnabled(false);
    ButtonPost->setEnabled(false);
    ButtonScan->setEnabled(false);
    ButtonSaveHar->setEnabled(false);
    ButtonCancel->setEnabled(true);
    LabelStatus->setText(QStringLiteral("Running ") +
                         (post ? QStringLiteral("Post ") : QStringLiteral("Get ")) +
                         (post ? EditPostUrl : EditGetUrl)->text());
    logTimer_->start();
    std::string escaped;
    try {
        const std::string method = ChosenMethod();
        harMethod_ = !method.empty() ? method : post ? std::string("POST") : std::string("GET");
        harMessage_.clear();
        // This creates client_ and logger_, which Attach and CollectLog need. Both are hooked up
        // before the request so that its first events are recorded too.
        BuildClient(post);
        report_ = std::make_unique<TRequestReport>();
        // The bodies go into a HAR file saved afterwards.
        report_->KeepBodies(HarBodyMax);
        report_->Attach(*client_);
        CollectLog();
        // RunGet and RunPost handle a failed request themselves and return normally. What reaches
        // the handler below comes from elsewhere, such as building the client or writing the debug
        // log.
        const std::string result = post ? RunPost() : RunGet();
        ShowResult(cancelled_ ? std::string(CancelledText) : result);
    } catch (std::exception& e) {
        escaped = e.what();
        if (escaped.empty()) escaped = "Unknown error";
    }
    // The header and the report are read before FreeClient destroys their source. The null checks
    // matter because BuildClient may have thrown before either object existed.
    if (client_) details_.responseHeader = client_->ReceivedHeader();
    if (report_) {
        details_.exchanges = report_->Exchanges();
        details_.timingText = report_->TimingText(60);
        report_.reset(); // detaches, before the client goes
    }
    FreeClient();
    logTimer_->stop();
    // Collects the lines logged since the last flush. It has to come before Fill, because FlushLog
    // also adds them to details_.logLines.
    FlushLog();
    Details->Fill(details_);
    ButtonCancel->setEnabled(false);
    ButtonGet->setEnabled(true);
    ButtonPost->setEnabled(true);
    ButtonScan->setEnabled(true);
    // A cancel takes precedence over an error, since aborting a request can itself raise one.
    // SaveHar later turns a non-empty harMessage_ into exit status 1.
    if (cancelled_)
        harMessage_ = CancelledText;
    else if (!escaped.empty())
        harMessage_ = escaped;
    // Depends on what was recorded, not on success: a failed or cancelled test can be saved if it
    // left at least one exchange.
    ButtonSaveHar->setEnabled(!details_.exchanges.empty());
    LabelStatus->setText(cancelled_        ? QString::fromLatin1(CancelledText)
                         : escaped.empty() ? QStringLiteral("Test finished.")
                                           : QStringLiteral("Test failed."));
    testRunning_ = false;
    if (!escaped.empty()) ShowErrorBox(escaped);
}

void TForm2::RunSeries(bool post) {
    TCliOptions options;
    // The window's request, not linkprobe-cli's defaults.
    static_cast<TRequestOptions&>(options) = CollectRequestOptions(post);
    // The assignment above replaces just the TRequestOptions part, so the command, the body and
    // the repeat settings are still to be filled in.
    options.command = post ? "post" : "get";
    if (post) {
        // Set even when the memo is empty, so a Post with an empty body still counts as having
        // data.
        options.haveData = true;
        options.data = PostBody(*Memo2);
    }
    // The series writes nothing of its own: the window shows each test and the summary.
    options.silent = true;
    options.repeat.tests = SpinRepeat->value();
    // More parallel tests than tests in total would be pointless: 8 parallel with 3 tests gives 3.
    options.repeat.parallel = std::min(SpinParallel->value(), SpinRepeat->value());
    options.repeat.intervalSeconds = SpinInterval->value();

    testRunning_ = true;
    cancelled_ = false;
    details_ = TTestDetails{};
    logBuffer_.Take();
    Details->Clear();
    for (QPushButton* b : {ButtonGet, ButtonPost, ButtonScan, ButtonSaveHar})
        b->setEnabled(false);
    ButtonCancel->setEnabled(true);
    const QString what = (post ? QStringLiteral("Post ") : QStringLiteral("Get ")) +
                         (post ? EditPostUrl : EditGetUrl)->text();
    const int requested = options.repeat.tests;
    LabelStatus->setText(QStringLiteral("Running a series of %1: ").arg(requested) + what);
    int ended = 0;
    int failed = 0;
    TRepeatHooks hooks;
    // The hook captures the local counters by reference, which holds because the hooks are used
    // within this function. The counters also feed the final status text, so that text is right
    // when the series ends early.
    hooks.onTest = [&](const TRepeatTest& t) {
        ++ended;
        if (!t.passed) ++failed;
        LabelStatus->setText(QStringLiteral("Series: %1 of %2 done, %3 failed; ").arg(ended).arg(requested).arg(failed) +
                             BytesToQString(RepeatTestLine(t)));
    };
    // Cancel aborts the running tests at once; those that ended are kept.
    hooks.stopLevel = [this] { return cancelled_ ? 2 : 0; };
    std::string escaped;
    try {
        TRepeatSummary summary = RunRepeatSeries(options, hooks, details_.series);
        ShowResult(RepeatSummaryText(summary));
        // Moved only after RepeatSummaryText has read it. As it is set on normal return alone, it
        // also decides below whether the Timing page is brought forward.
        details_.seriesSummary = std::move(summary);
    } catch (std::exception& e) {
        escaped = e.what();
        if (escaped.empty()) escaped = "Unknown error";
    }
    Details->Fill(details_);
    if (details_.seriesSummary) Details->setCurrentWidget(Details->TimingPage);
    ButtonCancel->setEnabled(false);
    for (QPushButton* b : {ButtonGet, ButtonPost, ButtonScan})
        b->setEnabled(true);
    // Here a failure outranks a cancel, the reverse of the order in RunTest.
    LabelStatus->setText(!escaped.empty() ? QStringLiteral("Series failed.")
                         : cancelled_     ? QStringLiteral("Series cancelled: %1 of %2 tests ran.").arg(ended).arg(requested)
                                          : QStringLiteral("Series finished: %1 tests, %2 failed.").arg(ended).arg(failed));
    testRunning_ = false;
    if (!escaped.empty()) ShowErrorBox(escaped);
}

// Needs the logger_ made by BuildClient. The event destination is added to the ones already set,
// and each line goes into logBuffer_ rather than straight to a widget; FlushLog moves it on to the
// window.
void TForm2::CollectLog() {
    TLogOptions options = logger_->LogOptions();
    options += TLogOption::loDestEvent;
    logger_->SetLogOptions(options);
    logger_->SetOnIcsLogEvent(
        [this](TComponent*, TLogOption, const std::string& line) { logBuffer_.Add(line); });
}

void TForm2::FlushLog() {
    std::vector<std::string> lines = logBuffer_.Take();
    if (lines.empty()) return;
    // Must come before the insert below, which moves the strings out of the vector and would leave
    // AppendLog with emptied lines.
    Details->AppendLog(lines);
    details_.logLines.insert(details_.logLines.end(), std::make_move_iterator(lines.begin()),
                             std::make_move_iterator(lines.end()));
}

// A checked box forbids its version. Protocol versions without a box in this table are not
// affected by the result.
TSslOptions TForm2::CollectSslOptions() const {
    TSslOptions opts;
    const std::pair<QCheckBox*, TSslOption> boxes[] = {
        {sslOpt_NO_SSLv2, TSslOption::sslOpt_NO_SSLv2},
        {sslOpt_NO_SSLv3, TSslOption::sslOpt_NO_SSLv3},
        {sslOpt_NO_TLSv1, TSslOption::sslOpt_NO_TLSv1},
        {sslOpt_NO_TLSv1_1, TSslOption::sslOpt_NO_TLSv1_1},
        {sslOpt_NO_TLSv1_2, TSslOption::sslOpt_NO_TLSv1_2},
    };
    for (const auto& [box, opt] : boxes)
        if (box->isChecked()) opts += opt;
    return opts;
}

// Both BuildClient and RunSeries take their request from here, so a single test and a series send
// the same thing for the same window. A new input field belongs here to reach both.
TRequestOptions TForm2::CollectRequestOptions(bool post) const {
    TRequestOptions o;
    o.url = QStringToBytes((post ? EditPostUrl : EditGetUrl)->text());
    o.method = ChosenMethod();
    switch (ComboHttpVersion->currentIndex()) {
    case HttpVersion11:
        o.httpVersion = "1.1";
        break;
    case HttpVersion2Alpn:
        // A server that does not choose h2 is asked in HTTP/1.1, as linkprobe-cli --http2 asks.
        o.httpVersion = "1.1";
        o.http2 = THttp2Use::h2Alpn;
        break;
    case HttpVersion2PriorKnowledge:
        o.httpVersion = "1.1";
        o.http2 = THttp2Use::h2PriorKnowledge;
        break;
    default:
        o.httpVersion = WindowHttpVersion;
        break;
    }
    o.headers = HeaderLines();
    // The fields go as they are, empty ones too.
    o.haveUser = true;
    o.user = QStringToBytes(EditUsername->text());
    o.password = QStringToBytes(EditPassword->text());
    o.sslOptions = CollectSslOptions();
    // The first checked radio button wins.
    o.tlsVersion = RadioButton_Default->isChecked()       ? "default"
                   : RadioButton_sslTLS_V1->isChecked()   ? "1"
                   : RadioButton_sslTLS_V1_1->isChecked() ? "1.1"
                   : RadioButton_sslTLS_V1_2->isChecked() ? "1.2"
                                                          : "default";
    o.certFile = QStringToBytes(EditCertFile->text());
    o.keyFile = QStringToBytes(EditKeyFile->text());
    o.keyPassword = QStringToBytes(EditKeyPassword->text());
    return o;
}

// Each test gets a new client, context and logger, so no connection or setting carries over from
// the one before. The runner settings go in first and the window's request options after them.
void TForm2::BuildClient(bool post) {
    const TRequestOptions options = CollectRequestOptions(post);
    client_ = std::make_unique<TSslHttpCli>(nullptr);
    context_ = std::make_unique<TSslContext>(nullptr);
    logger_ = std::make_unique<TIcsLogger>(nullptr);
    ApplyRunnerSettings(*client_, *logger_);
    ApplyRequestOptions(options, *client_, *context_);
    // A chosen method goes on the request line; Post's body goes with it.
    std::string customMethod;
    // RequestKind also fills in customMethod, so it has to run before SetCustomMethod. RunGet and
    // RunPost later send with the requestKind_ stored here, which means that the button alone does
    // not decide the method.
    requestKind_ = RequestKind(options.method, post, customMethod);
    client_->SetCustomMethod(customMethod);
}

std::string TForm2::RunGet() {
    if (const std::string warning = OpenLogOrWarn(*logger_); !warning.empty()) ShowResult(warning);
    // Declared outside the try block, so its clean-up runs on every way out of the function, the
    // early return after a cancel and the returns in the handlers included.
    ExchangeGuard guard{*client_, *logger_};
    std::string result;
    try {
        TMemoryStream sendStream;
        TShownBodyStream rcvdStream(maxShownBodyBytes_);
        sendStream.SetPosition(0);
        client_->SetSendStream(&sendStream);
        client_->SetRcvdStream(&rcvdStream);
        client_->Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The empty result is not shown: RunTest sees the flag and puts CancelledText in its
        // place.
        if (cancelled_) return result;
        client_->RunRequestSync(requestKind_);
        result = ShownResult(rcvdStream);
        // The streams are locals of this try block, so the client has to let go of them before the
        // block ends.
        client_->SetSendStream(nullptr);
        client_->SetRcvdStream(nullptr);
    } catch (EHttpException& e) {
        // A cancelled test is no failure: the caller says it was cancelled.
        if (cancelled_) return {};
        // A fixed marker, not a status sent by the server. The memo gets the error text here first
        // and the marker after it, when RunTest shows the returned result.
        result = "500";
        ShowResult("Error Code : " + std::to_string(e.ErrorCode()) + "\r\n" + e.Message());
    } catch (std::exception& e) {
        if (cancelled_) return {};
        result = "400";
        ShowResult(e.what());
        // Comes last because it can throw, and that exception leaves RunGet and ends up in
        // RunTest's error box. The request's own error is already in the memo by then.
        AppendDebugLog("~~~~~Authentication INFORMATION @ ", e.what());
    }
    return result;
}

std::string TForm2::RunPost() {
    if (const std::string warning = OpenLogOrWarn(*logger_); !warning.empty()) ShowResult(warning);
    ExchangeGuard guard{*client_, *logger_};
    std::string result;
    try {
        TMemoryStream sendStream;
        TShownBodyStream rcvdStream(maxShownBodyBytes_);
        sendStream.WriteString(PostBody(*Memo2));
        // Writing leaves the position at the end of the data; without going back to 0 there would
        // be nothing left to read as the body.
        sendStream.SetPosition(0);
        client_->SetSendStream(&sendStream);
        client_->SetRcvdStream(&rcvdStream);
        client_->Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (cancelled_) return result;
        client_->RunRequestSync(requestKind_);
        result = ShownResult(rcvdStream);
        client_->SetSendStream(nullptr);
        client_->SetRcvdStream(nullptr);
    } catch (std::exception& e) {
        // Unlike RunGet, a failed Post returns no marker; the error text is what the memo shows.
        result.clear();
        if (cancelled_) return result;
        AppendDebugLog("~~~~~LOG INFORMATION @ ", e.what());
        ShowResult(e.what());
    }
    return result;
}

// Adds to the memo and keeps what is already there, so the results of successive tests stay
// readable one below the other.
void TForm2::ShowResult(const std::string& text) {
    // Line breaks of any kind become the memo's own.
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            lines += '\n';
            // Skips the LF of a CR LF pair so that it counts as one break: "a\r\nb\rc" becomes
            // "a\nb\nc". The size check keeps a CR at the very end from reading past the text.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            lines += text[i];
        }
    }
    Memo1->appendPlainText(BytesToQString(lines));
}

void TForm2::FreeClient() {
    report_.reset(); // detaches from the client first
    logger_.reset();
    // RunTest gets here even when BuildClient failed, so client_ may be null.
    if (client_) {
        client_->SetIcsLogger(nullptr);
        // The client drops its pointer to the context before the context is destroyed below.
        client_->SetSslContext(nullptr);
    }
    context_.reset();
    client_.reset();
}

// Each entry opens and closes the file anew. Binary mode writes the CR LF exactly as given, and
// append mode keeps earlier entries.
void TForm2::AppendDebugLog(const std::string& header, const std::string& message) {
    std::ofstream f(DebugLogFileName, std::ios::binary | std::ios::app);
    if (!f) throw Exception(std::string("Cannot open file \"") + DebugLogFileName + "\"");
    f << header << NowText() << "\r\n" << message << "\r\n";
    f.close();
    // Checked after the close because the stream buffers its output: an error such as a full disk
    // may show up only when the buffer is flushed.
    if (!f) throw Exception(std::string("Cannot write file \"") + DebugLogFileName + "\"");
}

} // namespace lp
