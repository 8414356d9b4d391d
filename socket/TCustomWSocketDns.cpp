// The socket's host name look-ups: DnsLookup, ReverseDnsLookup, ReverseDnsLookupSync,
// CancelDnsLookup and their completions.
#include <cstring>

#include "socket/IcsAsyncDnsLookup.h"
#include "socket/IcsWSocketUtils.h"
#include "socket/TCustomWSocket.h"

namespace lp {

namespace ws = winsock;

// Resolves names to addresses and addresses to names, either through a pool that answers with a
// window message or, in ReverseDnsLookupSync, by a blocking call. dnsLookupHandle_ marks the one
// request this socket waits for; starting another look-up or cancelling clears it, so a late
// message no longer matches. Answers gather in dnsResultList_, its first entry is copied to
// dnsResult_, and TriggerDnsLookupDone then reports 0 or an error code. Literal addresses are
// answered inside DnsLookup itself, so the done event can come before that call returns.
void TCustomWSocket::DnsLookup(const std::string& hostName) {
    DnsLookup(hostName, IPPROTO_TCP);
}

void TCustomWSocket::DnsLookup(const std::string& hostName, int protocol) {
    if (hostName.empty()) {
        RaiseException("DNS lookup: invalid host name.");
        TriggerDnsLookupDone(ws::WSAEINVAL);
        return;
    }
    // A new look-up silently replaces a running one.
    if (dnsLookupHandle_) {
        if (asyncDnsLookup_) asyncDnsLookup_->Cancel(dnsLookupHandle_);
        dnsLookupHandle_ = nullptr;
    }
    dnsResult_.clear();
    dnsResultList_.clear();
    const std::string trimmed = IcsTrim(hostName);
    // Dotted IPv4 text needs no query: it is parsed and formatted back as the single result.
    // INADDR_NONE means it did not parse, and the text goes on to the steps below.
    if (socketFamily_ != TSocketFamily::sfIPv6 && WSocketIsDottedIP(hostName)) {
        std::uint32_t a = WSocket_inet_addr(trimmed.c_str());
        if (a != INADDR_NONE) {
            in_addr ia{};
            ia.s_addr = a;
            dnsResult_ = WSocket_inet_ntoa(ia);
            dnsResultList_.push_back(dnsResult_);
            TriggerDnsLookupDone(0);
            return;
        }
    }
    if (socketFamily_ != TSocketFamily::sfIPv4) {
        TIPv6Address a6;
        std::uint32_t scope;
        // The result text is built from the address alone, so a literal with a non-zero scope is
        // left to the pool.
        if (WSocketStrToIPv6(trimmed, a6, scope) && scope == 0) {
            dnsResult_ = WSocketIPv6ToStr(a6);
            dnsResultList_.push_back(dnsResult_);
            TriggerDnsLookupDone(0);
            return;
        }
    }
    // The pool reports to this window, so without one no completion could arrive.
    if (WindowHandle() == 0) {
        RaiseException("DnsLookup: Window not assigned");
        return;
    }
    // The completion can be handled before Submit's result is stored. The flag is cleared first so
    // that a message parked during an earlier look-up is not replayed for this one.
    dnsLookupCheckMsg_ = false;
    if (!asyncDnsLookup_) asyncDnsLookup_ = IcsAcquireThreadDnsPool(dnsPoolThreadId_);
    dnsLookupHandle_ = asyncDnsLookup_->Submit(WindowHandle(), msgAsyncGetHostByName_, protocol, false,
                                               trimmed, socketFamily_);
    if (!dnsLookupHandle_) {
        RaiseException(hostName + ": can't start DNS lookup - " +
                       WSocketErrorDescCode(WSocket_WSAGetLastError()));
        return;
    }
    // Replays a parked message now that the handle is known; the handler still compares it with
    // that handle.
    if (dnsLookupCheckMsg_) {
        dnsLookupCheckMsg_ = false;
        WMAsyncGetHostByName(dnsLookupTempMsg_);
    }
}

void TCustomWSocket::WMAsyncGetHostByName(TMessage& msg) {
    if (!dnsLookupHandle_) {
        dnsLookupTempMsg_ = msg;
        dnsLookupCheckMsg_ = true;
        return;
    }
    // The message names its request by address: only the one this socket waits for counts.
    if (msg.WParam != reinterpret_cast<WPARAM>(dnsLookupHandle_)) return;
    TIcsAsyncDnsLookupRequest* req = dnsLookupHandle_;
    // Cleared before the event fires, so a done handler can start a new look-up without cancelling
    // this finished one.
    dnsLookupHandle_ = nullptr;
    // The high 16 bits of LParam carry the error: 0x2AF90000 gives 0x2AF9, which is 11001.
    const auto err = static_cast<std::uint16_t>((msg.LParam >> 16) & 0xFFFF);
    if (err == 0 && req->ResultList) {
        dnsResultList_ = *req->ResultList;
        if (!dnsResultList_.empty()) dnsResult_ = dnsResultList_.front();
    }
    TriggerDnsLookupDone(err);
}

void TCustomWSocket::WMAsyncGetHostByAddr(TMessage& msg) {
    if (!dnsLookupHandle_ || msg.WParam != reinterpret_cast<WPARAM>(dnsLookupHandle_)) return;
    TIcsAsyncDnsLookupRequest* req = dnsLookupHandle_;
    dnsLookupHandle_ = nullptr;
    const auto err = static_cast<std::uint16_t>((msg.LParam >> 16) & 0xFFFF);
    if (err == 0 && req->ResultList) {
        dnsResultList_ = *req->ResultList;
        if (!dnsResultList_.empty()) dnsResult_ = dnsResultList_.front();
    }
    TriggerDnsLookupDone(err);
}

void TCustomWSocket::ReverseDnsLookup(const std::string& hostAddr) {
    ReverseDnsLookup(hostAddr, IPPROTO_TCP);
}

void TCustomWSocket::ReverseDnsLookup(const std::string& hostAddr, int protocol) {
    if (hostAddr.empty()) {
        RaiseException("Reverse DNS Lookup: Invalid host name.");
        TriggerDnsLookupDone(ws::WSAEINVAL);
        return;
    }
    // The replaced request gets no done event of its own.
    if (dnsLookupHandle_) {
        if (asyncDnsLookup_) asyncDnsLookup_->Cancel(dnsLookupHandle_);
        dnsLookupHandle_ = nullptr;
    }
    dnsResult_.clear();
    dnsResultList_.clear();
    if (WindowHandle() == 0) {
        RaiseException("Reverse DNS Lookup: Window not assigned");
        return;
    }
    if (!asyncDnsLookup_) asyncDnsLookup_ = IcsAcquireThreadDnsPool(dnsPoolThreadId_);
    // The true flag asks for an address-to-name look-up, where DnsLookup passes false, and the
    // reply uses a separate message number.
    dnsLookupHandle_ = asyncDnsLookup_->Submit(WindowHandle(), msgAsyncGetHostByAddr_, protocol, true,
                                               IcsTrim(hostAddr), socketFamily_);
    if (!dnsLookupHandle_)
        RaiseException(hostAddr + ": can't start reverse DNS lookup - " +
                       WSocketErrorDescCode(WSocket_WSAGetLastError()));
}

void TCustomWSocket::ReverseDnsLookupSync(const std::string& hostAddr) {
    ReverseDnsLookupSync(hostAddr, IPPROTO_TCP);
}

// Blocks the caller while resolving, and the done event fires before the call returns. IPv4
// sockets use gethostbyaddr; other families go through WSocketResolveToList.
void TCustomWSocket::ReverseDnsLookupSync(const std::string& hostAddr, int protocol) {
    if (hostAddr.empty() || hostAddr.size() > 256) {
        RaiseException("Reverse DNS Lookup: Invalid host name.");
        TriggerDnsLookupDone(ws::WSAEINVAL);
        return;
    }
    if (dnsLookupHandle_) {
        if (asyncDnsLookup_) asyncDnsLookup_->Cancel(dnsLookupHandle_);
        dnsLookupHandle_ = nullptr;
    }
    dnsResult_.clear();
    if (socketFamily_ == TSocketFamily::sfIPv4) {
        dnsResultList_.clear();
        std::uint32_t a = WSocket_inet_addr(IcsTrim(hostAddr).c_str());
        // inet_addr already yields network byte order, so its 4 bytes can be passed as they are.
        hostent* he = WSocket_gethostbyaddr(reinterpret_cast<const char*>(&a), 4, AF_INET);
        if (!he) {
            TriggerDnsLookupDone(static_cast<std::uint16_t>(WSocket_WSAGetLastError()));
            return;
        }
        // The strings are copied at once because the hostent belongs to the library. The main name
        // goes first: "alpha" with alias "beta" gives the list alpha, beta and dnsResult_ alpha.
        dnsResult_ = he->h_name ? he->h_name : "";
        dnsResultList_.push_back(dnsResult_);
        for (char** p = he->h_aliases; p && *p; ++p)
            dnsResultList_.push_back(*p);
        TriggerDnsLookupDone(0);
        return;
    }
    int err = WSocketResolveToList(hostAddr, true, socketFamily_, protocol, dnsResultList_);
    if (err != 0) {
        TriggerDnsLookupDone(static_cast<std::uint16_t>(err));
        return;
    }
    if (!dnsResultList_.empty()) dnsResult_ = dnsResultList_.front();
    TriggerDnsLookupDone(0);
}

void TCustomWSocket::CancelDnsLookup() {
    CancelDnsLookupInternal(false);
}

// With forced set, the look-up counts as cancelled even if the pool refuses; otherwise a refusal
// goes to SocketError.
void TCustomWSocket::CancelDnsLookupInternal(bool forced) {
    if (!dnsLookupHandle_) return;
    const bool ok = !asyncDnsLookup_ || asyncDnsLookup_->Cancel(dnsLookupHandle_) == 0;
    // Cleared whatever Cancel returned. A late name reply is then parked and discarded when the
    // next DnsLookup resets the flag.
    dnsLookupHandle_ = nullptr;
    if (ok || forced) {
        // A cancelled look-up still ends with a done event, carrying WSAEINTR, except while the
        // socket is being destroyed.
        if (!destroying_) TriggerDnsLookupDone(ws::WSAEINTR);
        return;
    }
    SocketError("WSACancelAsyncRequest");
}

void TCustomWSocket::ReleaseDnsPool() {
    if (!asyncDnsLookup_) return;
    TIcsAsyncDnsLookup* pool = asyncDnsLookup_;
    // Clearing the pointer first makes a second call return at once, and the next look-up acquires
    // a pool again.
    asyncDnsLookup_ = nullptr;
    IcsReleaseThreadDnsPool(dnsPoolThreadId_, pool);
}

} // namespace lp
