// The window's Save as HAR: the last test's exchanges as an HTTP Archive that har-validator
// accepts, the button enabled only once a test has left some, and a file that cannot be written
// told as an error with nothing left behind.
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/HarValidator.h"
#include "app/QtApplication.h"
#include "app/QtText.h"
#include "app/Unit2.h"
#include "server/ServeProcess.h"
#include "support/Files.h"

namespace {

using lp::TForm2;

struct HarWindow {
    lp::TQtApplication application;
    lp::test::TempDir settings;
    TForm2 form{settings.File("none.ini")};
    std::vector<std::string> errors;
    HarWindow() {
        lp::SetApplication(&application);
        form.ShowError = [this](const std::string& e) { errors.push_back(e); };
    }
    ~HarWindow() { lp::SetApplication(nullptr); }
    HarWindow(const HarWindow&) = delete;
    HarWindow& operator=(const HarWindow&) = delete;
};

TEST(TForm2Har, DisabledUntilATestHasRun) {
    HarWindow window;
    EXPECT_FALSE(window.form.ButtonSaveHar->isEnabled());
    EXPECT_EQ(window.form.ButtonSaveHar->text().toStdString(), "Save as HAR...");
    // Nothing to save yet: the function says so and writes nothing.
    lp::test::TempDir out;
    EXPECT_NE(window.form.SaveHar(lp::BytesToQString(out.File("none.har"))), "");
    EXPECT_FALSE(std::filesystem::exists(out.File("none.har")));
}

TEST(TForm2Har, GetAgainstServeSavesAValidArchiveWithItsEntry) {
    LP_REQUIRE_HAR_VALIDATOR();
    lp::test::ServeProcess serve({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    HarWindow window;
    TForm2& form = window.form;
    const std::string url = serve.Url() + "status/200";
    form.EditGetUrl->setText(lp::BytesToQString(url));
    form.ButtonGetClick();
    EXPECT_TRUE(window.errors.empty()) << window.errors.front();
    ASSERT_EQ(form.LastDetails().exchanges.size(), 1U);
    EXPECT_TRUE(form.ButtonSaveHar->isEnabled());

    lp::test::TempDir out;
    const std::string file = out.File("get.har");
    // An older file there is replaced.
    lp::test::WriteFile(file, "old");
    ASSERT_EQ(form.SaveHar(lp::BytesToQString(file)), "");
    EXPECT_EQ(lp::test::HarFaults(file), "");
    const auto har = nlohmann::json::parse(lp::test::ReadFile(file));
    ASSERT_EQ(har["log"]["entries"].size(), 1U);
    const auto& entry = har["log"]["entries"][0];
    EXPECT_EQ(entry["request"]["method"], "GET");
    EXPECT_EQ(entry["request"]["url"], url);
    EXPECT_EQ(entry["response"]["status"], 200);
    // The body the report kept is in the archive.
    const lp::TReportExchange& exchange = form.LastDetails().exchanges[0];
    EXPECT_EQ(entry["response"]["content"]["size"], exchange.decodedBytes);
    EXPECT_EQ(entry["response"]["content"].value("text", std::string()), exchange.responseBody);
    // Only the archive is left in the folder: the temporary file became it.
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out.Path()))
        ++files;
    EXPECT_EQ(files, 1);

    // A folder that does not exist: an error that names it, and no file.
    const std::string missing = out.File("no-such-folder") + "/get.har";
    const std::string error = form.SaveHar(lp::BytesToQString(missing));
    EXPECT_NE(error.find("no-such-folder"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(out.File("no-such-folder")));
    EXPECT_FALSE(std::filesystem::exists(missing));
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out.Path()))
        --files;
    EXPECT_EQ(files, 0);
}

} // namespace
