/*
 * Builds the tabs that show what a test found: response, timing, TLS sessions, log and TLS
 * versions. The TDetailsTabs constructor makes the widgets and hands their pointers to page
 * objects, one per tab, which know how to clear and fill them. Clear and Fill pass the call on to
 * the pages, and Fill gives them all the same TTestDetails. While a test runs, log lines can be
 * gathered in TTestLogBuffer under its lock and added to the Log view by AppendLog; a later Fill
 * replaces that view with the log from the details.
 */
#include "app/DetailsTabs.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QStackedBarSeries>
#include <QValueAxis>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdio>
#include <utility>

#include "app/QtText.h"

namespace lp {

namespace {

// The view is made without a parent; addTab or a layout gives it one later, and that parent then
// deletes it.
QPlainTextEdit* MakeTextView(const char* name) {
    auto* view = new QPlainTextEdit;
    view->setObjectName(QString::fromLatin1(name));
    view->setReadOnly(true);
    // The Tab key moves the focus on, so keyboard users are not held in the view.
    view->setTabChangesFocus(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Nobody edits these views: an undo history would only keep a copy of every line added.
    view->setUndoRedoEnabled(false);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return view;
}

// Lines joined into one text, each made readable by show.
template <class Lines> QString JoinLines(const Lines& lines, QString (*show)(const std::string&)) {
    QString text;
    // A flag, not a test for empty text, so that an empty first line still gets its line break: ""
    // and "a" give "\na".
    bool first = true;
    for (const std::string& line : lines) {
        if (!first) text += QLatin1Char('\n');
        first = false;
        text += show(line);
    }
    return text;
}

// Has the exact signature that JoinLines takes as show.
QString PlainLine(const std::string& line) {
    return BytesToQString(line);
}

// A tab that shows one text made from the details.
class TTextPage final : public TDetailsPage {
public:
    using TMake = QString (*)(const TTestDetails&);
    TTextPage(QString title, QPlainTextEdit* view, TMake make) : title_(std::move(title)), view_(view), make_(make) {}
    QString Title() const override { return title_; }
    QWidget* Widget() override { return view_; }
    void Clear() override { view_->clear(); }
    // setPlainText replaces everything, including log lines that AppendLog added during the test,
    // so no Clear is needed first.
    void Fill(const TTestDetails& details) override { view_->setPlainText(make_(details)); }

private:
    QString title_;
    // Not owned: the tab widget is its Qt parent.
    QPlainTextEdit* view_;
    TMake make_;
};

// The final status line and header lines, one per line.
QString ResponseTabText(const TTestDetails& details) {
    return details.responseHeader.empty() ? QStringLiteral("No response was received.")
                                          : JoinLines(details.responseHeader, PlainLine);
}

// Where the time went: each exchange's phases with their durations and bars to scale, as
// linkprobe-cli --timing writes them.
QString TimingTabText(const TTestDetails& details) {
    // The exchanges decide whether there is anything to show, though the text itself comes ready
    // made in timingText.
    return details.exchanges.empty() ? QStringLiteral("No exchange was made.") : BytesToQString(details.timingText);
}

// The Timing tab: the phases of a single test as text, or the chart and summary of a series.
class TTimingPage final : public TDetailsPage {
public:
    // text and pane share the page, and Clear and Fill keep one of them visible: text for a single
    // test, pane for a series.
    TTimingPage(QWidget* page, QPlainTextEdit* text, QWidget* pane, QChartView* chart, QTableWidget* table,
                QPlainTextEdit* summary)
        : page_(page), text_(text), pane_(pane), chart_(chart), table_(table), summary_(summary) {}
    QString Title() const override { return QStringLiteral("Timing"); }
    QWidget* Widget() override { return page_; }
    // Besides emptying both views, goes back to the layout of a single test, the state the
    // constructor sets up.
    void Clear() override {
        text_->clear();
        table_->setRowCount(0);
        summary_->clear();
        // The chart owns its series and axes: a new chart drops the last series' bars.
        chart_->setChart(NewChart());
        pane_->hide();
        text_->show();
    }
    void Fill(const TTestDetails& details) override {
        // The presence of a summary, not the number of tests, marks a series. The view that is
        // hidden keeps its old contents, so both hide and show are needed in each branch.
        if (!details.seriesSummary) {
            pane_->hide();
            text_->show();
            text_->setPlainText(TimingTabText(details));
            return;
        }
        text_->hide();
        pane_->show();
        FillChart(details.series);
        FillTable(*details.seriesSummary);
    }

private:
    static QChart* NewChart() {
        auto* chart = new QChart;
        chart->setMargins(QMargins(2, 2, 2, 2));
        chart->legend()->setAlignment(Qt::AlignTop);
        return chart;
    }

    // Draws one stacked bar per test, with one bar set per phase. A set holds its phase's value
    // for the tests in order, so the third value of each set belongs to the third label.
    void FillChart(const std::vector<TRepeatTest>& tests) {
        QChart* chart = NewChart();
        chart->setTitle(QStringLiteral("Phases of each test (ms)"));
        auto* bars = new QStackedBarSeries;
        // The axis ignores a category it already has, so two tests with the same number would
        // shift the labels against the bars.
        QStringList numbers;
        for (const TRepeatTest& t : tests)
            numbers << QString::number(t.number);
        for (std::size_t p = 0; p < SeriesChartPhases; ++p) {
            // A phase that a test did not have is added as 0: it has no height, but it keeps the
            // later values under their own tests. Skipping it would move them one bar to the left.
            auto* set = new QBarSet(QString::fromLatin1(RepeatPhaseName(static_cast<TRepeatPhase>(p))));
            for (const TRepeatTest& t : tests)
                *set << t.phases[p].value_or(0);
            bars->append(set);
        }
        bars->setBarWidth(0.8);
        chart->addSeries(bars);
        auto* x = new QBarCategoryAxis;
        x->append(numbers);
        x->setTitleText(QStringLiteral("test"));
        // Of a long series every label would overlap the next: only the numbers' ticks stay.
        x->setLabelsVisible(tests.size() <= 30);
        auto* y = new QValueAxis;
        y->setLabelFormat(QStringLiteral("%.0f"));
        y->setMin(0);
        // An axis must belong to the chart before a series can be attached to it, so both addAxis
        // calls, and addSeries above, come first.
        chart->addAxis(x, Qt::AlignBottom);
        chart->addAxis(y, Qt::AlignLeft);
        bars->attachAxis(x);
        bars->attachAxis(y);
        chart_->setChart(chart);
    }

    // Writes one row per phase; setItem hands the new item to the table, which deletes the one it
    // replaces.
    void FillTable(const TRepeatSummary& s) {
        table_->setRowCount(static_cast<int>(RepeatPhaseCount));
        for (std::size_t i = 0; i < RepeatPhaseCount; ++i) {
            const TSampleStats& p = s.phases[i];
            const auto row = static_cast<int>(i);
            // Without samples the statistics mean nothing, so a dash is shown where 0.000 would
            // look like a measured time.
            const auto figure = [&p](double ms) {
                return p.count == 0 ? QStringLiteral("-") : QString::number(ms, 'f', 3);
            };
            // The order follows SeriesTableHeader. A new column needs a change here, in the loop's
            // 7, in the header and in the column count the constructor gives the table.
            const QString cells[] = {QString::fromLatin1(RepeatPhaseName(static_cast<TRepeatPhase>(i))),
                                     QString::number(p.count),
                                     figure(p.min),
                                     figure(p.median),
                                     figure(p.p90),
                                     figure(p.p99),
                                     figure(p.max)};
            for (int c = 0; c < 7; ++c) {
                auto* item = new QTableWidgetItem(cells[c]);
                // Figures are set to the right so that their decimals line up; the phase name in
                // column 0 stays on the left.
                if (c > 0) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                table_->setItem(row, c, item);
            }
        }
        table_->resizeColumnsToContents();
        summary_->setPlainText(SeriesSummaryText(s));
    }

    QWidget* page_;
    QPlainTextEdit* text_;
    QWidget* pane_;
    QChartView* chart_;
    QTableWidget* table_;
    QPlainTextEdit* summary_;
};

// The protocol log of the test, as the log file has it.
QString LogTabText(const TTestDetails& details) {
    return JoinLines(details.logLines, LogLineText);
}

// What the client offered by ALPN and what the server chose of it: "ALPN offered h2, http/1.1;
// chosen h2", "...; chosen none" (the server agreed on nothing), "ALPN not offered".
std::string AlpnLine(const TReportTls& t) {
    if (t.alpnOffered.empty()) return "ALPN not offered";
    std::string offered;
    for (const std::string& protocol : t.alpnOffered)
        offered += (offered.empty() ? "" : ", ") + protocol;
    return "ALPN offered " + offered + "; chosen " +
           (t.alpnChosen.empty() ? std::string("none") : t.alpnChosen);
}

// The TLS session of each connection the test opened, and the chain its server sent.
class TTlsPage final : public TDetailsPage {
public:
    explicit TTlsPage(QTreeWidget* tree) : tree_(tree) {}
    QString Title() const override { return QStringLiteral("TLS"); }
    QWidget* Widget() override { return tree_; }
    void Clear() override { tree_->clear(); }
    void Fill(const TTestDetails& details) override {
        // Items below add themselves to the tree through their parent argument, so without this a
        // second Fill would list the connections of both tests.
        Clear();
        for (const TReportExchange& ex : details.exchanges) {
            // An exchange on a kept connection runs on the session shown above it.
            if (!ex.tls || ex.reusedConnection) continue;
            const TReportTls& t = *ex.tls;
            auto* top = new QTreeWidgetItem(tree_, {BytesToQString("Connection of exchange " + std::to_string(ex.index) +
                                                                   ": " + ex.addressUsed + " port " + ex.port)});
            auto* session = new QTreeWidgetItem(top, {QStringLiteral("Session")});
            // The order of the tests matters: an unchecked session says so whatever its result
            // field holds, and the depth is named only when it is 0 or more. A result other than 0
            // with depth 1 and reason "expired" reads "failed at depth 1: expired".
            const std::string verification =
                !t.verifyChecked        ? "not checked"
                : t.verifyResult == 0   ? "ok"
                : t.verifyDepth >= 0    ? "failed at depth " + std::to_string(t.verifyDepth) + ": " + t.verifyReason
                                        : "failed: " + t.verifyReason;
            // The digest is joined to the signature type with "+" when there is one: type
            // "RSA-PSS" and digest "SHA256" give "RSA-PSS+SHA256", while an empty digest leaves
            // the type alone.
            for (const std::string& line :
                 {"version " + t.version, "cipher " + t.cipher, "key exchange group " + t.group,
                  "server signature " + t.peerSignatureType +
                      (t.peerSignatureDigest.empty() ? "" : "+" + t.peerSignatureDigest),
                  "SNI " + (t.sni.empty() ? std::string("none") : t.sni), AlpnLine(t),
                  std::string("session ") + (t.resumed ? "resumed" : "new"), "verification " + verification})
                new QTreeWidgetItem(session, {BytesToQString(line)});
            auto* chain = new QTreeWidgetItem(top, {QStringLiteral("Chain as sent")});
            for (std::size_t i = 0; i < t.chain.size(); ++i) {
                const TCertInfo& c = t.chain[i];
                auto* cert = new QTreeWidgetItem(chain, {BytesToQString(std::to_string(i) + ": " + c.subject)});
                // The limit itself is not red: a certificate with exactly RedDaysLeft days keeps
                // the normal colour.
                const bool soon = c.daysLeft < TDetailsTabs::RedDaysLeft;
                for (const std::string& line : CertSummaryLines(c)) {
                    auto* item = new QTreeWidgetItem(cert, {BytesToQString(line)});
                    // Finds the validity line by its first word, so it depends on the wording of
                    // CertSummaryLines. The certificate's own row is coloured separately, which
                    // keeps the warning visible when the branch is folded.
                    if (soon && line.rfind("valid ", 0) == 0) item->setForeground(0, QBrush(Qt::red));
                }
                if (soon) cert->setForeground(0, QBrush(Qt::red));
            }
            tree_->expandAll();
        }
        // Reached for plain HTTP, and also when there was no exchange at all; the line tells the
        // reader that the tab is not waiting for data.
        if (tree_->topLevelItemCount() == 0)
            new QTreeWidgetItem(tree_, {QStringLiteral("No TLS connection was made.")});
    }

private:
    QTreeWidget* tree_;
};

// Which TLS versions the server took, from the last scan.
class TScanPage final : public TDetailsPage {
public:
    TScanPage(QWidget* page, QTableWidget* table, QPlainTextEdit* text) : page_(page), table_(table), text_(text) {}
    QString Title() const override { return QStringLiteral("TLS versions"); }
    QWidget* Widget() override { return page_; }
    void Clear() override {
        table_->setRowCount(0);
        text_->clear();
    }
    void Fill(const TTestDetails& details) override {
        // Comes before the test for a scan, so details without one also remove the rows and text
        // of an earlier scan.
        Clear();
        if (!details.scan) return;
        const TTlsScanResult& scan = *details.scan;
        table_->setRowCount(static_cast<int>(scan.rows.size()));
        for (int i = 0; i < static_cast<int>(scan.rows.size()); ++i) {
            const TTlsScanRow& row = scan.rows[static_cast<std::size_t>(i)];
            // "refused" covers every version that was tried and not accepted, whatever stopped the
            // handshake; the last column gives the reason.
            const QString result = !row.available ? QStringLiteral("-")
                                   : row.accepted ? QStringLiteral("accepted")
                                                  : QStringLiteral("refused");
            // A handshake time of 0 is the field's default, so it is left blank for a version that
            // was not accepted. An accepted one shows its time even when it is 0.
            const QString ms = row.available && (row.accepted || row.handshakeMs > 0)
                                   ? QString::number(row.handshakeMs, 'f', 1) + QStringLiteral(" ms")
                                   : QString();
            const QString cells[] = {BytesToQString(row.version), result, ms,
                                     BytesToQString(row.accepted ? row.cipher : row.reason)};
            for (int c = 0; c < 4; ++c)
                table_->setItem(i, c, new QTableWidgetItem(cells[c]));
        }
        // The chain and the verification, as linkprobe-cli writes them after its table.
        const std::string all = TlsScanText(scan);
        // The table is already shown as widgets, so its text form is cut off at the first blank
        // line: the view starts two characters after it. Without a blank line it starts at
        // "Verification: ", and with neither it stays empty. Both marks must match what
        // TlsScanText writes.
        const std::size_t chain = all.find("\n\n");
        const std::size_t verification = all.find("Verification: ");
        text_->setPlainText(BytesToQString(chain != std::string::npos ? all.substr(chain + 2)
                                           : verification != std::string::npos ? all.substr(verification)
                                                                                : std::string()));
    }

private:
    QWidget* page_;
    QTableWidget* table_;
    QPlainTextEdit* text_;
};

} // namespace

// Seven titles, in the order in which TTimingPage fills its cells.
QStringList SeriesTableHeader() {
    return {QStringLiteral("(ms)"), QStringLiteral("tests"), QStringLiteral("min"), QStringLiteral("median"),
            QStringLiteral("p90"),  QStringLiteral("p99"),   QStringLiteral("max")};
}

// Builds the text in bytes and converts it once at the end. Lines that do not apply, such as the
// cancellation or an empty title, are left out whole.
QString SeriesSummaryText(const TRepeatSummary& s) {
    std::string text;
    // With 4 of 10 tests run and 2 aborted: "Cancelled: 4 of 10 tests ran, 2 running were
    // aborted". The second half is dropped when nothing was aborted.
    if (s.interrupted)
        text += "Cancelled: " + std::to_string(s.run) + " of " + std::to_string(s.requested) + " tests ran" +
                (s.aborted > 0 ? ", " + std::to_string(s.aborted) + " running were aborted" : std::string()) +
                "\n";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", s.seconds);
    text += std::to_string(s.run) + " tests: " + std::to_string(s.passed) + " passed, " +
            std::to_string(s.failed) + " failed in " + seconds + " s\n";
    text += "statuses:";
    if (s.statuses.empty()) text += " none";
    // Gives "statuses: 200 x9, no status x1" for nine answers of 200 and one test with status 0,
    // which means that no status came.
    for (std::size_t i = 0; i < s.statuses.size(); ++i) {
        const auto& [status, count] = s.statuses[i];
        text += (i == 0 ? " " : ", ") + (status == 0 ? std::string("no status") : std::to_string(status)) +
                " x" + std::to_string(count);
    }
    text += "\nfailed: " + std::to_string(s.failed) + "\n";
    // An error code of 0 is left out: count 2, code 7 and text "refused" give "2 x 7 refused",
    // without a code "2 x refused".
    for (const TRepeatSummary::TFailure& f : s.failures)
        text += "  " + std::to_string(f.count) + " x " +
                (f.errorCode != 0 ? std::to_string(f.errorCode) + " " : std::string()) + f.text + "\n";
    text += "connections opened: " + std::to_string(s.connectionsOpened) + "\n";
    if (!s.title.empty()) text += s.title + "\n";
    return BytesToQString(text);
}

// The lock lets one thread add lines while another takes them.
void TTestLogBuffer::Add(const std::string& line) {
    std::lock_guard lk(lock_);
    lines_.push_back(line);
}

// Returns the lines added since the last call and leaves the buffer empty, so a line is handed out
// once. The swap moves the whole vector without copying strings, which keeps the lock short and
// Add from waiting.
std::vector<std::string> TTestLogBuffer::Take() {
    std::lock_guard lk(lock_);
    std::vector<std::string> taken;
    taken.swap(lines_);
    return taken;
}

// Makes one line break of a CR or a CR LF pair and leaves a lone LF as it is: "a\r\nb\rc" becomes
// "a\nb\nc". The result is at most as long as the input, so the reserve is enough.
QString LogLineText(const std::string& line) {
    std::string text;
    text.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\r') {
            text += '\n';
            // Skips the LF of a pair, which would otherwise add an empty line.
            if (i + 1 < line.size() && line[i + 1] == '\n') ++i;
        } else {
            text += line[i];
        }
    }
    return BytesToQString(text);
}

