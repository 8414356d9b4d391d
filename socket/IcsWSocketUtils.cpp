#include "socket/IcsWSocketUtils.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "socket/IcsWinsock.h"

namespace lp {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The leading decimal number of a text that starts with a digit.
long LeadingNumber(const std::string& s) {
    long v = 0;
    for (char c : s) {
        if (!IsDigit(c)) break;
        v = v * 10 + (c - '0');
        // Stops once past 31 bits, so a long run of digits cannot overflow v; "80abc" gives 80.
        if (v > 0x7FFFFFFF) break;
    }
    return v;
}

// Indexed by code - 20000, so the order is fixed and the 18 entries must match the range 20000 to
// 20017 in WSocketGetErrorMsg; 20008 gives "Connection Refused".
const char* const kSocksErrors[] = {
    "No Error",
    "Protocol Error",
    "Version Error",
    "Authentication Method Error",
    "General Failure",
    "Connection Not Allowed",
    "Network Unreachable",
    "Host Unreachable",
    "Connection Refused",
    "TTL Expired",
    "Unknown Command",
    "Unknown Address Type",
    "Unassigned Error",
    "Internal Error",
    "Data Receive Error",
    "Authentication Failed",
    "Rejected Or Failed",
    "Host Resolution Failed",
};

} // namespace

std::string IcsTrim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    // Strips control characters such as tab, CR and LF as well as blanks; without the unsigned
    // cast, bytes from 0x80 up could compare as negative and be stripped too.
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

std::string IcsLowerCase(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

std::string WSocketErrorDesc(int code) {
    const char* t = WinsockErrorTableText(code);
    return t ? t : "Not a Winsocket error";
}

std::string WSocketErrorDescCode(int code) {
    return WSocketErrorDesc(code) + " (#" + std::to_string(code) + ")";
}

std::string WSocketGetErrorMsg(int code) {
    if (code >= 20000 && code <= 20017) return std::string("SOCKS - ") + kSocksErrors[code - 20000];
    if (code >= 21000 && code <= 21599) return "HTTP Proxy - Error #" + std::to_string(code);
    return "Winsock - " + WSocketErrorDesc(code);
}

bool WSocketIsDottedIP(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ')
        ++b;
    while (e > b && text[e - 1] == ' ')
        --e;
    // Together with the look-ahead at each dot this rules out empty parts: ".1.2.3", "1..2.3" and
    // "1.2.3." all fail.
    if (b == e || text[b] == '.') return false;
    int dots = 0, part = 0;
    for (std::size_t i = b; i < e; ++i) {
        char c = text[i];
        if (c == '.') {
            if (i + 1 >= e || !IsDigit(text[i + 1])) return false;
            ++dots;
            part = 0;
        } else if (IsDigit(c)) {
            part = part * 10 + (c - '0');
            if (part > 255) return false;
        } else {
            return false;
        }
    }
    return dots == 3;
}

std::string WSocketTlsServerName(const std::string& host) {
    // A colon belongs to no DNS name: every IPv6 form (brackets, a zone) has one.
    if (host.empty() || host.find(':') != std::string::npos) return std::string();
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || WSocketIsDottedIP(host)) return std::string();
    return host.back() == '.' ? host.substr(0, host.size() - 1) : host;
}

bool WSocketIsIPv4(const std::string& text) {
    int dots = 0, part = 0;
    bool digitSeen = false;
    for (char c : text) {
        if (c == '.') {
            if (!digitSeen) return false;
            ++dots;
            part = 0;
            digitSeen = false;
        } else if (IsDigit(c)) {
            part = part * 10 + (c - '0');
            if (part > 255) return false;
            digitSeen = true;
        } else {
            return false;
        }
    }
    return dots == 3;
}

