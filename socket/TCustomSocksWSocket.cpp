/*
 * Reaches a target through a SOCKS proxy, step by step, with socksPhase_ as the state. Connect
 * stores the proxy's address as the peer and keeps the target's port aside; the connect completion
 * sends the first message, and TriggerDataAvailable collects replies in socksReplyBuffer_ and
 * answers them. Event handlers can close the socket, so the phase is tested again before the next
 * message goes out. Success and failure both set spIdle before the connect result goes up, since
 * in that phase the overrides forward to the tunnel layer. Application bytes behind a SOCKS 5
 * reply stay in the buffer, and DoRecv serves them first.
 */
#include "socket/TCustomSocksWSocket.h"

#include <algorithm>
#include <cstring>

#include "socket/IcsWSocketUtils.h"

namespace lp {

namespace {

// The wire format carries names and credentials with a one-byte length.
constexpr std::size_t SocksMaxFieldLength = 255;

// Indexed by the SOCKS 5 reply code minus 1. The order must match the constants from
// socksGeneralFailure to socksUnknownAddressType, because SocksPhase3Level5 derives the error code
// from the same index.
const char* const kSocks5ReplyTexts[] = {
    "general SOCKS server failure", "connection not allowed by ruleset",
    "network unreachable",          "host unreachable",
    "connection refused",           "time to live expired",
    "command not supported",        "address type not supported",
};

// High byte first, as the protocol wants it, whatever the byte order of the machine: port 1080
// (0x0438) gives the bytes 04 38.
std::string PortBytes(std::uint16_t port) {
    return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

} // namespace

TCustomSocksWSocket::TCustomSocksWSocket(TComponent* owner) : TCustomHttpTunnelWSocket(owner) {}

// ------------------------------------------------------------------ properties

void TCustomSocksWSocket::SetSocksLevel(const std::string& value) {
    if (state_ != TSocketState::wsClosed) {
        RaiseException("Can't change socks level if not closed");
        return;
    }
    if (value != "4" && value != "5" && value != "4A" && value != "4a") {
        RaiseException("Invalid socks level. Must be 4, 4A or 5.");
        return;
    }
    // Stored in one spelling because the later tests compare with "4A" exactly; a stored "4a"
    // would be handled as plain level 4.
    socksLevel_ = value == "4a" ? "4A" : value;
}

void TCustomSocksWSocket::SetSocksPort(const std::string& value) {
    if (state_ != TSocketState::wsClosed) {
        RaiseException("Can't change socks port if not closed");
        return;
    }
    socksPort_ = IcsTrim(value);
    socksPortAssigned_ = !socksPort_.empty();
}

void TCustomSocksWSocket::SetSocksServer(const std::string& value) {
    if (state_ != TSocketState::wsClosed) {
        RaiseException("Can't change socks server if not closed");
        return;
    }
    socksServer_ = IcsTrim(value);
    socksServerAssigned_ = !socksServer_.empty();
    // The conflict is checked after the assignment, so the server is cleared again before the
    // throw. The layer is then off, and a server set earlier is lost as well. An empty value never
    // conflicts.
    if (socksServerAssigned_ && !HttpTunnelServer().empty()) {
        socksServer_.clear();
        socksServerAssigned_ = false;
        throw Exception("Can't use Socks when HTTP proxy is used as well");
    }
}

// Server, port and level fall back to their defaults, so a caller has to set them again before the
// next connection through a proxy. User code, password and authentication mode are left alone.
// Zeroing the leftover count keeps bytes of the old connection from being served on the next one.
void TCustomSocksWSocket::AssignDefaultValue() {
    TCustomHttpTunnelWSocket::AssignDefaultValue();
    socksPhase_ = TSocksPhase::spIdle;
    socksServer_.clear();
    socksPort_.clear();
    socksLevel_ = "5";
    socksLeftoverCount_ = 0;
    socksPortAssigned_ = false;
    socksServerAssigned_ = false;
}

// ------------------------------------------------------------------ events

void TCustomSocksWSocket::TriggerSocksConnected(std::uint16_t errCode) {
    if (OnSocksConnected) OnSocksConnected(this, errCode);
}

void TCustomSocksWSocket::TriggerSocksError(int error, const std::string& msg) {
    if (OnSocksError) OnSocksError(this, error, msg);
}

void TCustomSocksWSocket::TriggerSocksAuthState(TSocksAuthState authState) {
    if (OnSocksAuthState) OnSocksAuthState(this, authState);
}

// ------------------------------------------------------------------ connect and listen

void TCustomSocksWSocket::Connect() {
    // Without a proxy, and for what the core refuses anyway (a socket in use, no target),
    // the core decides before any of the negotiation state changes.
    if (!socksServerAssigned_ || (hSocket_ != INVALID_SOCKET && state_ != TSocketState::wsClosed) ||
        !portAssigned_ || !addrAssigned_) {
        TCustomHttpTunnelWSocket::Connect();
        return;
    }
    if (IcsLowerCase(proto_) != "tcp" && IcsTrim(proto_) != "6") {
        RaiseException("TCP is the only protocol supported thru socks server");
        return;
    }
    // The one-byte lengths of the wire format cannot carry longer values: refuse them now,
    // before the proxy is even contacted, rather than send a field that the proxy would
    // read wrongly.
    const bool level5 = !SocksLevel4();
    const char* tooLong = nullptr;
    // Which limits apply depends on what is sent. Plain level 4 resolves the host itself and sends
    // four address bytes, so its name may be longer; the password goes out with level 5 alone. A
    // field of 255 bytes still passes, one of 256 is refused.
    if ((level5 || socksLevel_ == "4A") && addr_.size() > SocksMaxFieldLength)
        tooLong = "host name";
    else if (socksUsercode_.size() > SocksMaxFieldLength)
        tooLong = "user code";
    else if (level5 && socksPassword_.size() > SocksMaxFieldLength)
        tooLong = "password";
    if (tooLong) {
        RaiseException(std::string("Connect: socks ") + tooLong + " longer than 255 bytes");
        return;
    }
    try {
        // The peer address is filled with the proxy's port and host, not the target's, and marked
        // as resolved, so the connect below goes to the proxy. The target stays in addr_ and port_
        // for the request sent later.
        if (!portResolved_) {
            peerSockAddr_.in4.sin_port = WSocket_htons(WSocketResolvePort(socksPort_, proto_));
            portResolved_ = true;
        }
        if (!addrResolved_) {
            if (socketFamily_ == TSocketFamily::sfIPv4) {
                peerSockAddr_.in4.sin_family = AF_INET;
                peerSockAddr_.in4.sin_addr.s_addr = WSocketResolveHost(socksServer_);
            } else {
                // Outside the pure IPv4 setting the proxy may resolve to an IPv6 address, which is
                // accepted with level 5 alone.
                WSocketResolveHost6(socksServer_, peerSockAddr_, socketFamily_, IPPROTO_TCP);
                if (peerSockAddr_.sa.sa_family != AF_INET && !level5)
                    throw ESocketException("IPv6 not supported with current socks version");
            }
            addrFormat_ = peerSockAddr_.sa.sa_family;
            addrResolved_ = true;
        }
        socksTargetPort_ = WSocketResolvePort(port_, proto_);
        // Set before the connect starts, because TriggerSessionConnectedSpecial begins the
        // negotiation in this phase and would otherwise report the proxy's connection as the
        // target's. The zeroed count drops reply bytes left from an earlier connection.
        socksPhase_ = TSocksPhase::spGreetingSent;
        socksReplyCount_ = 0;
    } catch (const Exception& e) {
        RaiseException("Connect: " + e.Message());
        return;
    }
    try {
        TCustomHttpTunnelWSocket::Connect();
    } catch (...) {
        // Without this reset the layer would still count as negotiating after a failed start, and
        // the line layer above would keep its line splitting off.
        socksPhase_ = TSocksPhase::spIdle;
        throw;
    }
    if (state_ == TSocketState::wsClosed) socksPhase_ = TSocksPhase::spIdle; // refused without an exception
}

void TCustomSocksWSocket::Listen() {
    if (socksServerAssigned_) {
        RaiseException("Listening is not supported thru socks server");
        return;
    }
    TCustomHttpTunnelWSocket::Listen();
}

// ------------------------------------------------------------------ negotiation

void TCustomSocksWSocket::TriggerSessionConnectedSpecial(std::uint16_t errCode) {
    if (socksPhase_ == TSocksPhase::spGreetingSent) {
        TriggerSocksConnected(errCode);
        if (errCode == 0) {
            if (socksPhase_ != TSocksPhase::spGreetingSent) return; // the handler closed the socket
            // SOCKS 4 has no greeting or method choice, so the connect request is the first
            // message.
            if (SocksLevel4()) {
                SocksSendConnectRequest();
                return;
            }
            socksAuthMethod_ =
                socksAuthentication_ == TSocksAuthentication::socksAuthenticateUsercode ? 2 : 0;
            // Version 5, one method offered, then that method: 0 for no authentication, 2 for user
            // name and password. The braces build a string of three byte values, not a repeated
            // character.
            SocksSendBytes(std::string{5, 1, static_cast<char>(socksAuthMethod_)});
            return;
        }
        socksPhase_ = TSocksPhase::spIdle;
    }
    TCustomHttpTunnelWSocket::TriggerSessionConnectedSpecial(errCode);
}

void TCustomSocksWSocket::SocksSendBytes(const std::string& bytes) {
    try {
        Send(bytes.data(), static_cast<int>(bytes.size()));
    } catch (const Exception&) {
        // A failed send closes the socket, and the close reports the failure.
    }
}

void TCustomSocksWSocket::SocksSendAuthentication() {
    socksPhase_ = TSocksPhase::spAuthSent;
    TriggerSocksAuthState(TSocksAuthState::socksAuthStart);
    if (socksPhase_ != TSocksPhase::spAuthSent) return;
    // Version byte 1, then both fields, each behind its length byte. User "bob" with password "pw"
    // gives 01 03 b o b 02 p w, 8 bytes. Connect has checked that the lengths fit in one byte.
    std::string b;
    b += '\x01';
    b += static_cast<char>(socksUsercode_.size());
    b += socksUsercode_;
    b += static_cast<char>(socksPassword_.size());
    b += socksPassword_;
    SocksSendBytes(b);
}

void TCustomSocksWSocket::SocksSendConnectRequest() {
    // The phase changes before anything is sent, so the proxy's answer is handled as the reply to
    // this request.
    socksPhase_ = TSocksPhase::spRequestSent;
    std::string b;
    if (SocksLevel4()) {
        b += std::string{4, 1};
        b += PortBytes(socksTargetPort_);
        if (socksLevel_ == "4A") {
            b += std::string{0, 0, 0, 1};
        } else {
            std::uint32_t a;
            try {
                a = WSocketResolveHost(addr_);
            } catch (const Exception& e) {
                const char* cls =
                    dynamic_cast<const ESocketException*>(&e) ? "ESocketException" : "Exception";
                // Reported like every other failure of the negotiation, so that
                // OnSessionConnected carries this code too.
                SocksFail(socksHostResolutionFailed, std::string(cls) + " " + e.Message());
                return;
            }
            b.append(reinterpret_cast<const char*>(&a), 4); // already in network order
        }
        b += socksUsercode_;
        b += '\0';
        if (socksLevel_ == "4A") {
            b += addr_;
            b += '\0';
        }
    } else {
        // Version 5, connect, a reserved zero and address type 3, a name. The proxy gets addr_ as
        // text even when it holds a numeric address, so nothing is resolved here. Host "a.com" and
        // port 80 give 05 01 00 03 05 a.com 00 50, 12 bytes.
        b += std::string{5, 1, 0, 3};
        b += static_cast<char>(addr_.size());
        b += addr_;
        b += PortBytes(socksTargetPort_);
    }
    SocksSendBytes(b);
}

// Appends behind the bytes already held, so a reply split over several receptions builds up across
// calls. True does not mean the reply is complete: callers check socksReplyCount_ themselves and
// reset it before the next reply.
bool TCustomSocksWSocket::SocksReadReply(int limit) {
    const int n = Receive(socksReplyBuffer_ + socksReplyCount_, limit - socksReplyCount_);
    if (n < 0) return false;
    socksReplyCount_ += n;
    return true;
}

void TCustomSocksWSocket::SocksFail(int code, const std::string& msg) {
    TriggerSocksError(code, msg);
    // Must come before the two calls below. In spGreetingSent the connect trigger would treat the
    // report as the proxy's connection, and in any active phase the close would report a second
    // failure.
    socksPhase_ = TSocksPhase::spIdle;
    TriggerSessionConnectedSpecial(static_cast<std::uint16_t>(code));
    InternalClose(true, static_cast<std::uint16_t>(code));
}

bool TCustomSocksWSocket::TriggerDataAvailable(std::uint16_t errCode) {
    if (socksPhase_ == TSocksPhase::spIdle) return TCustomHttpTunnelWSocket::TriggerDataAvailable(errCode);
    if (errCode != 0) {
        SocksFail(errCode, "data receive error");
        return false;
    }
    switch (socksPhase_) {
    case TSocksPhase::spGreetingSent:
        if (!SocksReadReply(SocksReplyBufferSize)) return true;
        // Level 4 leaves this phase as soon as the connection is up, so data arriving here fits no
        // step of its negotiation.
        if (SocksLevel4()) {
            SocksFail(socksProtocolError, "TWSocket logic error");
            return true;
        }
        if (socksReplyCount_ < 2) return true;
        // The next reply starts again at the front of the buffer. Only the count is reset; the two
        // bytes tested below are still there.
        socksReplyCount_ = 0;
        if (socksReplyBuffer_[0] != 5) {
            SocksFail(socksVersionError, "socks version error");
        } else if (socksReplyBuffer_[1] == 0) {
            if (socksAuthMethod_ == 2) {
                TriggerSocksAuthState(TSocksAuthState::socksAuthNotRequired);
                if (socksPhase_ != TSocksPhase::spGreetingSent) return true;
            }
            SocksSendConnectRequest();
        } else if (socksReplyBuffer_[1] == 2) {
            SocksSendAuthentication();
        } else {
            SocksFail(socksAuthMethodError, "authentification method not acceptable");
        }
        return true;
    case TSocksPhase::spAuthSent:
        if (!SocksReadReply(SocksReplyBufferSize)) return true;
        if (socksReplyCount_ < 2) return true;
        if (socksReplyBuffer_[0] != 1) {
            // The reply to the credentials is exactly two bytes, version 1 and a status where 0
            // means accepted. The proxy has nothing more to say until it gets the connect request,
            // so a third byte is a protocol error.
            SocksFail(socksAuthenticationFailed, "socks authentication failed");
        } else if (socksReplyCount_ == 2) {
            if (socksReplyBuffer_[1] != 0) {
                SocksFail(socksAuthenticationFailed, "socks authentication failed");
            } else {
                socksReplyCount_ = 0;
                TriggerSocksAuthState(TSocksAuthState::socksAuthSuccess);
                if (socksPhase_ == TSocksPhase::spAuthSent) SocksSendConnectRequest();
            }
        } else {
            SocksFail(socksProtocolError, "too much data availaible");
        }
        return true;
    case TSocksPhase::spRequestSent:
        if (SocksLevel4())
            SocksPhase3Level4();
        else
            SocksPhase3Level5();
        return true;
    case TSocksPhase::spIdle:
        break;
    }
    SocksFail(socksInternalError, "internal error");
    return false;
}

void TCustomSocksWSocket::SocksPhase3Level4() {
    // The level 4 reply has a fixed size of 8 bytes. Reading no further leaves application bytes
    // that follow it in the system's buffer, so this path needs no leftover handling.
    if (!SocksReadReply(8) || socksReplyCount_ < 8) return;
    socksReplyCount_ = 0;
    if (socksReplyBuffer_[0] != 0) {
        SocksFail(socksVersionError, "socks version error");
        return;
    }
    const int r = socksReplyBuffer_[1];
    switch (r) {
    case 90:
        socksPhase_ = TSocksPhase::spIdle;
        TCustomHttpTunnelWSocket::TriggerSessionConnectedSpecial(0);
        // Application data may have arrived together with the reply, so it is offered at once. The
        // socket is tested first because the handler of the connect event may have closed it.
        if (hSocket_ != INVALID_SOCKET) TriggerDataAvailable(0);
        return;
    case 91:
        SocksFail(socksRejectedOrFailed, "request rejected or failed");
        return;
    case 92:
        SocksFail(socksConnectionRefused, "connection refused");
        return;
    case 93:
        SocksFail(socksAuthenticationFailed, "authentification failed");
        return;
    default:
        SocksFail(socksUnassignedError, "unassigned error #" + std::to_string(r));
    }
}

void TCustomSocksWSocket::SocksPhase3Level5() {
    if (!SocksReadReply(SocksReplyBufferSize)) return;
    const std::uint8_t* b = socksReplyBuffer_;
    // Version and status are judged as soon as their bytes are there, so a refusal is reported
    // even if the proxy sends no more than two bytes.
    if (socksReplyCount_ >= 1 && b[0] != 5) {
        SocksFail(socksVersionError, "socks version error");
        return;
    }
    if (socksReplyCount_ >= 2 && b[1] != 0) {
        const int r = b[1];
        // Codes 1 to 8 map onto consecutive constants: 5 gives 20004 + 5 - 1 = 20008,
        // socksConnectionRefused, with the text at index 4.
        if (r >= 1 && r <= 8)
            SocksFail(socksGeneralFailure + r - 1, kSocks5ReplyTexts[r - 1]);
        else
            SocksFail(socksUnassignedError, "unassigned error #" + std::to_string(r));
        return;
    }
    // Five bytes are needed before the length can be worked out, since for a name the fifth one,
    // b[4], holds its length.
    if (socksReplyCount_ <= 4) return;
    int replyLen;
    switch (b[3]) {
    case 1:
        replyLen = 10;
        break;
    case 3:
        // Four header bytes, the length byte, the name and two port bytes. A name of 120 bytes
        // makes 127 and just fits the buffer; 121 makes 128 and is refused.
        replyLen = 7 + b[4];
        // A bound name this long does not fit the reply buffer; the reply could never be
        // completed, so it is refused at once.
        if (replyLen > SocksReplyBufferSize) {
            SocksFail(socksProtocolError,
                      "reply too long: bound address name of " + std::to_string(b[4]) + " bytes");
            return;
        }
        break;
    default:
        // Other address types are refused further down; 5 merely lets them pass the wait for a
        // complete reply.
        replyLen = 5;
    }
    if (socksReplyCount_ < replyLen) return;
    int portOffset;
    if (b[3] == 1) {
        socksReplyAddr_ = std::to_string(b[4]) + "." + std::to_string(b[5]) + "." + std::to_string(b[6]) +
                          "." + std::to_string(b[7]);
        portOffset = 8;
    } else if (b[3] == 3) {
        socksReplyAddr_.assign(reinterpret_cast<const char*>(b + 5), b[4]);
        portOffset = 5 + b[4];
    } else {
        SocksFail(socksUnknownAddressType, "address type not supported");
        return;
    }
    // The port comes high byte first: 1F 90 gives 0x1F90, 8080.
    socksReplyPort_ = std::to_string((b[portOffset] << 8) | b[portOffset + 1]);
    socksPhase_ = TSocksPhase::spIdle;
    // The application bytes that came with the reply are made readable before the
    // connection is reported, so that a Receive in OnSessionConnected gets them first.
    socksLeftoverCount_ = socksReplyCount_ - replyLen;
    // If 30 bytes were read and the reply takes 10, the other 20 belong to the application and
    // start at offset 10.
    socksLeftoverOffset_ = replyLen;
    TCustomHttpTunnelWSocket::TriggerSessionConnectedSpecial(0);
    if (hSocket_ != INVALID_SOCKET) SocksOfferLeftover();
}

void TCustomSocksWSocket::SocksOfferLeftover() {
    // The receive loop of the core looks only at the system's count, which does not know
    // these bytes: keep offering them while the reader takes some.
    for (;;) {
        const int before = socksLeftoverCount_;
        if (!TriggerDataAvailable(0)) return;
        // An unchanged count means the reader took nothing, and offering again would loop forever.
        // The bytes stay held for a later Receive.
        if (socksLeftoverCount_ <= 0 || socksLeftoverCount_ == before || hSocket_ == INVALID_SOCKET) return;
    }
}

void TCustomSocksWSocket::TriggerSessionClosed(std::uint16_t errCode) {
    // A proxy that closes after receiving the credentials is taken to have rejected them, so the
    // authentication failure is announced before the general one. The phase is tested again below
    // because the handler may have changed it.
    if (socksPhase_ == TSocksPhase::spAuthSent) TriggerSocksAuthState(TSocksAuthState::socksAuthFailure);
    if (socksPhase_ != TSocksPhase::spIdle)
        SocksFail(socksGeneralFailure, WSocketGetErrorMsg(socksGeneralFailure));
    TCustomHttpTunnelWSocket::TriggerSessionClosed(errCode);
}

// ------------------------------------------------------------------ receiving

int TCustomSocksWSocket::GetRcvdCount() {
    // Counts the leftover alone, without adding what the system holds, which matches DoRecv: one
    // read never mixes the two sources.
    if (socksLeftoverCount_ > 0) return socksLeftoverCount_;
    return TCustomHttpTunnelWSocket::GetRcvdCount();
}

int TCustomSocksWSocket::DoRecv(void* buffer, int bufferSize, int flags) {
    if (socksLeftoverCount_ <= 0) return TCustomHttpTunnelWSocket::DoRecv(buffer, bufferSize, flags);
    // With 20 bytes left and a buffer of 8, three reads return 8, 8 and 4; the next one goes to
    // the layer below.
    const int n = std::min(bufferSize, socksLeftoverCount_);
    if (n <= 0) return 0;
    std::memcpy(buffer, socksReplyBuffer_ + socksLeftoverOffset_, static_cast<std::size_t>(n));
    socksLeftoverOffset_ += n;
    socksLeftoverCount_ -= n;
    return n;
}

} // namespace lp
