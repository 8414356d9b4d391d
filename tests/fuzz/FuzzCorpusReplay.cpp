// Feeds every seed of fuzz/corpus/<name>/ to the entry of fuzz/fuzz_<name>.cpp, without
// libFuzzer, so a plain build keeps the seeds (and the regression inputs among them) passing.
#include "fuzz/FuzzTarget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

namespace lp::fuzz {

namespace {

// A function-local static is built on first use, so registrars in other source files can add
// entries during static initialisation, whatever order the files are initialised in.
std::map<std::string, TFuzzEntry>& Registry() {
    static std::map<std::string, TFuzzEntry> targets;
    return targets;
}

// A type of its own lets the replay tell a failed check from an exception that escaped the code
// under test.
struct ECheckFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

TFuzzRegistrar::TFuzzRegistrar(const char* name, TFuzzEntry entry) {
    // A second registration under the same name replaces the first.
    Registry()[name] = entry;
}

void CheckFailed(const char* expr, const char* file, int line) {
    // For example "n > 0 at a.cpp:12".
    throw ECheckFailed(std::string(expr) + " at " + file + ":" + std::to_string(line));
}

namespace {

const std::filesystem::path kCorpus = LP_FUZZ_CORPUS_DIR;

class FuzzCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzCorpus, EverySeedPasses) {
    const TFuzzEntry entry = Registry().at(GetParam());
    const std::filesystem::path dir = kCorpus / GetParam();
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " is missing";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    ASSERT_FALSE(files.empty()) << dir << " holds no seeds";
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        // Failures are added without stopping, so one bad seed does not hide the others.
        // ECheckFailed is caught first because it is also a std::exception.
        try {
            entry(bytes.data(), bytes.size());
        } catch (const ECheckFailed& e) {
            ADD_FAILURE() << f.filename() << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << f.filename() << ": unexpected exception: " << e.what();
        }
    }
}

// Every target has a corpus, and every corpus a target.
TEST(FuzzCorpusSet, TargetsAndCorporaMatch) {
    std::vector<std::string> dirs, names;
    for (const auto& e : std::filesystem::directory_iterator(kCorpus))
        if (e.is_directory()) dirs.push_back(e.path().filename().string());
    for (const auto& [name, entry] : Registry())
        names.push_back(name);
    // Directory order is unspecified, while names comes out of the map already sorted, so just
    // dirs needs sorting.
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, names);
}

std::vector<std::string> TargetNames() {
    std::vector<std::string> names;
    for (const auto& [name, entry] : Registry())
        names.push_back(name);
    return names;
}

// GoogleTest evaluates the generator during its own initialisation, after static registrars have
// filled the registry. Target names become test name suffixes, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Seeds, FuzzCorpus, ::testing::ValuesIn(TargetNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace

} // namespace lp::fuzz