std::uint32_t WSocketStrToIPv4(const std::string& text, bool& success) {
    success = false;
    if (text.size() <= 5) return 0xFFFFFFFFu;
    std::uint8_t bytes[4];
    int part = 0, index = 0;
    bool digits = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        char c = i < text.size() ? text[i] : '.';
        if (c == '.') {
            if (!digits || index >= 4) return 0xFFFFFFFFu;
            bytes[index++] = static_cast<std::uint8_t>(part);
            part = 0;
            digits = false;
        } else if (IsDigit(c)) {
            part = part * 10 + (c - '0');
            if (part > 255) return 0xFFFFFFFFu;
            digits = true;
        } else {
            return 0xFFFFFFFFu;
        }
    }
    if (index != 4) return 0xFFFFFFFFu;
    std::uint32_t addr;
    std::memcpy(&addr, bytes, 4);
    success = true;
    return addr;
}

std::string WSocketIPv4ToStr(std::uint32_t address) {
    std::uint8_t b[4];
    std::memcpy(b, &address, 4);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

bool WSocketStrToIPv6(const std::string& text, TIPv6Address& address, std::uint32_t& scopeId) {
    // address is filled in only after the whole text has parsed, so it stays zero on failure.
    address.fill(0);
    scopeId = 0;
    if (text.empty() || text.size() > 39) return false;
    std::string body = text;
    if (std::size_t pct = text.find('%'); pct != std::string::npos) {
        std::string scope = text.substr(pct + 1);
        // The scope is numeric: "fe80::1%2" gives 2, while an interface name such as "%eth0" is
        // refused.
        if (scope.empty() || scope.size() > 4) return false;
        std::uint32_t v = 0;
        for (char c : scope) {
            if (!IsDigit(c)) return false;
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (v > 0xFFFF) return false;
        scopeId = v;
        body = text.substr(0, pct);
    }
    int colons = 0;
    for (char c : body)
        colons += c == ':';
    const std::size_t dbl = body.find("::");
    // A "::" standing for one zero group at either end makes eight colons ("::2:3:4:5:6:7:8",
    // as WSocketIPv6ToStr writes it); the group count below still bounds the rest.
    if (colons > (dbl == std::string::npos ? 7 : 8) || colons < 2) return false;
    // Two gaps would leave their lengths ambiguous; searching from dbl + 1 also catches ":::".
    if (dbl != std::string::npos && body.find("::", dbl + 1) != std::string::npos) return false;
    if (dbl == std::string::npos && (body.front() == ':' || body.back() == ':')) return false;

    auto parseGroups = [](const std::string& s, std::vector<std::uint16_t>& out) {
        // An empty side of "::" is valid: "::1" has no head groups, "fe80::" no tail groups.
        if (s.empty()) return true;
        std::size_t start = 0;
        for (;;) {
            std::size_t end = s.find(':', start);
            std::string g = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (g.empty() || g.size() > 4) return false;
            unsigned v = 0;
            for (char c : g) {
                int h = HexValue(c);
                if (h < 0) return false;
                v = v * 16 + static_cast<unsigned>(h);
            }
            out.push_back(static_cast<std::uint16_t>(v));
            if (end == std::string::npos) return true;
            start = end + 1;
        }
    };
    std::vector<std::uint16_t> head, tail;
    if (dbl == std::string::npos) {
        if (!parseGroups(body, head) || head.size() != 8) return false;
    } else {
        if (!parseGroups(body.substr(0, dbl), head) || !parseGroups(body.substr(dbl + 2), tail)) return false;
        // At most 7, since "::" stands for at least one zero group.
        if (head.size() + tail.size() > 7) return false;
        // Zeros fill the gap: "fe80::1" has one group on each side, so head grows to 7 and the
        // tail makes 8.
        head.resize(8 - tail.size(), 0);
        head.insert(head.end(), tail.begin(), tail.end());
    }
    for (std::size_t i = 0; i < 8; ++i) {
        address[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        address[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xFF);
    }
    return true;
}

std::string WSocketIPv6ToStr(const TIPv6Address& address) {
    std::uint16_t g[8];
    for (std::size_t i = 0; i < 8; ++i)
        g[i] = static_cast<std::uint16_t>((address[2 * i] << 8) | address[2 * i + 1]);
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0)
            ++j;
        // Strictly greater, so the first of equally long runs wins. 1:0:0:2:0:0:0:3 has runs of 2
        // and 3; the second becomes "::", giving "1:0:0:2::3".
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    auto hex = [](std::uint16_t v) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", v);
        return std::string(buf);
    };
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own increment skips the last zero of the run.
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += hex(g[i]);
    }
    return out;
}

