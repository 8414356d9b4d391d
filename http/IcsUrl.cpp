#include "http/IcsUrl.h"

#include <algorithm>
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

// Knows lower-case letters only, so the text must go through LowerAscii first, as ParseURL does.
bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The five parts of a URI reference; a part that is absent differs from one that is empty
// ("g?" has an empty query, "g" none).
struct UriParts {
    std::string scheme, authority, path, query, fragment;
    bool hasScheme = false, hasAuthority = false, hasQuery = false, hasFragment = false;
};

UriParts SplitUri(const std::string& s) {
    UriParts u;
    std::size_t i = 0;
    // The first delimiter decides: a colon counts as the end of a scheme only when no "/", "?" or
    // "#" comes before it, so "a/b:c" is all path.
    const std::size_t colon = s.find_first_of(":/?#");
    if (colon != std::string::npos && colon > 0 && s[colon] == ':' &&
        std::isalpha(static_cast<unsigned char>(s[0]))) {
        bool ok = true;
        for (std::size_t k = 1; k < colon && ok; ++k)
            ok = std::isalnum(static_cast<unsigned char>(s[k])) || s[k] == '+' || s[k] == '-' || s[k] == '.';
        if (ok) {
            u.scheme = s.substr(0, colon);
            u.hasScheme = true;
            i = colon + 1;
        }
    }
    // i may equal s.size() here, as after "g:"; compare accepts that position and finds no match.
    if (s.compare(i, 2, "//") == 0) {
        // find_first_of gives npos when no delimiter follows; min turns that into the end of the
        // text, here and in the searches below.
        const std::size_t end = std::min(s.find_first_of("/?#", i + 2), s.size());
        u.authority = s.substr(i + 2, end - i - 2);
        u.hasAuthority = true;
        i = end;
    }
    const std::size_t pathEnd = std::min(s.find_first_of("?#", i), s.size());
    u.path = s.substr(i, pathEnd - i);
    i = pathEnd;
    if (i < s.size() && s[i] == '?') {
        const std::size_t end = std::min(s.find('#', i), s.size());
        u.query = s.substr(i + 1, end - i - 1);
        u.hasQuery = true;
        i = end;
    }
    if (i < s.size()) {
        u.fragment = s.substr(i + 1);
        u.hasFragment = true;
    }
    return u;
}

} // namespace

// Moves one segment at a time from in to out. For "/a/b/../c", out grows to "/a/b", then "/../c"
// shortens in to "/c" and out to "/a", and the result is "/a/c".
std::string RemoveDotSegments(const std::string& path) {
    std::string in = path;
    std::string out;
    // Drops the last segment of out together with the "/" before it.
    auto dropLast = [&out] {
        const std::size_t slash = out.rfind('/');
        // With no "/" left the whole of out goes; on an empty out this does nothing, which is how
        // "/../x" becomes "/x".
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) {
            in.erase(0, 3);
        } else if (in.compare(0, 2, "./") == 0) {
            in.erase(0, 2);
        } else if (in.compare(0, 3, "/./") == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.compare(0, 4, "/../") == 0) {
            // Three characters, not four: the "/" that stays begins the next segment.
            in.erase(0, 3);
            dropLast();
        } else if (in == "/..") {
            in = "/";
            dropLast();
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // The search starts at 1 to skip the segment's own leading "/". At least one character
            // moves on each pass, so the loop ends even for "//".
            const std::size_t end = std::min(in.find('/', 1), in.size());
            out.append(in, 0, end);
            in.erase(0, end);
        }
    }
    return out;
}

