// The IPv4 address text tests and parsers. Input: the text.
#include "fuzz/FuzzTarget.h"
#include "socket/IcsWSocketUtils.h"

#include <arpa/inet.h>

#include <cstring>

LP_FUZZ_TARGET(ipv4) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool dotted = lp::WSocketIsDottedIP(text);
    const bool strict = lp::WSocketIsIPv4(text);
    bool ok = true;
    const std::uint32_t addr = lp::WSocketStrToIPv4(text, ok);

    if (!ok) {
        LP_FUZZ_CHECK(addr == 0xFFFFFFFFu);
    } else {
        // A parsed address passes both tests, and its text reads back to the same address.
        LP_FUZZ_CHECK(strict && dotted);
        const std::string back = lp::WSocketIPv4ToStr(addr);
        bool ok2 = false;
        LP_FUZZ_CHECK(lp::WSocketStrToIPv4(back, ok2) == addr && ok2);
        in_addr sys{};
        LP_FUZZ_CHECK(inet_pton(AF_INET, back.c_str(), &sys) == 1 && sys.s_addr == addr);
        lp::TSocketFamily family = lp::TSocketFamily::sfAny;
        LP_FUZZ_CHECK(lp::WSocketAddrKind(text, family) && family == lp::TSocketFamily::sfIPv4);
    }
    // The strict test allows only what the lenient one allows, apart from a final dot.
    if (strict && text.back() != '.') LP_FUZZ_CHECK(dotted);

    // What the resolvers do with a literal, without any name look-up.
    if (dotted) {
        try {
            (void)lp::WSocketResolveHost(text);
        } catch (const lp::ESocketException&) {
        }
    }
    if (strict) {
        lp::TSockAddrIn6 sa;
        std::memset(&sa, 0, sizeof sa);
        try {
            lp::WSocketResolveHost6(text, sa, lp::TSocketFamily::sfIPv4, 0);
            LP_FUZZ_CHECK(sa.in4.sin_family == AF_INET);
            LP_FUZZ_CHECK(ok && sa.in4.sin_addr.s_addr == addr);
        } catch (const lp::ESocketException&) {
            LP_FUZZ_CHECK(!ok);
        }
    }
    return 0;
}
