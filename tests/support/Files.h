// Temporary folders and whole-file reads and writes for the tests of every part.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace lp::test {

// The bytes of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes bytes to a file, replacing what it held.
void WriteFile(const std::string& path, const std::string& bytes);
// WriteFile, then the file's mode set (servers that drop to another user read what we write).
void WriteTextFile(const std::string& path, const std::string& text, mode_t mode = 0644);

// A folder's path as text that also answers the filesystem calls ("/" and string()).
class FolderPath : public std::string {
public:
    using std::string::string;
    const std::string& string() const { return *this; }
    operator std::filesystem::path() const { return std::filesystem::path(string()); }
    std::filesystem::path operator/(const std::string& name) const { return std::filesystem::path(string()) / name; }
};

// A temporary folder under /tmp, open to other users (servers that drop to another user read
// and write there), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const FolderPath& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const { WriteFile(File(name), text); }

private:
    FolderPath path_;
};

using TempFolder = TempDir;

} // namespace lp::test
