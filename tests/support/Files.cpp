/*
 * Reads and writes whole files byte for byte, and gives a test a temporary folder that exists as
 * long as its TempDir object.
 */
#include "support/Files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace lp::test {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteTextFile(const std::string& path, const std::string& text, mode_t mode) {
    WriteFile(path, text);
    ::chmod(path.c_str(), mode);
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/lp-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
    // mkdtemp has replaced the X's in tmpl itself. It creates the folder with mode 0700, so the
    // chmod lets other users' processes enter.
    path_ = tmpl;
    ::chmod(tmpl, 0755);
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_.string(), ec);
}

} // namespace lp::test