std::string ResolveReference(const std::string& base, const std::string& reference) {
    UriParts r = SplitUri(reference);
    const UriParts b = SplitUri(base);
    if (r.hasScheme && LowerAscii(r.scheme) == LowerAscii(b.scheme)) r.hasScheme = false;
    UriParts t;
    if (r.hasScheme) {
        t = r;
        t.path = RemoveDotSegments(r.path);
    } else {
        if (r.hasAuthority) {
            t.authority = r.authority;
            t.hasAuthority = true;
            t.path = RemoveDotSegments(r.path);
            t.query = r.query;
            t.hasQuery = r.hasQuery;
        } else {
            if (r.path.empty()) {
                t.path = b.path;
                t.query = r.hasQuery ? r.query : b.query;
                t.hasQuery = r.hasQuery || b.hasQuery;
            } else {
                if (r.path[0] == '/') {
                    t.path = RemoveDotSegments(r.path);
                } else {
                    // Merged with the base's directory; a base with a host but no path is its root.
                    std::string merged;
                    if (b.hasAuthority && b.path.empty()) {
                        merged = "/" + r.path;
                    } else {
                        const std::size_t slash = b.path.rfind('/');
                        // The last segment of the base path is replaced: "/b/c/d" and "g" merge to
                        // "/b/c/g".
                        merged = (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path;
                    }
                    t.path = RemoveDotSegments(merged);
                }
                t.query = r.query;
                t.hasQuery = r.hasQuery;
            }
            t.authority = b.authority;
            t.hasAuthority = b.hasAuthority;
        }
        t.scheme = b.scheme;
        t.hasScheme = b.hasScheme;
    }
    // The fragment comes from the reference alone; one in base is dropped.
    t.fragment = r.fragment;
    t.hasFragment = r.hasFragment;

    // The flags, not the texts, decide which delimiters are written, so the "?" of "g?" survives
    // although its query is empty.
    std::string out;
    if (t.hasScheme) out += t.scheme + ":";
    if (t.hasAuthority) out += "//" + t.authority;
    out += t.path;
    if (t.hasQuery) out += "?" + t.query;
    if (t.hasFragment) out += "#" + t.fragment;
    return out;
}

std::string UrlHost(const std::string& host) {
    if (host.find(':') == std::string::npos || (!host.empty() && host.front() == '[')) return host;
    return "[" + host + "]";
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string EncodeRequestTarget(const std::string& target) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (char ch : target) {
        // Unsigned, because a negative char would fail the range test and index hex out of bounds.
        // Byte 0xC3 gives hex[12] and hex[3], so "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool HasLineBreakOrNul(const std::string& s) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the string
    // would end before it.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string EscapeForMessage(const std::string& s, std::size_t maxLength) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Tested only while a byte remains, so a text of exactly maxLength bytes gets no "...".
        // The limit counts input bytes; an escape can make four characters of one.
        if (i == maxLength) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case 0:
            out += "\\0";
            break;
        // Doubled so that a backslash in the input cannot be mistaken for the start of an escape
        // written here.
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

void ParseURL(const std::string& URL, std::string& Proto, std::string& User, std::string& Pass,
              std::string& Host, std::string& Port, std::string& Path) {
    // Path is both input and output, so the base must be copied before the outputs are cleared.
    const std::string base = Path;
    Proto.clear();
    User.clear();
    Pass.clear();
    Host.clear();
    Port.clear();
    Path.clear();
    if (URL.empty()) return;

    // Relative forms fill Path only: "./x" on base "/a/b.html" gives "/a/x", and the protocol and
    // host stay empty.
    if (URL.rfind("./", 0) == 0) {
        Path = DirectoryOf(base) + URL.substr(2);
        return;
    }
    if (URL.rfind("../", 0) == 0) {
        std::string dir = DirectoryOf(base);
        std::string rest = URL.substr(3);
        // Each "../" climbs one directory; dir always ends with "/" and never rises above "/".
        for (;;) {
            // Without its final "/", dir is cut at the one before: "/a/b/" becomes "/a/b", then
            // "/a/". A lone "/" becomes empty, which DirectoryOf turns back into "/".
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
            // "http:/x" and "http:x.html" have no authority; what follows the colon is all path,
            // "/x" and "x.html".
            if (URL.size() > 6 && URL[6] != '/') {
                Path = URL.substr(5);
                return;
            }
            authority = 6;
        } else if (StartsWithNoCase(URL, "mailto:")) {
            Proto = "mailto";
            authority = URL.find(':') + 1;
        } else {
            // Text such as "host:81/x" starts directly with the authority, and Proto stays empty
            // for the caller to fill.
            authority = 0;
        }
    }

    // The start can lie past the end: "http:" has 5 characters but authority is 6, and substr
    // would throw.
    std::string s = authority < URL.size() ? URL.substr(authority) : std::string();
    std::size_t slash = s.find('/');
    std::size_t query = s.find('?');
    std::size_t pathStart = slash;
    // A query may follow the host directly, and its own slashes must not count: "host?q=/a" gives
    // the path "?q=/a".
    if (query != std::string::npos && (slash == std::string::npos || query < slash)) pathStart = query;
    if (pathStart != std::string::npos) {
        Path = s.substr(pathStart);
        s.erase(pathStart);
    }

    bool bracketHost = false;
    // A bracketed address is taken out first because its colons would be read as the port
    // separator: "[::1]:8080" leaves the host "::1" and ":8080" for the port step.
    if (!s.empty() && s[0] == '[') {
        std::size_t f = s.find(']');
        if (f != std::string::npos && f > 0) {
            Host = s.substr(1, f - 1);
            s.erase(0, f + 1);
            bracketHost = true;
        }
    }

    // Searching from the end lets a password contain "@": "u:p@ss@host:81" splits into port "81",
    // host "host" and credentials "u:p@ss". A last colon that stands before the "@" belongs to the
    // credentials, and there is no port.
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

    // Here the first colon separates, so "u:a:b" gives the user "u" and the password "a:b".
    std::size_t colon = s.find(':');
    if (colon != std::string::npos) {
        User = s.substr(0, colon);
        Pass = s.substr(colon + 1);
    } else {
        User = s;
    }
}

} // namespace lp
