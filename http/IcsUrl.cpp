#include "http/IcsUrl.h"

#include <cctype>
#include <cstring>

namespace lp {

namespace {

std::string LowerAscii(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The base up to and including its last "/", or "/" when it has none.
std::string DirectoryOf(const std::string& base) {
    std::size_t c = base.rfind('/');
    return c == std::string::npos ? std::string("/") : base.substr(0, c + 1);
}

bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

} // namespace

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

void ParseURL(const std::string& URL, std::string& Proto, std::string& User, std::string& Pass,
              std::string& Host, std::string& Port, std::string& Path) {
    const std::string base = Path;
    Proto.clear();
    User.clear();
    Pass.clear();
    Host.clear();
    Port.clear();
    Path.clear();
    if (URL.empty()) return;

    if (URL.rfind("./", 0) == 0) {
        Path = DirectoryOf(base) + URL.substr(2);
        return;
    }
    if (URL.rfind("../", 0) == 0) {
        std::string dir = DirectoryOf(base);
        std::string rest = URL.substr(3);
        // Each "../" climbs one directory; dir always ends with "/" and never rises above "/".
        for (;;) {
            dir.pop_back();
            dir = DirectoryOf(dir);
            if (rest.rfind("../", 0) != 0) break;
            rest.erase(0, 3);
        }
        Path = dir + rest;
        return;
    }

    std::size_t authority = 0; // 0-based start of the authority
    bool schemeFound = false;
    bool schemeRejected = false;
    std::size_t p = URL.find("://");
    if (p != std::string::npos) {
        std::string scheme = LowerAscii(URL.substr(0, p));
        bool ok = true;
        for (char c : scheme)
            ok = ok && IsSchemeChar(c);
        if (ok) {
            Proto = scheme;
            authority = p + 3;
            schemeFound = true;
        } else {
            // Not a scheme (say "a b://"): the text is an authority and path without one.
            Proto = "http";
            schemeRejected = true;
        }
    }

    if (!schemeFound) {
        if (!schemeRejected && URL[0] == '/') {
            Proto = "http";
            if (URL.size() == 1 || URL[1] != '/') {
                Path = URL; // a bare path ("/" included)
                return;
            }
            authority = 2;
        } else if (StartsWithNoCase(URL, "http:")) {
            Proto = "http";
            if (URL.size() > 6 && URL[6] != '/') {
                Path = URL.substr(5);
                return;
            }
            authority = 6;
        } else if (StartsWithNoCase(URL, "mailto:")) {
            Proto = "mailto";
            authority = URL.find(':') + 1;
        } else {
            authority = 0;
        }
    }

    std::string s = authority < URL.size() ? URL.substr(authority) : std::string();
    std::size_t slash = s.find('/');
    std::size_t query = s.find('?');
    std::size_t pathStart = slash;
    if (query != std::string::npos && (slash == std::string::npos || query < slash)) pathStart = query;
    if (pathStart != std::string::npos) {
        Path = s.substr(pathStart);
        s.erase(pathStart);
    }

    bool bracketHost = false;
    if (!s.empty() && s[0] == '[') {
        std::size_t f = s.find(']');
        if (f != std::string::npos && f > 0) {
            Host = s.substr(1, f - 1);
            s.erase(0, f + 1);
            bracketHost = true;
        }
    }

    std::size_t g = s.rfind(':');
    std::size_t h = s.rfind('@');
    if (g == std::string::npos && h == std::string::npos) {
        if (!bracketHost) Host = s;
        return;
    }
    if (g != std::string::npos && (h == std::string::npos || h < g)) {
        Port = s.substr(g + 1);
        if (!bracketHost) Host = h == std::string::npos ? s.substr(0, g) : s.substr(h + 1, g - h - 1);
        if (h == std::string::npos) return;
        s.erase(h);
    } else {
        if (!bracketHost) Host = s.substr(h + 1);
        s.erase(h);
    }

    std::size_t colon = s.find(':');
    if (colon != std::string::npos) {
        User = s.substr(0, colon);
        Pass = s.substr(colon + 1);
    } else {
        User = s;
    }
}

} // namespace lp
