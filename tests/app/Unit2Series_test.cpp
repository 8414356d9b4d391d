// The window's series of tests (Repeat above 1) against linkprobe-cli serve: the Timing tab's
// chart gets a stacked bar for each test that ended and the summary counts them, also when
// Cancel ends the series early.
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedBarSeries>
#include <QTableWidget>
#include <QTest>
#include <QApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "app/QtApplication.h"
#include "app/QtText.h"
#include "app/Unit2.h"
#include "server/ServeProcess.h"
#include "support/Files.h"

namespace {

using lp::TForm2;

// As the window program runs: its event loop turns inside the series' waits, so that Cancel
// is pressed and the status line repaints.
struct SeriesWindow {
    lp::TQtApplication application;
    lp::test::TempDir settings;
    TForm2 form{settings.File("none.ini")};
    std::vector<std::string> errors;
    SeriesWindow() {
        lp::SetApplication(&application);
        form.ShowError = [this](const std::string& e) { errors.push_back(e); };
    }
    ~SeriesWindow() { lp::SetApplication(nullptr); }
    SeriesWindow(const SeriesWindow&) = delete;
    SeriesWindow& operator=(const SeriesWindow&) = delete;
};

QStackedBarSeries* Bars(const TForm2& form) {
    QChart* chart = form.Details->SeriesChart->chart();
    const QList<QAbstractSeries*> all = chart->series();
    return all.size() == 1 ? qobject_cast<QStackedBarSeries*>(all.front()) : nullptr;
}

// The bars of each phase set, and the categories (the tests' numbers) of the axis beneath.
void ExpectBars(const TForm2& form, int tests) {
    QStackedBarSeries* bars = Bars(form);
    ASSERT_NE(bars, nullptr);
    ASSERT_EQ(bars->count(), static_cast<int>(lp::SeriesChartPhases));
    for (QBarSet* set : bars->barSets())
        EXPECT_EQ(set->count(), tests) << set->label().toStdString();
    const QList<QAbstractAxis*> axes = form.Details->SeriesChart->chart()->axes(Qt::Horizontal);
    ASSERT_EQ(axes.size(), 1);
    auto* numbers = qobject_cast<QBarCategoryAxis*>(axes.front());
    ASSERT_NE(numbers, nullptr);
    EXPECT_EQ(numbers->count(), tests);
    // Each test's bar is as high as its phases add up to, and no higher than its total.
    const lp::TTestDetails& d = form.LastDetails();
    ASSERT_EQ(static_cast<int>(d.series.size()), tests);
    for (int i = 0; i < tests; ++i) {
        double sum = 0;
        for (QBarSet* set : bars->barSets())
            sum += set->at(i);
        const auto& total = d.series[static_cast<std::size_t>(i)].phases[static_cast<std::size_t>(lp::TRepeatPhase::Total)];
        ASSERT_TRUE(total.has_value());
        EXPECT_GT(sum, 0);
        EXPECT_LE(sum, *total + 0.001) << "test " << i + 1;
    }
}

std::string TableCell(const TForm2& form, int row, int column) {
    const QTableWidgetItem* item = form.Details->SeriesTable->item(row, column);
    return item ? lp::QStringToBytes(item->text()) : std::string();
}

std::string Text(const QPlainTextEdit* view) {
    return lp::QStringToBytes(view->toPlainText());
}

TEST(TForm2Series, FiveTestsAgainstServeFillFiveBarsAndTheSummary) {
    lp::test::ServeProcess serve({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    SeriesWindow window;
    TForm2& form = window.form;
    // Today's single test is the default.
    EXPECT_EQ(form.SpinRepeat->value(), 1);
    EXPECT_EQ(form.SpinParallel->value(), 1);
    EXPECT_EQ(form.SpinInterval->value(), 0);
    form.EditGetUrl->setText(lp::BytesToQString(serve.Url() + "status/200"));
    form.SpinRepeat->setValue(5);
    form.SpinParallel->setValue(2);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.ButtonGetClick();
    EXPECT_TRUE(window.errors.empty()) << window.errors.front();
    ASSERT_TRUE(form.LastDetails().seriesSummary.has_value());
    const lp::TRepeatSummary& s = *form.LastDetails().seriesSummary;
    EXPECT_EQ(s.run, 5);
    EXPECT_EQ(s.passed, 5);
    ExpectBars(form, 5);
    EXPECT_EQ(form.Details->currentWidget(), form.Details->TimingPage);
    EXPECT_TRUE(form.Details->SeriesPane->isVisible());
    EXPECT_FALSE(form.Details->TimingText->isVisible());
    // A row a phase: "total" last, counted over the five tests.
    ASSERT_EQ(form.Details->SeriesTable->rowCount(), static_cast<int>(lp::RepeatPhaseCount));
    EXPECT_EQ(TableCell(form, 5, 0), "total");
    EXPECT_EQ(TableCell(form, 5, 1), "5");
    EXPECT_EQ(TableCell(form, 1, 0), "connect");
    EXPECT_EQ(TableCell(form, 1, 1), "5"); // a new connection each
    EXPECT_EQ(TableCell(form, 2, 0), "TLS");
    EXPECT_EQ(TableCell(form, 2, 1), "0"); // plain HTTP
    EXPECT_EQ(TableCell(form, 2, 2), "-");
    const std::string summary = Text(form.Details->SeriesText);
    EXPECT_NE(summary.find("5 tests: 5 passed, 0 failed in "), std::string::npos) << summary;
    EXPECT_NE(summary.find("statuses: 200 x5\nfailed: 0\nconnections opened: 5\n"), std::string::npos) << summary;
    // The result pane gets linkprobe-cli's summary.
    EXPECT_NE(Text(form.Memo1).find("5 tests: 5 passed, 0 failed"), std::string::npos) << Text(form.Memo1);
    EXPECT_EQ(lp::QStringToBytes(form.LabelStatus->text()), "Series finished: 5 tests, 0 failed.");

    // Failures are counted by their status, and Post runs a series too.
    form.EditPostUrl->setText(lp::BytesToQString(serve.Url() + "status/503"));
    form.SpinRepeat->setValue(3);
    form.ButtonPostClick();
    ASSERT_TRUE(form.LastDetails().seriesSummary.has_value());
    EXPECT_EQ(form.LastDetails().seriesSummary->failed, 3);
    ExpectBars(form, 3);
    const std::string failed = Text(form.Details->SeriesText);
    EXPECT_NE(failed.find("statuses: 503 x3\nfailed: 3\n  3 x 503 "), std::string::npos) << failed;
    EXPECT_NE(failed.find("POST "), std::string::npos) << failed;

    // Back to 1: the single test, its timing as text.
    form.SpinRepeat->setValue(1);
    form.ButtonGetClick();
    EXPECT_FALSE(form.LastDetails().seriesSummary.has_value());
    EXPECT_TRUE(form.LastDetails().series.empty());
    EXPECT_FALSE(form.Details->SeriesPane->isVisible());
    EXPECT_TRUE(form.Details->TimingText->isVisible());
    EXPECT_NE(Text(form.Details->TimingText).find("transfer"), std::string::npos) << Text(form.Details->TimingText);
}

// Cancel, pressed once three tests have ended (the status line counts them), aborts the
// running ones and keeps the ended: their bars and their summary.
TEST(TForm2Series, CancelKeepsTheTestsThatEnded) {
    lp::test::ServeProcess serve({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    SeriesWindow window;
    TForm2& form = window.form;
    form.EditGetUrl->setText(lp::BytesToQString(serve.Url() + "delay/200"));
    form.SpinRepeat->setValue(1000);
    form.SpinParallel->setValue(2);
    // A press reaches only a button that is shown.
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTimer poll;
    poll.setInterval(10);
    const std::regex done("^Series: ([0-9]+) of 1000 done");
    QObject::connect(&poll, &QTimer::timeout, [&] {
        std::smatch m;
        const std::string status = lp::QStringToBytes(form.LabelStatus->text());
        if (std::regex_search(status, m, done) && std::stoi(m[1]) >= 3 && form.ButtonCancel->isEnabled()) {
            poll.stop();
            QTest::mouseClick(form.ButtonCancel, Qt::LeftButton);
        }
    });
    poll.start();
    form.ButtonGetClick();
    poll.stop();
    EXPECT_TRUE(window.errors.empty()) << window.errors.front();
    ASSERT_TRUE(form.LastDetails().seriesSummary.has_value());
    const lp::TRepeatSummary& s = *form.LastDetails().seriesSummary;
    EXPECT_TRUE(s.interrupted);
    EXPECT_GE(s.run, 3);
    EXPECT_LT(s.run, 1000);
    EXPECT_EQ(s.passed, s.run);
    EXPECT_LE(s.aborted, 2);
    ExpectBars(form, s.run);
    EXPECT_EQ(TableCell(form, 5, 1), std::to_string(s.run));
    const std::string summary = Text(form.Details->SeriesText);
    EXPECT_NE(summary.find("Cancelled: " + std::to_string(s.run) + " of 1000 tests ran"), std::string::npos)
        << summary;
    EXPECT_EQ(lp::QStringToBytes(form.LabelStatus->text()),
              "Series cancelled: " + std::to_string(s.run) + " of 1000 tests ran.");
    EXPECT_TRUE(form.ButtonGet->isEnabled());
    EXPECT_FALSE(form.ButtonCancel->isEnabled());
}

// The chart of a series of 50 against /delay/20, saved for a look by eye; its path is printed.
TEST(TForm2Series, SavesAScreenshotOfTheChart) {
    lp::test::ServeProcess serve({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    SeriesWindow window;
    TForm2& form = window.form;
    form.EditGetUrl->setText(lp::BytesToQString(serve.Url() + "delay/20"));
    form.SpinRepeat->setValue(50);
    // Taller than the fixed layout: the details area takes the rest.
    form.resize(TForm2::ClientWidth, TForm2::WindowHeight + 260);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.ButtonGetClick();
    ASSERT_TRUE(form.LastDetails().seriesSummary.has_value());
    EXPECT_EQ(form.LastDetails().seriesSummary->run, 50);
    ExpectBars(form, 50);
    QApplication::processEvents();
    const QImage shot = form.Details->SeriesPane->grab().toImage();
    EXPECT_GT(shot.width(), 600);
    const std::string path = std::string(LP_BUILD_DIR) + "/linkprobe-window-series.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(path))) << path;
    std::cout << "screenshot: " << path << "\n";
}

} // namespace