TDetailsTabs::TDetailsTabs(QWidget* parent) : QTabWidget(parent) {
    setObjectName(QStringLiteral("DetailsTabs"));
    ResponseText = MakeTextView("ResponseText");
    TimingText = MakeTextView("TimingText");
    TlsTree = new QTreeWidget;
    TlsTree->setObjectName(QStringLiteral("TlsTree"));
    TlsTree->setHeaderHidden(true);
    LogText = MakeTextView("LogText");
    // The order of the AddPage calls is the order of the tabs.
    AddPage(std::make_unique<TTextPage>(QStringLiteral("Response"), ResponseText, ResponseTabText));
    TimingPage = new QWidget;
    TimingPage->setObjectName(QStringLiteral("TimingPage"));
    SeriesPane = new QWidget(TimingPage);
    SeriesPane->setObjectName(QStringLiteral("SeriesPane"));
    SeriesChart = new QChartView(SeriesPane);
    SeriesChart->setObjectName(QStringLiteral("SeriesChart"));
    SeriesChart->setRenderHint(QPainter::Antialiasing);
    // The 7 must match SeriesTableHeader.
    SeriesTable = new QTableWidget(0, 7, SeriesPane);
    SeriesTable->setObjectName(QStringLiteral("SeriesTable"));
    SeriesTable->setHorizontalHeaderLabels(SeriesTableHeader());
    SeriesTable->verticalHeader()->setVisible(false);
    SeriesTable->verticalHeader()->setDefaultSectionSize(18);
    SeriesTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the table for the next widget, as it does in the text views.
    SeriesTable->setTabKeyNavigation(false);
    SeriesText = MakeTextView("SeriesText");
    {
        // Has no parent yet; addLayout below puts it into the row, which then owns it.
        auto* side = new QVBoxLayout;
        side->setContentsMargins(0, 0, 0, 0);
        side->addWidget(SeriesTable, 3);
        side->addWidget(SeriesText, 2);
        auto* row = new QHBoxLayout(SeriesPane);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(SeriesChart, 3);
        row->addLayout(side, 2);
        auto* timing = new QVBoxLayout(TimingPage);
        timing->setContentsMargins(0, 0, 0, 0);
        // Both views share one layout. A hidden widget takes no space there, so whichever is shown
        // fills the page.
        timing->addWidget(TimingText);
        timing->addWidget(SeriesPane);
    }
    // Starts in the state for a single test, the same one TTimingPage::Clear goes back to.
    SeriesPane->hide();
    AddPage(std::make_unique<TTimingPage>(TimingPage, TimingText, SeriesPane, SeriesChart, SeriesTable,
                                          SeriesText));
    AddPage(std::make_unique<TTlsPage>(TlsTree));
    AddPage(std::make_unique<TTextPage>(QStringLiteral("Log"), LogText, LogTabText));
    ScanPage = new QWidget;
    ScanPage->setObjectName(QStringLiteral("ScanPage"));
    // Four columns, matching the four cells TScanPage writes per row.
    ScanTable = new QTableWidget(0, 4, ScanPage);
    ScanTable->setObjectName(QStringLiteral("ScanTable"));
    ScanTable->setHorizontalHeaderLabels({QStringLiteral("Version"), QStringLiteral("Result"),
                                          QStringLiteral("Handshake"), QStringLiteral("Cipher or reason")});
    ScanTable->horizontalHeader()->setStretchLastSection(true);
    ScanTable->verticalHeader()->setVisible(false);
    ScanTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ScanTable->setTabKeyNavigation(false);
    ScanText = MakeTextView("ScanText");
    auto* layout = new QVBoxLayout(ScanPage);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ScanTable, 1);
    layout->addWidget(ScanText, 1);
    AddPage(std::make_unique<TScanPage>(ScanPage, ScanTable, ScanText));
}

