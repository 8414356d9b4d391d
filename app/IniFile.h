// A read-only reader of Windows INI files with the rules of the Windows profile functions:
// section and key names compare without regard to case, blanks around names and values are
// trimmed, one pair of matching quotes around a value is removed, and values have no length
// limit. It never writes: QSettings is not used because it decodes and rewrites values.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lp {

class TIniFile {
public:
    // Reads the whole file at once and closes it; a missing or unreadable file reads as empty.
    explicit TIniFile(std::string fileName);

    const std::string& FileName() const { return fileName_; }
    // The value of Ident in Section, or Default when the section or the key is missing.
    // The first section of a name and the first key of a name in it win.
    std::string ReadString(const std::string& section, const std::string& ident,
                           const std::string& defaultValue) const;
    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& ident) const;

    // Parses INI text (exposed for tests and for callers holding the text already).
    void LoadFromText(const std::string& text);

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    const Section* FindSection(const std::string& section) const;
    const std::string* FindValue(const std::string& section, const std::string& ident) const;

    std::string fileName_;
    std::vector<Section> sections_;
};

} // namespace lp
