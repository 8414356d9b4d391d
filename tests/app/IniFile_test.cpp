/*
 * Pins down how TIniFile reads values: a table of texts parsed in memory covers names, quotes,
 * blanks, line ends, duplicates and defaults, and two further tests cover real files. Those show
 * that a missing file, a folder or an empty file acts like settings without entries, and that
 * reading leaves the file and its folder as they were.
 */
#include "app/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/TestFiles.h"

using lp::TIniFile;
using lp::test::ReadFile;
using lp::test::TempDir;
using lp::test::WriteFile;

namespace {

// Goes through LoadFromText, so the table's cases need no file on disk.
TIniFile FromText(const std::string& text) {
    TIniFile ini("");
    ini.LoadFromText(text);
    return ini;
}

// One lookup in one text. An expected value of "<default>" stands for "not found", while an empty
// one means the key was found and holds nothing.
struct ReadCase {
    const char* what;
    std::string text;
    const char* section;
    const char* key;
    std::string expected;
};

} // namespace

TEST(TIniFile, ReadsValuesAsTheWindowsReaderDoes) {
    const std::string kLong(70000, 'x'); // beyond the old 64 KiB profile limits
    // Blanks are trimmed outside the quotes, and then one matching pair is taken off: K="  a b  "
    // keeps its inner blanks, and K=""a"" still has one pair left. A quote without a partner is
    // part of the value.
    const ReadCase cases[] = {
        {"plain", "[CONNECTION]\nGetUrl=http://127.0.0.1/a\n", "CONNECTION", "GetUrl", "http://127.0.0.1/a"},
        {"section case", "[connection]\nGetUrl=v\n", "CONNECTION", "GetUrl", "v"},
        {"key case", "[CONNECTION]\nGETURL=v\n", "CONNECTION", "GetUrl", "v"},
        {"blanks around names and value", "  [ CONNECTION ]  \n \t GetUrl \t=  v w \t\n", "CONNECTION",
         "GetUrl", "v w"},
        {"double quotes removed", "[S]\nK=\"  a b  \"\n", "S", "K", "  a b  "},
        {"single quotes removed", "[S]\nK='a'\n", "S", "K", "a"},
        {"only one pair removed", "[S]\nK=\"\"a\"\"\n", "S", "K", "\"a\""},
        {"unmatched quotes kept", "[S]\nK=\"a'\n", "S", "K", "\"a'"},
        {"quote only at start kept", "[S]\nK=\"a, b\n", "S", "K", "\"a, b"},
        {"a lone quote kept", "[S]\nK=\"\n", "S", "K", "\""},
        {"inner quotes kept", "[S]\nK={\"a\":\"b\"}\n", "S", "K", "{\"a\":\"b\"}"},
        {"equals sign in value", "[S]\nK=a=b==c\n", "S", "K", "a=b==c"},
        {"semicolon in value", "[S]\nK=a;b ; c\n", "S", "K", "a;b ; c"},
        {"no decoding", "[S]\nK=a%20b\\n\\t&amp;\n", "S", "K", "a%20b\\n\\t&amp;"},
        {"bytes above 127", "[S]\nK=caf\xE9 \xC3\xA9\n", "S", "K", "caf\xE9 \xC3\xA9"},
        {"empty value is not the default", "[S]\nK=\n", "S", "K", ""},
        {"CR LF lines", "[S]\r\nA=1\r\nK=v\r\n", "S", "K", "v"},
        {"lone CR lines", "[S]\rA=1\rK=v\r", "S", "K", "v"},
        {"no line end at the end", "[S]\nK=v", "S", "K", "v"},
        {"byte-order mark", "\xEF\xBB\xBF[S]\nK=v\n", "S", "K", "v"},
        {"comment lines skipped", "[S]\n;K=no\n  ; K=no\nK=yes\n", "S", "K", "yes"},
        {"first key of a name wins", "[S]\nK=first\nk=second\n", "S", "K", "first"},
        {"first section of a name wins", "[S]\nK=first\n[s]\nK=second\n", "S", "K", "first"},
        {"other sections do not leak", "[A]\nK=a\n[S]\nX=1\n[B]\nK=b\n", "S", "K", "<default>"},
        {"keys before any section belong to none", "K=v\n[S]\n", "S", "K", "<default>"},
        {"missing section", "[T]\nK=v\n", "S", "K", "<default>"},
        {"missing key", "[S]\nJ=v\n", "S", "K", "<default>"},
        {"long value", "[S]\nK=" + kLong + "\n", "S", "K", kLong},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        TIniFile ini = FromText(c.text);
        // The default is a marker that none of the texts contains, so a key wrongly reported as
        // missing cannot pass for an empty value.
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected);
    }
}

TEST(TIniFile, MissingOrUnreadableFileGivesDefaults) {
    TempDir dir;
    TIniFile missing(dir.File("none.ini"));
    EXPECT_EQ(missing.ReadString("CONNECTION", "GetUrl", "d"), "d");
    EXPECT_FALSE(missing.SectionExists("CONNECTION"));

    TIniFile folder(dir.Path().string()); // a folder where a file was expected
    EXPECT_EQ(folder.ReadString("CONNECTION", "GetUrl", "d"), "d");

    WriteFile(dir.File("empty.ini"), "");
    EXPECT_EQ(TIniFile(dir.File("empty.ini")).ReadString("S", "K", "d"), "d");
}

TEST(TIniFile, ReadsAFileAndNeverChangesIt) {
    TempDir dir;
    const std::string path = dir.File("probe.ini");
    // CR LF ends, blanks around the equals sign and a blank after the closing quote: the value
    // comes out right only if trimming happens before unquoting.
    const std::string text = "; settings\r\n[CONNECTION]\r\nGetUrl = \"http://127.0.0.1:8080/x?a=1\" \r\n";
    WriteFile(path, text);
    ::chmod(path.c_str(), 0444); // a reader must manage with a read-only file
    // Taken after the write and before the reader opens the file, so a later write by the reader
    // would show as a newer time.
    const auto before = std::filesystem::last_write_time(path);
    {
        // The inner block destroys the reader before the checks below, so they also cover a write
        // made on destruction.
        TIniFile ini(path);
        EXPECT_TRUE(ini.SectionExists("connection"));
        EXPECT_TRUE(ini.ValueExists("CONNECTION", "geturl"));
        EXPECT_FALSE(ini.ValueExists("CONNECTION", "PostUrl"));
        EXPECT_EQ(ini.ReadString("CONNECTION", "GetUrl", ""), "http://127.0.0.1:8080/x?a=1");
    }
    EXPECT_EQ(ReadFile(path), text);
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    // Counts the folder's entries: a backup or temporary file left beside probe.ini would make it
    // 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}
