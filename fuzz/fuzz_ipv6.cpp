// The IPv6 address text parser and formatter. Input: the text.
#include "fuzz/FuzzTarget.h"
#include "socket/IcsWSocketUtils.h"

#include <arpa/inet.h>

#include <cstring>

LP_FUZZ_TARGET(ipv6) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    lp::TIPv6Address addr;
    addr.fill(0xAA);
    std::uint32_t scope = 12345;
    const bool ok = lp::WSocketStrToIPv6(text, addr, scope);
    if (!ok) return 0;

    LP_FUZZ_CHECK(text.size() <= 39 && scope <= 0xFFFF);
    // The system's parser reads the same address from the text before any "%".
    const std::string body = text.substr(0, text.find('%'));
    in6_addr sys{};
    LP_FUZZ_CHECK(inet_pton(AF_INET6, body.c_str(), &sys) == 1);
    LP_FUZZ_CHECK(std::memcmp(sys.s6_addr, addr.data(), 16) == 0);

    // The written form reads back to the same address, and is what the system reads too.
    const std::string back = lp::WSocketIPv6ToStr(addr);
    lp::TIPv6Address addr2;
    std::uint32_t scope2 = 1;
    LP_FUZZ_CHECK(lp::WSocketStrToIPv6(back, addr2, scope2) && addr2 == addr && scope2 == 0);
    LP_FUZZ_CHECK(back == lp::WSocketIPv6ToStr(addr2));
    in6_addr sys2{};
    LP_FUZZ_CHECK(inet_pton(AF_INET6, back.c_str(), &sys2) == 1 && std::memcmp(&sys2, &sys, 16) == 0);

    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(sa.sin6_addr.s6_addr, addr.data(), 16);
    sa.sin6_scope_id = scope;
    const std::string withScope = lp::WSocketSockAddrToStr(sa);
    LP_FUZZ_CHECK(withScope == (scope == 0 ? back : back + "%" + std::to_string(scope)));

    lp::TSocketFamily family = lp::TSocketFamily::sfAny;
    LP_FUZZ_CHECK(lp::WSocketAddrKind(text, family) && family == lp::TSocketFamily::sfIPv6);
    return 0;
}
