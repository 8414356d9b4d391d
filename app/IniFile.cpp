/*
 * Parses the file's text once into sections with their entries, kept in file order, and answers
 * lookups from that copy by linear search. Parsing again replaces everything held before. Names
 * are compared trimmed and without regard to ASCII case, and the first match ends a search.
 */
#include "app/IniFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lp {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Works on the half-open range from begin to end; a range of blanks alone gives an empty string.
std::string Trim(const std::string& s, std::size_t begin, std::size_t end) {
    while (begin < end && IsBlank(s[begin]))
        ++begin;
    while (end > begin && IsBlank(s[end - 1]))
        --end;
    return s.substr(begin, end - begin);
}

// Bytes outside A to Z stay as they are, whatever the locale, so accented letters match only in
// the same case.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

std::string Unquote(std::string v) {
    // The size test keeps a single quote character from serving as both ends. Only the outer pair
    // goes: "'a'" in double quotes keeps its single quotes.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

} // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {
    // Plain descriptor reads: a folder or a read error reads as an empty file, never raises.
    int fd = ::open(fileName_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Text read before an error is dropped, so a file read halfway does not supply part of its
        // keys.
        if (n < 0) text.clear();
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    LoadFromText(text);
}

void TIniFile::LoadFromText(const std::string& text) {
    sections_.clear();
    std::size_t pos = 0;
    // A UTF-8 byte-order mark is not part of the first line.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
    Section* current = nullptr;
    while (pos < text.size()) {
        // Lines end in LF, CR LF or a lone CR, so a value never holds a line break.
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = Trim(text, pos, end);
        pos = end;
        // CR and LF are skipped in this order, so that CR LF counts as one line end.
        if (pos < text.size() && text[pos] == '\r') ++pos;
        if (pos < text.size() && text[pos] == '\n') ++pos;

        // A semicolon starts a comment only at the beginning of a line; later in a line it belongs
        // to the value.
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            std::size_t close = line.find(']');
            // Without a closing bracket the name runs to the end of the line; text after the
            // bracket is ignored.
            std::string name = Trim(line, 1, close == std::string::npos ? line.size() : close);
            sections_.push_back(Section{std::move(name), {}});
            // push_back may move the sections, so the pointer is taken anew after each one.
            current = &sections_.back();
            continue;
        }
        if (!current) continue; // keys before the first section belong to none
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            // A line without "=" becomes a key with an empty value: ValueExists finds it, and
            // ReadString returns the empty text, not the default.
            current->entries.emplace_back(line, std::string());
        } else {
            // The first "=" divides the line, so "u=/p?a=1" gives key "u" and value "/p?a=1".
            current->entries.emplace_back(Trim(line, 0, eq), Unquote(Trim(line, eq + 1, line.size())));
        }
    }
}

const TIniFile::Section* TIniFile::FindSection(const std::string& section) const {
    std::string wanted = Trim(section, 0, section.size());
    for (const Section& s : sections_)
        if (SameText(s.name, wanted)) return &s;
    return nullptr;
}

const std::string* TIniFile::FindValue(const std::string& section, const std::string& ident) const {
    // Only the first section of that name is searched; a key that stands just in a later section
    // of the same name is not found. The returned pointer refers into sections_ and does not
    // outlive the next LoadFromText.
    const Section* s = FindSection(section);
    if (!s) return nullptr;
    std::string wanted = Trim(ident, 0, ident.size());
    for (const auto& [key, value] : s->entries)
        if (SameText(key, wanted)) return &value;
    return nullptr;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident,
                                 const std::string& defaultValue) const {
    const std::string* v = FindValue(section, ident);
    return v ? *v : defaultValue;
}

bool TIniFile::SectionExists(const std::string& section) const {
    return FindSection(section) != nullptr;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& ident) const {
    return FindValue(section, ident) != nullptr;
}

} // namespace lp