std::string WSocketIPv6ToStr(const in6_addr& address) {
    TIPv6Address a;
    std::memcpy(a.data(), address.s6_addr, 16);
    return WSocketIPv6ToStr(a);
}

std::string WSocketSockAddrToStr(const sockaddr_in6& addr) {
    std::string s = WSocketIPv6ToStr(addr.sin6_addr);
    // Scope 0 means none; others are written in decimal, the form WSocketStrToIPv6 reads, as in
    // "fe80::1%2".
    if (addr.sin6_scope_id != 0) s += "%" + std::to_string(addr.sin6_scope_id);
    return s;
}

// Decides by syntax alone, without a look-up; family is left as it was when the text is neither
// kind.
bool WSocketAddrKind(const std::string& text, TSocketFamily& family) {
    if (WSocketIsIPv4(text)) {
        family = TSocketFamily::sfIPv4;
        return true;
    }
    TIPv6Address a;
    std::uint32_t scope;
    if (WSocketStrToIPv6(text, a, scope)) {
        family = TSocketFamily::sfIPv6;
        return true;
    }
    return false;
}

bool WSocketIsLocalhostName(const std::string& name) {
    std::string n = IcsLowerCase(IcsTrim(name));
    if (!n.empty() && n.back() == '.') n.pop_back();
    constexpr std::string_view suffix = ".localhost";
    return n == "localhost" ||
           (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::string WSocketLocalhostFallback(const std::string& name, TSocketFamily family) {
    if (!WSocketIsLocalhostName(name)) return std::string();
    return family == TSocketFamily::sfIPv6 ? "::1" : std::string();
}

std::uint32_t WSocketResolveHost(const std::string& host) {
    if (host.empty()) throw ESocketException("Winsock Resolve Host: '" + host + "' Invalid Hostname.");
    if (WSocketIsDottedIP(host)) {
        const std::string t = IcsTrim(host);
        std::uint32_t a = WSocket_inet_addr(t.c_str());
        // INADDR_NONE has the same bits as the broadcast address, so only the text tells an error
        // from a valid 255.255.255.255.
        if (a == INADDR_NONE && t != "255.255.255.255")
            throw ESocketException("Winsock Resolve Host: '" + host + "' Invalid IP address.");
        return a;
    }
    hostent* he = WSocket_gethostbyname(host.c_str());
    // A host found without a usable IPv4 address is reported as WSANO_DATA, because the last error
    // describes only a failed call.
    if (!he || !he->h_addr_list || !he->h_addr_list[0] || he->h_addrtype != AF_INET)
        throw ESocketException("Winsock Resolve Host: Cannot convert host address '" + host + "' - " +
                               WSocketErrorDescCode(he ? winsock::WSANO_DATA : WSocket_WSAGetLastError()));
    std::uint32_t a;
    // Copied out because the hostent belongs to the library and a later look-up may overwrite it.
    std::memcpy(&a, he->h_addr_list[0], 4);
    return a;
}

void WSocketResolveHost6(const std::string& host, TSockAddrIn6& addr, TSocketFamily family, int protocol) {
    if (host.empty()) throw ESocketException("WSocket Resolve Host: Invalid Hostname");
    if (family != TSocketFamily::sfIPv6 && WSocketIsIPv4(host)) {
        bool ok;
        std::uint32_t a = WSocketStrToIPv4(host, ok);
        if (!ok) {
            if (host != "255.255.255.255")
                throw ESocketException("Winsock Resolve Host: '" + host + "' Invalid IP address.");
            a = 0xFFFFFFFFu;
        }
        addr.in4.sin_family = AF_INET;
        addr.in4.sin_addr.s_addr = a;
        return;
    }
    addrinfo hints{};
    hints.ai_flags = 0;
    hints.ai_family = family == TSocketFamily::sfIPv4   ? AF_INET
                      : family == TSocketFamily::sfIPv6 ? AF_INET6
                                                        : AF_UNSPEC;
    hints.ai_protocol = protocol;
    addrinfo* res = nullptr;
    int err = WSocket_getaddrinfo(host.c_str(), nullptr, &hints, &res);
    const std::string loopback = WSocketLocalhostFallback(host, family);
    if (err != 0 && !loopback.empty()) {
        // A localhost name the hosts file names in IPv4 only.
        WSocketResolveHost6(loopback, addr, family, protocol);
        return;
    }
    if (err != 0)
        throw ESocketException("Winsock Resolve Host: Cannot convert host address '" + host + "' - " +
                               WSocketErrorDescCode(err));
    const bool wants4 = family == TSocketFamily::sfIPv4 || family == TSocketFamily::sfAnyIPv4 ||
                        family == TSocketFamily::sfAny;
    const bool wants6 = family == TSocketFamily::sfIPv6 || family == TSocketFamily::sfAnyIPv6 ||
                        family == TSocketFamily::sfAny;
    const addrinfo* other = nullptr; // the first entry of the family not preferred
    const addrinfo* taken = nullptr;
    for (const addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            if (wants4) {
                taken = p;
                break;
            }
            if (!other) other = p;
        } else if (p->ai_family == AF_INET6) {
            if (wants6) {
                taken = p;
                break;
            }
            if (!other) other = p;
        }
    }
    if (!taken && (family == TSocketFamily::sfAnyIPv4 || family == TSocketFamily::sfAnyIPv6)) taken = other;
    if (!taken) {
        WSocket_freeaddrinfo(res);
        throw ESocketException("Winsock Resolve Host: Cannot convert host address '" + host + "'");
    }
    if (taken->ai_family == AF_INET) {
        addr.in4.sin_family = AF_INET;
        addr.in4.sin_addr = reinterpret_cast<const sockaddr_in*>(taken->ai_addr)->sin_addr;
    } else {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(taken->ai_addr);
        addr.in6.sin6_family = AF_INET6;
        addr.in6.sin6_addr = s6->sin6_addr;
        addr.in6.sin6_scope_id = s6->sin6_scope_id;
    }
    WSocket_freeaddrinfo(res);
}

std::uint16_t WSocketResolvePort(const std::string& port, const std::string& proto) {
    if (port.empty()) throw ESocketException("Winsock Resolve Port: Invalid Port.");
    if (proto.empty()) throw ESocketException("Winsock Resolve Port: Invalid Proto.");
    // A text that starts with a digit is read as a number and not looked up; a name goes to the
    // services database.
    if (IsDigit(port[0])) return static_cast<std::uint16_t>(LeadingNumber(port));
    servent* se = WSocket_getservbyname(port.c_str(), proto.c_str());
    if (!se)
        throw ESocketException("Winsock Resolve Port: Cannot convert port '" + port + "' - " +
                               WSocketErrorDescCode(WSocket_WSAGetLastError()));
    // s_port is in network byte order; the result is in host order, like a port given as a number.
    return WSocket_ntohs(static_cast<std::uint16_t>(se->s_port));
}

int WSocketResolveProto(const std::string& proto) {
    if (proto.empty()) throw ESocketException("Winsock Resolve Proto: Invalid Protocol.");
    if (IsDigit(proto[0])) return static_cast<int>(LeadingNumber(proto));
    const std::string p = IcsLowerCase(IcsTrim(proto));
    // These three are answered without the protocols database, so they work on a system that lacks
    // it; case and outer blanks do not matter for names.
    if (p == "tcp") return IPPROTO_TCP;
    if (p == "udp") return IPPROTO_UDP;
    if (p == "raw") return IPPROTO_RAW;
    protoent* pe = WSocket_getprotobyname(p.c_str());
    if (!pe)
        throw ESocketException("Winsock Resolve Proto: Cannot convert protocol '" + proto + "' - " +
                               WSocketErrorDescCode(WSocket_WSAGetLastError()));
    return pe->p_proto;
}

std::string LocalHostName() {
    char buf[256] = {};
    if (WSocket_gethostname(buf, sizeof buf) != 0) throw ESocketException("Winsock Get Host Name failed");
    return buf;
}

} // namespace lp
