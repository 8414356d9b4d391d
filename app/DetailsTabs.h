// The window's details area: tabs beneath the result pane that show what the last test left
// behind beyond its body (the response header, the protocol log of that test).
//
// Each tab is a page that fills itself from one TTestDetails. A new kind of detail is one more
// field in TTestDetails and one more page class added in TDetailsTabs' constructor.
#pragma once

#include <QTabWidget>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/CliRepeat.h"
#include "app/CliTlsScan.h"
#include "http/HttpReport.h"

class QChartView;
class QPlainTextEdit;
class QTableWidget;
class QTreeWidget;

namespace lp {

// What one test leaves for the details area.
struct TTestDetails {
    // The final response's status line and header lines, as received; empty without a response.
    std::vector<std::string> responseHeader;
    // The protocol log lines of this test, in order, as the logger wrote them.
    // A deque: a long test's lines are added while it runs without copying those before.
    std::deque<std::string> logLines;
    // The request report of the test: each exchange with its phases and TLS session, and the
    // phases as rows with bars to scale.
    std::vector<TReportExchange> exchanges;
    std::string timingText;
    // The TLS versions scan, when the test was one.
    std::optional<TTlsScanResult> scan;
    // A series of tests (Repeat above 1): each test that ended, by number, and their summary.
    std::vector<TRepeatTest> series;
    std::optional<TRepeatSummary> seriesSummary;
};

// The phases a series' chart stacks for each test, bottom up: name lookup, connect, TLS,
// first byte, transfer (the total is their sum and not a bar of its own).
constexpr std::size_t SeriesChartPhases = 5;
// The summary table of a series: the columns of its phase rows, and the text beneath it.
QStringList SeriesTableHeader();
// "5 tests: 5 passed, 0 failed in 0.12 s", the statuses and the failures, a line each.
QString SeriesSummaryText(const TRepeatSummary& summary);

// Collects log lines as the logger hands them over. The logger may call from any thread, so
// lines are queued under a lock and taken by the window's thread.
class TTestLogBuffer {
public:
    void Add(const std::string& line);
    // The lines added since the last call.
    std::vector<std::string> Take();

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

class TDetailsPage {
public:
    virtual ~TDetailsPage() = default;
    virtual QString Title() const = 0;
    virtual QWidget* Widget() = 0;
    // Empties the page when a test starts.
    virtual void Clear() = 0;
    // Shows what the finished test left behind.
    virtual void Fill(const TTestDetails& details) = 0;
};

class TDetailsTabs final : public QTabWidget {
public:
    explicit TDetailsTabs(QWidget* parent = nullptr);
    ~TDetailsTabs() override;

    void Clear();
    void Fill(const TTestDetails& details);
    // Adds log lines while the test still runs, so that a hung exchange shows how far it got.
    // Of a flood (a download logs every TLS record) only the last LiveLogLines of each call
    // are shown, after a line that counts the others, so that the window stays responsive;
    // Fill shows them all when the test ends.
    void AppendLog(const std::vector<std::string>& lines);
    static constexpr std::size_t LiveLogLines = 1000;

    // The text views of the Response and Log tabs (also their object names).
    QPlainTextEdit* ResponseText = nullptr;
    QPlainTextEdit* TimingText = nullptr;
    // The Timing tab of a series shows, instead of TimingText, a stacked bar of each test's
    // phases over its number and, beside it, the summary: a row a phase, the counts beneath.
    QWidget* TimingPage = nullptr;
    QWidget* SeriesPane = nullptr;
    QChartView* SeriesChart = nullptr;
    QTableWidget* SeriesTable = nullptr;
    QPlainTextEdit* SeriesText = nullptr;
    // The TLS session of each connection and its chain, a certificate a branch; the validity
    // of one with less than RedDaysLeft days left is shown in red.
    QTreeWidget* TlsTree = nullptr;
    static constexpr int RedDaysLeft = 14;
    QPlainTextEdit* LogText = nullptr;
    // The TLS scan tab: one row a version, and the chain with the verification beneath.
    QTableWidget* ScanTable = nullptr;
    QPlainTextEdit* ScanText = nullptr;
    QWidget* ScanPage = nullptr;

private:
    void AddPage(std::unique_ptr<TDetailsPage> page);

    std::vector<std::unique_ptr<TDetailsPage>> pages_;
};

// The logger's text of one line for a text view: its CR LF and lone CR line ends become LF.
QString LogLineText(const std::string& line);

} // namespace lp
