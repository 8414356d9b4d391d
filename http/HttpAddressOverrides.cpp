#include "http/HttpAddressOverrides.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace lp {

namespace {

constexpr const char* ResolveForm = "give HOST:PORT:ADDR[,ADDR]...";
constexpr const char* ConnectToForm = "give HOST:PORT:CONNECT_HOST:CONNECT_PORT";

bool IsIPv4(const std::string& s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
    in6_addr a{};
    return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

std::string Trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    const std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A decimal port 1..65535, without sign or spaces.
bool IsPortNumber(const std::string& s) {
    if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        }))
        return false;
    const long v = std::stol(s);
    return v >= 1 && v <= 65535;
}

// Ports compared by their value ("08080" is 8080), texts that are no number as they are.
bool SamePort(const std::string& a, const std::string& b) {
    if (IsPortNumber(a) && IsPortNumber(b)) return std::stol(a) == std::stol(b);
    return a == b;
}

bool HasSpaceOrControl(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

// Reads a host at pos of text: "[v6]" up to its bracket, else up to the next ':' (or the end).
// pos ends after the host. False with the reason when a bracket is not closed.
bool ReadHost(const std::string& text, std::size_t& pos, std::string& host, std::string& error) {
    if (pos < text.size() && text[pos] == '[') {
        const std::size_t close = text.find(']', pos);
        if (close == std::string::npos) {
            error = "the '[' of \"" + text.substr(pos) + "\" has no closing ']'";
            return false;
        }
        host = text.substr(pos + 1, close - pos - 1);
        pos = close + 1;
        if (!IsIPv6(host)) {
            error = "\"[" + host + "]\" is no IPv6 address (only an IPv6 address goes in brackets)";
            return false;
        }
        return true;
    }
    const std::size_t colon = text.find(':', pos);
    const std::size_t end = colon == std::string::npos ? text.size() : colon;
    host = text.substr(pos, end - pos);
    pos = end;
    return true;
}

} // namespace

std::string LookupSourceName(THttpLookupSource source) {
    switch (source) {
    case THttpLookupSource::Dns:
        return "dns";
    case THttpLookupSource::ResolveOption:
        return "resolve option";
    case THttpLookupSource::ConnectToOption:
        return "connect-to option";
    case THttpLookupSource::Literal:
        return "literal";
    }
    return "dns";
}

bool ParseResolveEntry(const std::string& text, THttpResolveEntry& out, std::string& error) {
    if (text.empty()) {
        error = "the entry is empty: " + std::string(ResolveForm);
        return false;
    }
    if (text[0] == '-') {
        error = "\"" + text + "\" removes an entry (-HOST:PORT), which is not supported: " + ResolveForm;
        return false;
    }
    // curl's "+" makes an entry time out; here entries last for the whole run anyway.
    std::size_t pos = text[0] == '+' ? 1 : 0;
    THttpResolveEntry e;
    if (!ReadHost(text, pos, e.host, error)) return false;
    if (e.host.empty()) {
        error = "\"" + text + "\" has no HOST (an IPv6 address goes in brackets: [::1]): " + ResolveForm;
        return false;
    }
    if (HasSpaceOrControl(e.host)) {
        error = "the host \"" + e.host + "\" holds a space or a control byte";
        return false;
    }
    if (pos >= text.size() || text[pos] != ':') {
        error = "\"" + text + "\" has no PORT after the host: " + ResolveForm;
        return false;
    }
    ++pos;
    const std::size_t portEnd = text.find(':', pos);
    if (portEnd == std::string::npos) {
        error = "\"" + text + "\" has no address after HOST:PORT: " + ResolveForm;
        return false;
    }
    e.port = text.substr(pos, portEnd - pos);
    if (e.port != "*" && !IsPortNumber(e.port)) {
        error = "the port \"" + e.port + "\" of \"" + text + "\" is not a number from 1 to 65535 (or *)";
        return false;
    }
    const std::string list = text.substr(portEnd + 1);
    if (Trim(list).empty()) {
        error = "\"" + text + "\" has no address after HOST:PORT: " + ResolveForm;
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        std::string a =
            Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (a.empty()) {
            error = "\"" + text + "\" has an empty address in its list: " + ResolveForm;
            return false;
        }
        if (a.size() >= 2 && a.front() == '[' && a.back() == ']') {
            a = a.substr(1, a.size() - 2);
            if (!IsIPv6(a)) {
                error = "\"[" + a + "]\" is no IPv6 address (only an IPv6 address goes in brackets)";
                return false;
            }
        } else if (!IsIPv4(a) && !IsIPv6(a)) {
            error = "\"" + a + "\" is not a numeric IPv4 or IPv6 address (--resolve takes addresses, " +
                    "not names; IPv6 in brackets: [::1])";
            return false;
        }
        e.addrs.push_back(a);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    out = std::move(e);
    return true;
}

bool ParseConnectToEntry(const std::string& text, THttpConnectToEntry& out, std::string& error) {
    if (text.empty()) {
        error = "the entry is empty: " + std::string(ConnectToForm);
        return false;
    }
    THttpConnectToEntry e;
    std::size_t pos = 0;
    if (!ReadHost(text, pos, e.host, error)) return false;
    if (pos >= text.size() || text[pos] != ':') {
        error = "\"" + text + "\" has no PORT after the host: " + ConnectToForm;
        return false;
    }
    ++pos;
    const std::size_t portEnd = text.find(':', pos);
    if (portEnd == std::string::npos) {
        error = "\"" + text + "\" has no CONNECT_HOST after HOST:PORT: " + ConnectToForm;
        return false;
    }
    e.port = text.substr(pos, portEnd - pos);
    pos = portEnd + 1;
    if (!ReadHost(text, pos, e.connectHost, error)) return false;
    if (pos < text.size()) {
        // pos is at the ':' before CONNECT_PORT.
        e.connectPort = text.substr(pos + 1);
        if (e.connectPort.find(':') != std::string::npos) {
            error = "\"" + text +
                    "\" has too many ':' (an IPv6 address goes in brackets: [::1]): " + ConnectToForm;
            return false;
        }
    }
    for (const std::string* p : {&e.port, &e.connectPort})
        if (!p->empty() && !IsPortNumber(*p)) {
            error = "the port \"" + *p + "\" of \"" + text + "\" is not a number from 1 to 65535";
            return false;
        }
    for (const std::string* h : {&e.host, &e.connectHost})
        if (HasSpaceOrControl(*h)) {
            error = "the host \"" + *h + "\" holds a space or a control byte";
            return false;
        }
    out = std::move(e);
    return true;
}

const THttpResolveEntry* FindResolveEntry(const std::vector<THttpResolveEntry>& entries,
                                          const std::string& host, const std::string& port) {
    const auto portMatches = [&](const THttpResolveEntry& e) {
        return e.port == "*" || SamePort(e.port, port);
    };
    for (const THttpResolveEntry& e : entries)
        if (e.host != "*" && EqualNoCase(e.host, host) && portMatches(e)) return &e;
    for (const THttpResolveEntry& e : entries)
        if (e.host == "*" && portMatches(e)) return &e;
    return nullptr;
}

const THttpConnectToEntry* FindConnectToEntry(const std::vector<THttpConnectToEntry>& entries,
                                              const std::string& host, const std::string& port) {
    for (const THttpConnectToEntry& e : entries)
        if ((e.host.empty() || EqualNoCase(e.host, host)) && (e.port.empty() || SamePort(e.port, port)))
            return &e;
    return nullptr;
}

} // namespace lp
