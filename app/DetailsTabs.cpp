#include "app/DetailsTabs.h"

#include <QFontDatabase>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/QtText.h"

namespace lp {

namespace {

QPlainTextEdit* MakeTextView(const char* name) {
    auto* view = new QPlainTextEdit;
    view->setObjectName(QString::fromLatin1(name));
    view->setReadOnly(true);
    view->setTabChangesFocus(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return view;
}

// The final status line and header lines, one per line.
class TResponsePage final : public TDetailsPage {
public:
    explicit TResponsePage(QPlainTextEdit* view) : view_(view) {}
    QString Title() const override { return QStringLiteral("Response"); }
    QWidget* Widget() override { return view_; }
    void Clear() override { view_->clear(); }
    void Fill(const TTestDetails& details) override {
        if (details.responseHeader.empty()) {
            view_->setPlainText(QStringLiteral("No response was received."));
            return;
        }
        QString text;
        for (const std::string& line : details.responseHeader) {
            if (!text.isEmpty()) text += QLatin1Char('\n');
            text += BytesToQString(line);
        }
        view_->setPlainText(text);
    }

private:
    QPlainTextEdit* view_;
};

// The protocol log of the test, as the log file has it.
class TLogPage final : public TDetailsPage {
public:
    explicit TLogPage(QPlainTextEdit* view) : view_(view) {}
    QString Title() const override { return QStringLiteral("Log"); }
    QWidget* Widget() override { return view_; }
    void Clear() override { view_->clear(); }
    void Fill(const TTestDetails& details) override {
        QString text;
        for (const std::string& line : details.logLines) {
            if (!text.isEmpty()) text += QLatin1Char('\n');
            text += LogLineText(line);
        }
        view_->setPlainText(text);
    }

private:
    QPlainTextEdit* view_;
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
        Clear();
        if (!details.scan) return;
        const TTlsScanResult& scan = *details.scan;
        table_->setRowCount(static_cast<int>(scan.rows.size()));
        for (int i = 0; i < static_cast<int>(scan.rows.size()); ++i) {
            const TTlsScanRow& row = scan.rows[static_cast<std::size_t>(i)];
            const QString result = !row.available ? QStringLiteral("-")
                                   : row.accepted ? QStringLiteral("accepted")
                                                  : QStringLiteral("refused");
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

void TTestLogBuffer::Add(const std::string& line) {
    std::lock_guard lk(lock_);
    lines_.push_back(line);
}

std::vector<std::string> TTestLogBuffer::Take() {
    std::lock_guard lk(lock_);
    std::vector<std::string> taken;
    taken.swap(lines_);
    return taken;
}

QString LogLineText(const std::string& line) {
    std::string text;
    text.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\r') {
            text += '\n';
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
    LogText = MakeTextView("LogText");
    AddPage(std::make_unique<TResponsePage>(ResponseText));
    AddPage(std::make_unique<TLogPage>(LogText));
    ScanPage = new QWidget;
    ScanPage->setObjectName(QStringLiteral("ScanPage"));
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

TDetailsTabs::~TDetailsTabs() = default;

void TDetailsTabs::AddPage(std::unique_ptr<TDetailsPage> page) {
    addTab(page->Widget(), page->Title());
    pages_.push_back(std::move(page));
}

void TDetailsTabs::Clear() {
    for (const auto& page : pages_)
        page->Clear();
}

void TDetailsTabs::Fill(const TTestDetails& details) {
    for (const auto& page : pages_)
        page->Fill(details);
}

void TDetailsTabs::AppendLog(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        LogText->appendPlainText(LogLineText(line));
}

} // namespace lp