// pages_ is destroyed before the QTabWidget base deletes the child widgets. That order does no
// harm, since the page objects hold plain pointers and do not use them while being destroyed.
TDetailsTabs::~TDetailsTabs() = default;

// Reads the widget and title first, because page is empty once it has been moved into the list.
// addTab also makes the tab widget the parent of the page's widget.
void TDetailsTabs::AddPage(std::unique_ptr<TDetailsPage> page) {
    addTab(page->Widget(), page->Title());
    pages_.push_back(std::move(page));
}

void TDetailsTabs::Clear() {
    for (const auto& page : pages_)
        page->Clear();
}

// Does not call Clear first, so each page must replace or remove its old contents itself.
void TDetailsTabs::Fill(const TTestDetails& details) {
    for (const auto& page : pages_)
        page->Fill(details);
}

// Adds a batch of log lines to what the Log view already shows. The limit applies to the batch,
// not to the view as a whole.
void TDetailsTabs::AppendLog(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    // One insertion for the lot.
    QString text;
    std::size_t first = 0;
    // Keeps the newest lines and counts the others in a notice: if LiveLogLines were 500, a batch
    // of 620 would give first = 120 and show the last 500.
    if (lines.size() > LiveLogLines) {
        first = lines.size() - LiveLogLines;
        text = QStringLiteral("[%1 lines more, shown when the test ends]\n").arg(first);
    }
    for (std::size_t i = first; i < lines.size(); ++i) {
        // No break before the first line: the notice already ends with one, and appendPlainText
        // starts a new paragraph itself.
        if (i > first) text += QLatin1Char('\n');
        text += LogLineText(lines[i]);
    }
    LogText->appendPlainText(text);
}

} // namespace lp
