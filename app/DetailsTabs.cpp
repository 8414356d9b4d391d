#include "app/DetailsTabs.h"

#include <QFontDatabase>
#include <QPlainTextEdit>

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
