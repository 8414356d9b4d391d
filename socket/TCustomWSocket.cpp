// The socket core: creation, properties, message dispatch, error reporting, connecting,
// closing, the server side and adoption. The receive and send paths are in
// TCustomWSocketIo.cpp, the look-ups in TCustomWSocketDns.cpp.
#include "socket/TCustomWSocket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>

#include "socket/IcsWSocketUtils.h"

namespace lp {

namespace ws = winsock;

// ------------------------------------------------------------------ TWSocketCounter

void TWSocketCounter::SetConnected() {
    // The two activity ticks go to 0 so that LastAliveTick answers the connect tick until the
    // first byte moves.
    LastRecvTick = 0;
    LastSendTick = 0;
    ConnectTick = GetTickCount();
    using namespace std::chrono;
    // Days since 1899-12-30, the date-time form of the counter.
    const double unixDays =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 86400000.0;
    // 25569 is the number of days from 1899-12-30 to 1970-01-01; noon UTC of 1970-01-01 gives
    // 43200000 / 86400000 + 25569 = 25569.5.
    ConnectDT = unixDays + 25569.0;
}

// Answers the latest of the three ticks: with a connect at 1000, no reception (0) and a send at
// 4500 it is 4500. The idle timing measures from this value.
std::uint32_t TWSocketCounter::LastAliveTick() const {
    std::uint32_t t = ConnectTick;
    if (LastRecvTick > t) t = LastRecvTick;
    if (LastSendTick > t) t = LastSendTick;
    return t;
}

// ------------------------------------------------------------------ creation

TCustomWSocket::TCustomWSocket(TComponent* owner) : TIcsWndControl(owner) {
    hSocket_ = INVALID_SOCKET;
    // The window and its ids are acquired by the most derived class (TWSocket), so that
    // every layer's ids are counted; WindowHandle() acquires it on first use otherwise.
    sendChain_ = std::make_unique<TIcsBufferHandler>(nullptr);
    sendChain_->SetBufSize(1460);
    multiCastIpTTL_ = 1;
    listenBacklog_ = 5;
    bufferedByteCount_ = 0;
    counterClass_ = [] { return std::make_unique<TWSocketCounter>(); };
    // The family must be set before AssignDefaultValue, which derives addrFormat_ and the family
    // of the peer address from it. savedSocketFamily_ is the one SetAddr returns to for a host
    // name.
    socketFamily_ = savedSocketFamily_ = TSocketFamily::sfIPv4;
    // Within the constructor this call reaches this class's AssignDefaultValue, not an override in
    // a derived class.
    AssignDefaultValue();
    WSocketIncLiveCount();
    // Ties one decrement to the increment above, however often DestroySocket is called.
    counted_ = true;
}

// The derived parts are gone by now, so virtual calls made while closing reach the versions of
// this class or its bases. The layers free their own timers in their destructors, which run before
// this one.
TCustomWSocket::~TCustomWSocket() {
    DestroySocket();
    FinalRelease(true);
}

// Works once: destroyed_ is set first, so a repeated or nested call returns at once. Exceptions
// from the look-up and the close are logged and dropped, because this runs within the destructor
// and the remaining releases must still happen.
void TCustomWSocket::DestroySocket() {
    if (destroyed_) return;
    destroyed_ = true;
    // InternalClose reads this flag and then leaves out OnSessionClosed, so that the handler is
    // not called for an object being destroyed.
    destroying_ = true;
    try {
        CancelDnsLookupInternal(true);
    } catch (...) {
        LogDroppedException("Destroying: cancelling the look-up");
    }
    ReleaseDnsPool();
    if (state_ != TSocketState::wsInvalidState) {
        if (state_ != TSocketState::wsClosed) {
            try {
                Close();
            } catch (...) {
                LogDroppedException("Destroying: closing");
            }
        }
    }
    // A socket that a failing close could not release still goes with its owner.
    if (hSocket_ != INVALID_SOCKET) {
        WSocket_closesocket(hSocket_);
        hSocket_ = INVALID_SOCKET;
    }
    if (counted_) {
        counted_ = false;
        WSocketDecLiveCount();
    }
    counter_.reset();
    // The logger is let go last, since the steps above may still log.
    SetIcsLogger(nullptr);
}

// The log client gets the notice as well as the base class, since the logger is set through it.
void TCustomWSocket::Notification(TComponent* component, TOperation operation) {
    TIcsWndControl::Notification(component, operation);
    logClient_.Notification(component, operation);
}

void TCustomWSocket::SetIcsLogger(TIcsLogger* value) {
    logClient_.SetIcsLogger(value);
}

// The 6 must match the ids registered in ReserveMessageIds and released in ReleaseMessageIds; a
// new message changes all three methods and HandleMessage.
int TCustomWSocket::MessageIdCount() {
    return TIcsWndControl::MessageIdCount() + 6;
}

void TCustomWSocket::ReserveMessageIds() {
    TIcsWndControl::ReserveMessageIds();
    msgAsyncSelect_ = handler_->RegisterMessageId(this);
    msgAsyncGetHostByName_ = handler_->RegisterMessageId(this);
    msgAsyncGetHostByAddr_ = handler_->RegisterMessageId(this);
    msgCloseDelayed_ = handler_->RegisterMessageId(this);
    msgTestException_ = handler_->RegisterMessageId(this);
    msgTriggerDataAvailable_ = handler_->RegisterMessageId(this);
}

// Releases in the reverse order of registration, the base class's ids last.
void TCustomWSocket::ReleaseMessageIds() {
    handler_->UnregisterMessageId(msgTriggerDataAvailable_);
    handler_->UnregisterMessageId(msgTestException_);
    handler_->UnregisterMessageId(msgCloseDelayed_);
    handler_->UnregisterMessageId(msgAsyncGetHostByAddr_);
    handler_->UnregisterMessageId(msgAsyncGetHostByName_);
    handler_->UnregisterMessageId(msgAsyncSelect_);
    TIcsWndControl::ReleaseMessageIds();
}

void TCustomWSocket::AcquireSocketWindow() {
    AcquireWindow();
}
void TCustomWSocket::ReleaseSocketWindow() {
    ReleaseWindow();
}

// An exception from Abort is logged and dropped so that the base class's part still runs.
void TCustomWSocket::AbortComponent() {
    try {
        Abort();
    } catch (...) {
        LogDroppedException("Abort");
    }
    TIcsWndControl::AbortComponent();
}

// Without a logger the line goes to the base class; with one it is written only when loWsockErr is
// on, and otherwise dropped.
void TCustomWSocket::LogErrorLine(const std::string& line) const {
    if (!IcsLogger())
        TIcsWndControl::LogErrorLine(Identity() + " " + line);
    else if (CheckLogOptions(TLogOption::loWsockErr))
        DebugLog(TLogOption::loWsockErr, Identity() + " " + line);
}

// The base class attaches first, so that handle_ is ready when the socket's notifications are
// pointed at it, with the mask kept in selectEvent_.
void TCustomWSocket::AttachThread() {
    TIcsWndControl::AttachThread();
    if (hSocket_ != INVALID_SOCKET)
        WSocket_WSAAsyncSelect(hSocket_, handle_, msgAsyncSelect_, static_cast<long>(selectEvent_));
}

// An event mask of 0 cancels the notifications, and this is done before the base class detaches.
// selectEvent_ keeps its value so that AttachThread can ask for the same events again.
void TCustomWSocket::DetachThread() {
    if (hSocket_ != INVALID_SOCKET) WSocket_WSAAsyncSelect(hSocket_, handle_, msgAsyncSelect_, 0);
    TIcsWndControl::DetachThread();
}

// Puts the object back to its closed state. The handle is only forgotten here, not closed, so that
// must have happened before. Addr and Port keep their text but count as unassigned: Connect and
// Listen refuse until they are set again, even if to the same value. The protocol goes back to
// tcp, while the chosen family stays.
void TCustomWSocket::AssignDefaultValue() {
    std::memset(&peerSockAddr_, 0, sizeof peerSockAddr_);
    addrFormat_ = socketFamily_ == TSocketFamily::sfIPv6 ? AF_INET6 : AF_INET;
    peerSockAddr_.sa.sa_family = static_cast<sa_family_t>(addrFormat_);
    portAssigned_ = false;
    addrAssigned_ = false;
    addrResolved_ = false;
    portResolved_ = false;
    protoResolved_ = false;
    localPortResolved_ = false;
    protoAssigned_ = true;
    protocol_ = IPPROTO_TCP;
    proto_ = "tcp";
    protoType_ = SOCK_STREAM;
    localPort_ = "0";
    localAddr6_ = "::";
    localAddr_ = "0.0.0.0";
    lingerOnOff_ = TSocketLingerOnOff::wsLingerOn;
    lingerTimeout_ = 0;
    hSocket_ = INVALID_SOCKET;
    selectEvent_ = 0;
    state_ = TSocketState::wsClosed;
    allSent_ = true;
    paused_ = false;
    closeInvoked_ = false;
}

// ------------------------------------------------------------------ property setters

void TCustomWSocket::SetAddr(const std::string& value) {
    // Setting the current value again is accepted in any state; a different one needs a closed
    // socket.
    if (addrAssigned_ && value == addr_) return;
    if (state_ != TSocketState::wsClosed) {
        RaiseException("Cannot change Addr if not closed");
        return;
    }
    addr_ = IcsTrim(value);
    if (addr_.empty()) {
        addrAssigned_ = false;
        return;
    }
    TIPv6Address a6;
    std::uint32_t scope;
    // A literal address decides the family itself, IPv6 only when the system offers it. Anything
    // else, such as the name localhost, falls back to the family chosen through SetSocketFamily,
    // so that the family of an earlier literal does not stick.
    if (WSocketIsIPv4(addr_))
        socketFamily_ = TSocketFamily::sfIPv4;
    else if (WSocketStrToIPv6(addr_, a6, scope) && IPv6ApiAvailable())
        socketFamily_ = TSocketFamily::sfIPv6;
    else
        socketFamily_ = savedSocketFamily_;
    addrResolved_ = false;
    addrAssigned_ = true;
}

void TCustomWSocket::SetPort(const std::string& value) {
    if (portAssigned_ && value == port_) return;
    if (state_ != TSocketState::wsClosed) {
        RaiseException("Cannot change Port if not closed");
        return;
    }
    port_ = IcsTrim(value);
    portAssigned_ = !port_.empty();
    // The number is looked up at the next Connect or Listen, because a service name is resolved
    // together with the protocol.
    portResolved_ = false;
}

void TCustomWSocket::SetProto(const std::string& value) {
    if (protoAssigned_ && value == proto_) return;
    if (state_ != TSocketState::wsClosed) {
        RaiseException("Cannot change Proto if not closed");
        return;
    }
    proto_ = IcsTrim(value);
    protoAssigned_ = !proto_.empty();
    protoResolved_ = false;
}

void TCustomWSocket::SetLocalPort(const std::string& value) {
    if (state_ != TSocketState::wsClosed) {
        RaiseException("Cannot change LocalPort if not closed");
        return;
    }
    localPort_ = value;
    localPortResolved_ = false;
}

void TCustomWSocket::SetLocalAddr(const std::string& value) {
    if (state_ != TSocketState::wsClosed) {
        RaiseException("Cannot change LocalAddr if not closed");
        return;
    }
    localAddr_ = IcsTrim(value);
    // An empty value becomes the wildcard text. Connect compares with exactly this text to decide
    // whether a local address was asked for.
    if (localAddr_.empty()) localAddr_ = "0.0.0.0";
}

void TCustomWSocket::SetLocalAddr6(const std::string& value) {
    if (state_ != TSocketState::wsClosed) {
        RaiseException("Cannot change LocalAddr6 if not closed");
        return;
    }
    localAddr6_ = IcsTrim(value);
    if (localAddr6_.empty()) localAddr6_ = "::";
}

void TCustomWSocket::SetMultiCastAddrStr(const std::string& value) {
    multiCastAddrStr_ = IcsTrim(value);
}

void TCustomWSocket::SetSocketFamily(TSocketFamily value) {
    // A look-up in progress blocks the change even while the state is wsClosed.
    if (state_ != TSocketState::wsClosed || dnsLookupHandle_ != nullptr) {
        RaiseException("Cannot change SocketFamily when not closed or in DNS lookup");
        return;
    }
    if (value == socketFamily_) return;
    // When IPv6 is not available, a request for another family settles on IPv4 without raising an
    // error.
    if (value != TSocketFamily::sfIPv4 && !IPv6ApiAvailable()) {
        socketFamily_ = savedSocketFamily_ = TSocketFamily::sfIPv4;
        return;
    }
    socketFamily_ = savedSocketFamily_ = value;
}

// The value is stored in the form the send call takes, 0 or MSG_OOB. Anything else is an internal
// error, which is answered as wsSendNormal once OnError has handled it.
TSocketSendFlags TCustomWSocket::SendFlags() {
    if (sendFlagsValue_ == 0) return TSocketSendFlags::wsSendNormal;
    if (sendFlagsValue_ == MSG_OOB) return TSocketSendFlags::wsSendUrgent;
    RaiseException("Invalid internal SendFlags");
    return TSocketSendFlags::wsSendNormal;
}

void TCustomWSocket::SetSendFlags(TSocketSendFlags value) {
    switch (value) {
    case TSocketSendFlags::wsSendNormal:
        sendFlagsValue_ = 0;
        break;
    case TSocketSendFlags::wsSendUrgent:
        sendFlagsValue_ = MSG_OOB;
        break;
    default:
        RaiseException("Invalid SendFlags");
    }
}

void TCustomWSocket::SetReqVerLow(std::uint8_t value) {
    // Asking for the version already set passes at any time; a different one is accepted only
    // before the socket library is loaded.
    if (value == WSocketReqVerLow()) return;
    if (WinsockLoaded()) {
        SocketError("SetReqVerLow: WinSock version can't be changed now");
        return;
    }
    WSocketSetReqVerLow(value);
}

void TCustomWSocket::SetReqVerHigh(std::uint8_t value) {
    if (value == WSocketReqVerHigh()) return;
    if (WinsockLoaded()) {
        SocketError("SetReqVerHigh: WinSock version can't be changed now");
        return;
    }
    WSocketSetReqVerHigh(value);
}

// counter_ stays null when the factory counterClass_ is empty, so users of the counter test it
// first.
void TCustomWSocket::CreateCounter() {
    counter_.reset();
    if (counterClass_) counter_ = counterClass_();
}

// ------------------------------------------------------------------ messages and errors

void TCustomWSocket::HandleMessage(TMessage& msg) {
    // The test against 0 keeps a message numbered 0 from matching an id that is itself still 0.
    if (msg.Msg == msgAsyncSelect_ && msg.Msg != 0)
        WMASyncSelect(msg);
    else if (msg.Msg == msgAsyncGetHostByName_ && msg.Msg != 0)
        WMAsyncGetHostByName(msg);
    else if (msg.Msg == msgAsyncGetHostByAddr_ && msg.Msg != 0)
        WMAsyncGetHostByAddr(msg);
    else if (msg.Msg == msgCloseDelayed_ && msg.Msg != 0)
        WMCloseDelayed(msg);
    else if (msg.Msg == msgTestException_ && msg.Msg != 0)
        throw ESocketException("Test exception in WSocket");
    else
        TIcsWndControl::HandleMessage(msg);
}

// WParam carries the socket, the low 16 bits of LParam the events and the high 16 bits the error.
// LParam 0x274D0010 thus means events 0x0010 with error 0x274D, which is 10061. One message may
// carry several events: the connect is handled before the data, and the data before the close, so
// that received bytes are offered before the session ends.
void TCustomWSocket::WMASyncSelect(TMessage& msg) {
    // A late notification of an earlier socket, or one queued before Pause.
    if (static_cast<SOCKET>(msg.WParam) != hSocket_ || paused_) return;
    const long events = static_cast<long>(msg.LParam & 0xFFFF);
    if (events & ws::FD_CONNECT) {
        Do_FD_CONNECT(msg);
        // The connected handler may have closed or replaced the socket, and the remaining events
        // belong to the old one.
        if (static_cast<SOCKET>(msg.WParam) != hSocket_) return;
    }
    if (events & ws::FD_READ) Do_FD_READ(msg);
    if (events & ws::FD_WRITE) Do_FD_WRITE(msg);
    if (events & ws::FD_ACCEPT) Do_FD_ACCEPT(msg);
    if (events & ws::FD_CLOSE) Do_FD_CLOSE(msg);
    if (events & ws::FD_ROUTING_INTERFACE_CHANGE) Do_FD_ROUTING_INTERFACE_CHANGE(msg);
    if (events & ws::FD_ADDRESS_LIST_CHANGE) Do_FD_ADDRESS_LIST_CHANGE(msg);
}

static std::uint16_t NotifyError(const TMessage& msg) {
    return static_cast<std::uint16_t>((msg.LParam >> 16) & 0xFFFF);
}

// Answers the message that CloseDelayed posted.
void TCustomWSocket::WMCloseDelayed(TMessage&) {
    Close();
}

// state_ is set before the event, so the handler sees the new state and may even change it again;
// Connect tests for that. Setting the same state fires nothing.
void TCustomWSocket::ChangeState(TSocketState newState) {
    TSocketState old = state_;
    state_ = newState;
    if (old != newState) TriggerChangeState(old, newState);
}

// With an OnError handler this returns normally and the text is not passed on; without one it
// throws. Code that follows a call must therefore expect to run, hence the return after so many of
// them.
void TCustomWSocket::RaiseException(const std::string& msg) {
    if (OnError)
        TriggerError();
    else
        throw ESocketException(msg);
}

// With code 0 the last error of the socket library is used. A caller that makes another socket
// call in between must save the code and pass it, as Listen does after a failed bind.
void TCustomWSocket::SocketError(const std::string& sockFunc, int code) {
    if (code == 0) code = WSocket_WSAGetLastError();
    const std::string line = WSocketErrorDesc(code) + " (#" + std::to_string(code) + " in " + sockFunc + ")";
    // These two codes mean that the connection is gone: the handle is closed and the session's end
    // is reported with the code before the state changes. Other errors leave the handle and the
    // state to the caller.
    if (code == ws::WSAECONNRESET || code == ws::WSAENOTCONN) {
        if (hSocket_ != INVALID_SOCKET) WSocket_closesocket(hSocket_);
        hSocket_ = INVALID_SOCKET;
        if (state_ != TSocketState::wsClosed) TriggerSessionClosed(static_cast<std::uint16_t>(code));
        ChangeState(TSocketState::wsClosed);
    }
    // Set before RaiseException, because the OnError handler receives only the sender and not the
    // code.
    lastError_ = code;
    RaiseException(line);
}

void TCustomWSocket::TriggerError() {
    if (OnError) OnError(this);
}

void TCustomWSocket::TriggerChangeState(TSocketState oldState, TSocketState newState) {
    if (OnChangeState) OnChangeState(this, oldState, newState);
}

void TCustomWSocket::TriggerSessionAvailable(std::uint16_t errCode) {
    if (OnSessionAvailable) OnSessionAvailable(this, errCode);
}

// The hook that the timeout and throttling layers override to set their timers before the event
// goes out. The counter is stamped only for a stream that connected without error, and before the
// handler runs, so that the handler finds the new connect time.
void TCustomWSocket::TriggerSessionConnectedSpecial(std::uint16_t errCode) {
    if (counter_ && protoType_ == SOCK_STREAM && errCode == 0) counter_->SetConnected();
    TriggerSessionConnected(errCode);
}

// The byte counts are cleared before the event, so that what the handler sends or reads counts for
// the new session.
void TCustomWSocket::TriggerSessionConnected(std::uint16_t errCode) {
    readCount_ = 0;
    writeCount_ = 0;
    if (OnSessionConnected) OnSessionConnected(this, errCode);
}

void TCustomWSocket::TriggerSessionClosed(std::uint16_t errCode) {
    if (OnSessionClosed) OnSessionClosed(this, errCode);
}

void TCustomWSocket::TriggerDnsLookupDone(std::uint16_t errCode) {
    if (OnDnsLookupDone) OnDnsLookupDone(this, errCode);
}

void TCustomWSocket::Do_FD_ROUTING_INTERFACE_CHANGE(TMessage& msg) {
    if (OnRoutingInterfaceChanged) OnRoutingInterfaceChanged(this, NotifyError(msg));
}

void TCustomWSocket::Do_FD_ADDRESS_LIST_CHANGE(TMessage& msg) {
    if (OnAddressListChanged) OnAddressListChanged(this, NotifyError(msg));
}

// Announces a waiting connection without taking it; it stays in the system's queue until Accept is
// called.
void TCustomWSocket::Do_FD_ACCEPT(TMessage& msg) {
    TriggerSessionAvailable(NotifyError(msg));
}

// ------------------------------------------------------------------ socket options

void TCustomWSocket::SetLingerOption() {
    // wsLingerNoSet leaves the system's setting untouched and therefore passes without a socket;
    // the other values need one.
    if (lingerOnOff_ == TSocketLingerOnOff::wsLingerNoSet) return;
    if (hSocket_ == INVALID_SOCKET) {
        RaiseException("Cannot set linger option at this time");
        return;
    }
    linger l{};
    l.l_onoff = static_cast<std::uint16_t>(lingerOnOff_);
    l.l_linger = static_cast<std::uint16_t>(lingerTimeout_);
    if (WSocket_setsockopt(hSocket_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
        SocketError("setsockopt(SO_LINGER)");
}

// wsKeepAliveOff sets nothing. wsKeepAliveOnSystem turns keep-alive on with the system's times,
// and the remaining case passes keepAliveTime_ and keepAliveInterval_ for this socket alone, in
// milliseconds as the Winsock structure defines them.
void TCustomWSocket::SetKeepAliveOption() {
    if (keepAliveOnOff_ == TSocketKeepAliveOnOff::wsKeepAliveOff) return;
    if (keepAliveOnOff_ == TSocketKeepAliveOnOff::wsKeepAliveOnSystem) {
        int on = 1;
        if (WSocket_setsockopt(hSocket_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
            SocketError("setsockopt(SO_KEEPALIVE)");
        return;
    }
    ws::tcp_keepalive ka{1, keepAliveTime_, keepAliveInterval_};
    std::uint32_t returned = 0;
    if (WSocket_WSAIoctl(hSocket_, ws::SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned) != 0)
        SocketError("WSocket_WSAIoctl(SIO_KEEPALIVE_VALS)");
}

bool TCustomWSocket::SetTcpNoDelayOption() {
    // -1 serves as a nonzero value that turns the option on. Connect calls this only with
    // wsoTcpNoDelay set, while Dup calls it in both cases and so also turns the option off on an
    // adopted socket.
    int v = componentOptions_.Contains(TWSocketOption::wsoTcpNoDelay) ? -1 : 0;
    if (WSocket_setsockopt(hSocket_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
        SocketError("setsockopt(IPPROTO_TCP, TCP_NODELAY)");
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ connect

void TCustomWSocket::Connect() {
    // The steps are: check the settings, resolve what is still unresolved, create the socket, set
    // its options, ask for notifications, connect. A stream socket leaves here in wsConnecting and
    // becomes connected in Do_FD_CONNECT, whereas a datagram socket is connected before this
    // returns.
    if (hSocket_ != INVALID_SOCKET && state_ != TSocketState::wsClosed) {
        RaiseException("Connect: Socket already in use");
        return;
    }
    if (!portAssigned_) {
        RaiseException("Connect: No Port Specified");
        return;
    }
    if (!addrAssigned_) {
        RaiseException("Connect: No IP Address Specified");
        return;
    }
    if (!protoAssigned_) {
        RaiseException("Connect: No Protocol Specified");
        return;
    }
    try {
        // Protocol, port, local port and address are each resolved once and remembered by a flag,
        // which the matching setter clears.
        if (!protoResolved_) {
            protocol_ = WSocketResolveProto(proto_);
            // The protocol picks the socket type: tcp gives a stream, udp datagrams, and anything
            // else, such as icmp, a raw socket.
            protoType_ = protocol_ == IPPROTO_TCP   ? SOCK_STREAM
                         : protocol_ == IPPROTO_UDP ? SOCK_DGRAM
                                                    : SOCK_RAW;
            protoResolved_ = true;
        }
        if (!portResolved_) {
            portNum_ = WSocketResolvePort(port_, proto_);
            // The port field lies at the same offset in the IPv4 and IPv6 address structures, so
            // writing it through in4 serves both.
            peerSockAddr_.in4.sin_port = WSocket_htons(static_cast<std::uint16_t>(portNum_));
            portResolved_ = true;
        }
        if (!localPortResolved_) {
            localPortNum_ = WSocketResolvePort(localPort_, proto_);
            localPortResolved_ = true;
        }
        if (!addrResolved_) {
            if (socketFamily_ == TSocketFamily::sfIPv4) {
                peerSockAddr_.in4.sin_family = AF_INET;
                peerSockAddr_.in4.sin_addr.s_addr = WSocketResolveHost(addr_);
            } else {
                WSocketResolveHost6(addr_, peerSockAddr_, socketFamily_, protocol_);
            }
            addrResolved_ = true;
            // The look-up decides the family of the address, and the socket below must be created
            // with the same one.
            addrFormat_ = peerSockAddr_.sa.sa_family;
        }
    } catch (const Exception& e) {
        // The resolvers report failure by exceptions; passing them to RaiseException keeps to the
        // OnError rule. What was resolved before the failure keeps its flag and is not looked up
        // again by a second Connect.
        RaiseException("connect: " + e.Message());
        return;
    }

    // Data still queued from an earlier session must not go out on the new connection.
    DeleteBufferedData();

    hSocket_ = WSocket_socket(addrFormat_, protoType_, protocol_);
    if (hSocket_ == INVALID_SOCKET) {
        SocketError("Connect (socket)");
        return;
    }
    if (CheckLogOptions(TLogOption::loWsockInfo))
        DebugLog(TLogOption::loWsockInfo, Identity() + " Socket handle created " + std::to_string(hSocket_));

    int optLen = sizeof socketSndBufSize_;
    if (WSocket_getsockopt(hSocket_, SOL_SOCKET, SO_SNDBUF, &socketSndBufSize_, &optLen) != 0) {
        SocketError("getsockopt(SO_SNDBUF)");
        return;
    }
    optLen = sizeof socketRcvBufSize_;
    if (WSocket_getsockopt(hSocket_, SOL_SOCKET, SO_RCVBUF, &socketRcvBufSize_, &optLen) != 0) {
        SocketError("getsockopt(SO_RCVBUF)");
        return;
    }

    ChangeState(TSocketState::wsOpened);
    // An OnChangeState handler may have closed the socket, and the steps below would then use a
    // handle that is gone. The last error is set by hand because SocketError reads it.
    if (state_ != TSocketState::wsOpened) {
        WSocket_WSASetLastError(ws::WSAEINVAL);
        SocketError("Connect (Invalid operation in OnChangeState)");
        return;
    }

    // A datagram socket is bound in either case; with local port 0 the system picks a free one.
    if (protoType_ == SOCK_DGRAM) {
        BindSocket();
        if (multiCast_) {
            // 1 is the system's default for multicast, so only another value needs setting.
            if (multiCastIpTTL_ != 1) {
                int ttl = multiCastIpTTL_;
                int r;
                if (addrFormat_ == AF_INET)
                    r = WSocket_setsockopt(hSocket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
                else if (addrFormat_ == AF_INET6)
                    r = WSocket_setsockopt(hSocket_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
                else {
                    SocketError("setsockopt(IP_MULTICAST_TTL) Invalid address format");
                    return;
                }
                if (r != 0) {
                    SocketError("setsockopt(IP_MULTICAST_TTL)");
                    return;
                }
            }
            if (addrFormat_ == AF_INET && localAddr_ != "0.0.0.0") {
                // Multicast then leaves through the interface that has this local address instead
                // of one the system chooses.
                in_addr ifAddr{};
                ifAddr.s_addr = WSocketResolveHost(localAddr_);
                if (WSocket_setsockopt(hSocket_, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr) != 0) {
                    SocketError("setsockopt(IP_MULTICAST_IF)");
                    return;
                }
            } else if (addrFormat_ == AF_INET6 && localAddr6_ != "::") {
                unsigned index = 0;
                if (WSocket_setsockopt(hSocket_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) !=
                    0) {
                    SocketError("setsockopt(IP_MULTICAST_IF)");
                    return;
                }
            }
        }
        // The IPv4 test looks for the all-ones address, which reads the same in either byte order.
        // The IPv6 test looks for a first byte of 0xFF, which marks multicast addresses. The
        // system refuses to send to the IPv4 broadcast address unless SO_BROADCAST is set.
        const bool broadcast = (addrFormat_ == AF_INET && peerSockAddr_.in4.sin_addr.s_addr == 0xFFFFFFFFu) ||
                               (addrFormat_ == AF_INET6 && peerSockAddr_.in6.sin6_addr.s6_addr[0] == 0xFF);
        if (broadcast) {
            int on = 1;
            if (WSocket_setsockopt(hSocket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
                SocketError("setsockopt(SO_BROADCAST)");
                return;
            }
        }
        // There is no connection to complete or for the peer to close, so those two events are
        // left out.
        selectEvent_ = ws::FD_READ | ws::FD_WRITE;
    } else {
        int all = -1;
        if (WSocket_setsockopt(hSocket_, SOL_SOCKET, SO_REUSEADDR, &all, sizeof all) != 0) {
            SocketError("setsockopt(SO_REUSEADDR)");
            return;
        }
        if (componentOptions_.Contains(TWSocketOption::wsoTcpNoDelay) && !SetTcpNoDelayOption()) return;
        SetLingerOption();
        SetKeepAliveOption();
        // A stream socket is bound only when a local port or address was asked for; otherwise the
        // system picks both during the connect.
        if (localPortNum_ != 0 || (addrFormat_ == AF_INET && localAddr_ != "0.0.0.0") ||
            (addrFormat_ == AF_INET6 && localAddr6_ != "::"))
            BindSocket();
        selectEvent_ = ws::FD_READ | ws::FD_WRITE | ws::FD_CONNECT | ws::FD_CLOSE;
    }
    // Asked for before the connect, because this makes the socket non-blocking and the completion
    // is reported as one of these events.
    if (!ArmNotifications("WSAAsyncSelect", "Connect")) return;

    if (protoType_ == SOCK_DGRAM) {
        // No FD_CONNECT is asked for here, so the connected state and the event are produced
        // directly.
        ChangeState(TSocketState::wsConnected);
        TriggerSessionConnectedSpecial(0);
        return;
    }
    if (CheckLogOptions(TLogOption::loWsockInfo)) {
        std::string where = addrFormat_ == AF_INET6 ? WSocketIPv6ToStr(peerSockAddr_.in6.sin6_addr)
                                                    : WSocketIPv4ToStr(peerSockAddr_.in4.sin_addr.s_addr);
        DebugLog(TLogOption::loWsockInfo, "TWSocket will connect to " + where + ":" +
                                              std::to_string(WSocket_ntohs(peerSockAddr_.in4.sin_port)));
    }
    const int len = addrFormat_ == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                            : static_cast<int>(sizeof(sockaddr_in));
    // Even when the connect succeeds on the spot the state becomes wsConnecting only:
    // Do_FD_CONNECT finishes the job, so a stream reports its connection from the same place in
    // both cases.
    if (WSocket_connect(hSocket_, &peerSockAddr_.sa, len) == 0) {
        ChangeState(TSocketState::wsConnecting);
        return;
    }
    const int err = WSocket_WSAGetLastError();
    // The normal answer of a non-blocking connect: the attempt goes on, and FD_CONNECT tells how
    // it ended.
    if (err == ws::WSAEWOULDBLOCK) {
        ChangeState(TSocketState::wsConnecting);
        return;
    }
    lastError_ = err;
    SocketError("Connect", err);
}

// Binds hSocket_ to the local address that fits addrFormat_ and then reads the port back, so that
// the local port tells the real one: asked for 0 and given 50123, localPortNum_ becomes 50123 and
// localPort_ the same number as text.
void TCustomWSocket::BindSocket() {
    const std::string& local = addrFormat_ == AF_INET6 ? localAddr6_ : localAddr_;
    TSockAddrIn6 la{};
    int len;
    try {
        if (socketFamily_ == TSocketFamily::sfIPv4) {
            la.in4.sin_family = AF_INET;
            la.in4.sin_port = WSocket_htons(localPortNum_);
            la.in4.sin_addr.s_addr = WSocketResolveHost(local);
            len = sizeof(sockaddr_in);
        } else {
            // The family setting may differ from what the look-up of the peer found, so the local
            // address is resolved for the family the socket really has.
            const bool six = addrFormat_ == AF_INET6;
            WSocketResolveHost6(local, la, six ? TSocketFamily::sfIPv6 : TSocketFamily::sfIPv4, protocol_);
            la.in4.sin_port = WSocket_htons(localPortNum_);
            len = la.sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        }
    } catch (const Exception& e) {
        RaiseException("Bind socket failed - " + e.Message());
        return;
    }
    if (WSocket_bind(hSocket_, &la.sa, len) != 0) {
        RaiseException("Bind socket failed - " + WSocketErrorDescCode(WSocket_WSAGetLastError()));
        return;
    }
    TSockAddrIn6 bound{};
    int blen = sizeof bound;
    if (WSocket_getsockname(hSocket_, &bound.sa, &blen) != 0) {
        RaiseException("Winsock get socket name failed - " + WSocketErrorDescCode(WSocket_WSAGetLastError()));
        return;
    }
    localPortNum_ = WSocket_ntohs(bound.in4.sin_port);
    localPort_ = std::to_string(localPortNum_);
}

void TCustomWSocket::Do_FD_CONNECT(TMessage& msg) {
    // A repeated notification for a connected socket is ignored.
    if (state_ == TSocketState::wsConnected) return;
    const std::uint16_t err = NotifyError(msg);
    // The state becomes wsConnected even when the attempt failed: OnSessionConnected then brings
    // the error code, and the socket is closed afterwards unless the handler has done so. Handlers
    // must therefore look at the code before they use the connection.
    ChangeState(TSocketState::wsConnected);
    TriggerSessionConnectedSpecial(err);
    if (err != 0 && state_ != TSocketState::wsClosed) Close();
}

// ------------------------------------------------------------------ closing

void TCustomWSocket::InternalClose(bool bShut, std::uint16_t error) {
    // Close comes here with bShut true, Abort with false. Without a handle there is nothing to
    // close, and a leftover state is reset without OnSessionClosed.
    if (hSocket_ == INVALID_SOCKET) {
        if (state_ != TSocketState::wsClosed) {
            ChangeState(TSocketState::wsClosed);
            AssignDefaultValue();
        }
        return;
    }
    if (state_ == TSocketState::wsClosed) return;
    // Shutting down the sending side tells the peer that no more data comes, before the handle is
    // released.
    if (bShut) Shutdown(ws::SD_SEND);
    for (;;) {
        // Each round cancels the notifications first, so that the close does not bring more
        // messages for this handle.
        WSocket_WSAAsyncSelect(hSocket_, handle_, msgAsyncSelect_, 0);
        if (WSocket_closesocket(hSocket_) == 0) break;
        lastError_ = WSocket_WSAGetLastError();
        if (lastError_ == ws::WSAEWOULDBLOCK) {
            // Lingering with data still to go: keep the window's messages flowing.
            WSocket_WSAAsyncSelect(hSocket_, WindowHandle(), msgAsyncSelect_,
                                   static_cast<long>(selectEvent_));
            // The notifications are on again during this wait, so handlers can run in the middle
            // of a close. The loop then cancels them and tries once more.
            PumpMessages();
            MsgWaitForInput(10);
            continue;
        }
        // The handle is given up although closing it failed, so that it is not used or closed a
        // second time.
        hSocket_ = INVALID_SOCKET;
        // This one code is treated as a completed close: the state change and the event follow as
        // usual.
        if (lastError_ != ws::WSANOTINITIALISED) {
            SocketError("Disconnect (closesocket)", lastError_);
            return;
        }
        break;
    }
    hSocket_ = INVALID_SOCKET;
    ChangeState(TSocketState::wsClosed);
    // closeInvoked_ is already set when Do_FD_CLOSE has fired the event, which is then not
    // repeated. A handler called from here finds the state wsClosed and no handle.
    if (!destroying_ && !closeInvoked_) {
        closeInvoked_ = true;
        TriggerSessionClosed(error);
    }
    try {
        // Comes after the event, so that the handler can still read the settings of the session.
        // It also clears closeInvoked_ for the next one.
        AssignDefaultValue();
    } catch (...) {
        LogDroppedException("Close: resetting the socket's values");
    }
}

void TCustomWSocket::Close() {
    InternalClose(true, 0);
}

void TCustomWSocket::Abort() {
    InternalAbort(0);
}

// Drops the data still queued and closes without a shutdown; errCode is what OnSessionClosed
// receives. A running look-up is cancelled too, even if no socket is open yet. The linger setting
// is changed only on a connected TCP socket, since SetLingerOption needs a handle.
void TCustomWSocket::InternalAbort(std::uint16_t errCode) {
    CancelDnsLookupInternal(true);
    DeleteBufferedData();
    if (state_ == TSocketState::wsConnected && protocol_ == IPPROTO_TCP) {
        lingerOnOff_ = TSocketLingerOnOff::wsLingerOff;
        SetLingerOption();
    }
    InternalClose(false, errCode);
}

// Lets an event handler ask for the close without the socket going away under it: the work is done
// when the posted message is handled.
void TCustomWSocket::CloseDelayed() {
    PostMessageA(WindowHandle(), msgCloseDelayed_, 0, 0);
}

void TCustomWSocket::Shutdown(int how) {
    if (CheckLogOptions(TLogOption::loWsockInfo))
        DebugLog(TLogOption::loWsockInfo, Identity() + " TCustomWSocket.Shutdown " + std::to_string(how) +
                                              " " + std::to_string(hSocket_));
    if (hSocket_ != INVALID_SOCKET) WSocket_shutdown(hSocket_, how);
}

void TCustomWSocket::Do_FD_CLOSE(TMessage& msg) {
    // While connecting, the outcome is reported through FD_CONNECT instead.
    if (state_ == TSocketState::wsConnecting || hSocket_ == INVALID_SOCKET) return;
    // Bytes may still wait in the system when the close is reported. This pass is made without
    // wsoNoReceiveLoop, so that the receive loop can take what is left before the session's end is
    // announced. A listening socket has no data to read.
    if (state_ != TSocketState::wsListening)
        ASyncReceive(0, componentOptions_ - TWSocketOption::wsoNoReceiveLoop);
    if (!closeInvoked_) {
        // Set before the event, so that a Close made by the handler, or the one below, does not
        // fire it again. The event is fired here because the notification carries the error code,
        // while Close would pass 0.
        closeInvoked_ = true;
        TriggerSessionClosed(NotifyError(msg));
    }
    if (state_ != TSocketState::wsClosed) Close();
}

// ------------------------------------------------------------------ server side and adoption

void TCustomWSocket::Listen() {
    // Resolves the settings, creates and binds the socket and then goes by its type: a stream
    // waits for connections, whereas datagram and raw sockets have none to wait for and are
    // reported connected at once. Addr and Port name the local end here, not the peer as in
    // Connect.
    if (!portAssigned_) {
        // No socket call has failed at this point, so the code that SocketError reads is set by
        // hand.
        WSocket_WSASetLastError(ws::WSAEINVAL);
        SocketError("listen: port not assigned");
        return;
    }
    if (!protoAssigned_) {
        WSocket_WSASetLastError(ws::WSAEINVAL);
        SocketError("listen: protocol not assigned");
        return;
    }
    if (!addrAssigned_) {
        WSocket_WSASetLastError(ws::WSAEINVAL);
        SocketError("listen: address not assigned");
        return;
    }
    try {
        if (!protoResolved_) {
            // The prefix asks for a raw socket with the named protocol: raw_tcp resolves tcp but
            // gives SOCK_RAW, where plain tcp would give a stream. At most 10 characters after the
            // prefix are used.
            if (IcsLowerCase(proto_.substr(0, 4)) == "raw_") {
                protocol_ = WSocketResolveProto(proto_.substr(4, 10));
                protoType_ = SOCK_RAW;
            } else {
                protocol_ = WSocketResolveProto(proto_);
                protoType_ = protocol_ == IPPROTO_TCP   ? SOCK_STREAM
                             : protocol_ == IPPROTO_UDP ? SOCK_DGRAM
                                                        : SOCK_RAW;
            }
            protoResolved_ = true;
        }
        if (!portResolved_) {
            portNum_ = WSocketResolvePort(port_, proto_);
            portResolved_ = true;
        }
        if (!addrResolved_) {
            std::memset(&peerSockAddr_, 0, sizeof peerSockAddr_);
            if (socketFamily_ == TSocketFamily::sfIPv4) {
                peerSockAddr_.in4.sin_family = AF_INET;
                peerSockAddr_.in4.sin_addr.s_addr = WSocketResolveHost(addr_);
            } else {
                WSocketResolveHost6(addr_, peerSockAddr_, socketFamily_, protocol_);
            }
            addrResolved_ = true;
            addrFormat_ = peerSockAddr_.sa.sa_family;
        }
        // The port goes in after the address step, which clears the whole structure when it runs.
        peerSockAddr_.in4.sin_port = WSocket_htons(static_cast<std::uint16_t>(portNum_));
    } catch (const Exception& e) {
        RaiseException("listen: " + e.Message());
        return;
    }
    hSocket_ = WSocket_socket(addrFormat_, protoType_, protocol_);
    if (hSocket_ == INVALID_SOCKET) {
        SocketError("socket");
        return;
    }
    // Sharing the port lets several datagram sockets on one machine receive the same multicast
    // group.
    if (protoType_ == SOCK_DGRAM && reuseAddr_) {
        int on = -1;
        if (WSocket_setsockopt(hSocket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            SocketError("setsockopt(SO_REUSEADDR)");
            Close();
            return;
        }
    }
    const int len = addrFormat_ == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                            : static_cast<int>(sizeof(sockaddr_in));
    if (WSocket_bind(hSocket_, &peerSockAddr_.sa, len) != 0) {
        // Saved before closesocket, which may change the last error.
        const int err = WSocket_WSAGetLastError();
        WSocket_closesocket(hSocket_);
        hSocket_ = INVALID_SOCKET;
        SocketError("Bind", err);
        return;
    }
    ChangeState(TSocketState::wsBound);
    if (protoType_ == SOCK_STREAM) {
        if (WSocket_listen(hSocket_, listenBacklog_) != 0) {
            SocketError("Listen");
            return;
        }
        ChangeState(TSocketState::wsListening);
    } else if (protoType_ == SOCK_DGRAM) {
        if (multiCast_ && !multiCastAddrStr_.empty()) {
            if (addrFormat_ == AF_INET) {
                ip_mreq mreq{};
                mreq.imr_multiaddr.s_addr = WSocket_inet_addr(multiCastAddrStr_.c_str());
                // The group is joined on the interface that Addr names; the wildcard address
                // leaves the choice to the system.
                mreq.imr_interface.s_addr = peerSockAddr_.in4.sin_addr.s_addr;
                if (WSocket_setsockopt(hSocket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
                    SocketError("setsockopt(IP_ADD_MEMBERSHIP)");
                    return;
                }
            } else if (addrFormat_ == AF_INET6) {
                ipv6_mreq mreq{};
                TIPv6Address group;
                std::uint32_t scope;
                if (!WSocketStrToIPv6(multiCastAddrStr_, group, scope)) {
                    SocketError("setsockopt(IPV6_ADD_MEMBERSHIP) Invalid multicast address");
                    return;
                }
                std::memcpy(mreq.ipv6mr_multiaddr.s6_addr, group.data(), 16);
                // The scope written with the group address serves as the interface index; 0 lets
                // the system choose.
                mreq.ipv6mr_interface = scope;
                if (WSocket_setsockopt(hSocket_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq) !=
                    0) {
                    SocketError("setsockopt(IPV6_ADD_MEMBERSHIP)");
                    return;
                }
            } else {
                SocketError("setsockopt(IP_ADD_MEMBERSHIP) Invalid address format");
                return;
            }
        }
        // OnChangeState handlers see both steps. The socket does not stay in wsListening, because
        // it can receive and send at once and Accept does not apply to it.
        ChangeState(TSocketState::wsListening);
        ChangeState(TSocketState::wsConnected);
        TriggerSessionConnectedSpecial(0);
    } else if (protoType_ == SOCK_RAW) {
        // SIO_RCVALL asks for all packets that pass the interface rather than those meant for this
        // socket; Windows grants it to privileged processes only. A refusal closes the socket
        // again.
        if (componentOptions_.Contains(TWSocketOption::wsoSIO_RCVALL)) {
            std::uint32_t on = 1, returned = 0;
            if (WSocket_WSAIoctl(hSocket_, ws::SIO_RCVALL, &on, sizeof on, nullptr, 0, &returned) != 0) {
                SocketError("WSAIoctl(SIO_RCVALL)");
                Close();
                return;
            }
        }
        ChangeState(TSocketState::wsListening);
        ChangeState(TSocketState::wsConnected);
        TriggerSessionConnectedSpecial(0);
    } else {
        SocketError("Listen: unexpected protocol.");
        return;
    }
    int optLen = sizeof socketSndBufSize_;
    // A failure here leaves the earlier sizes in place and does not stop Listen, unlike in
    // Connect.
    WSocket_getsockopt(hSocket_, SOL_SOCKET, SO_SNDBUF, &socketSndBufSize_, &optLen);
    optLen = sizeof socketRcvBufSize_;
    WSocket_getsockopt(hSocket_, SOL_SOCKET, SO_RCVBUF, &socketRcvBufSize_, &optLen);
    // A listening stream is told of connections, the other types of data.
    selectEvent_ = protoType_ == SOCK_STREAM ? (ws::FD_ACCEPT | ws::FD_CLOSE) : (ws::FD_READ | ws::FD_WRITE);
    if (!ArmNotifications("WSAASyncSelect", "Listen")) return;
}

// Adds the optional change notifications to SelectEvent and asks for the socket's
// notifications; false after SocketError. The failure texts name the caller.
bool TCustomWSocket::ArmNotifications(const char* selectName, const char* caller) {
    if (componentOptions_.Contains(TWSocketOption::wsoNotifyAddressListChange))
        selectEvent_ |= ws::FD_ADDRESS_LIST_CHANGE;
    if (componentOptions_.Contains(TWSocketOption::wsoNotifyRoutingInterfaceChange))
        selectEvent_ |= ws::FD_ROUTING_INTERFACE_CHANGE;
    // The new mask replaces the socket's earlier one as a whole, so selectEvent_ must hold all
    // wanted events by now.
    if (WSocket_WSAAsyncSelect(hSocket_, WindowHandle(), msgAsyncSelect_, static_cast<long>(selectEvent_)) != 0) {
        SocketError(selectName);
        return false;
    }
    // The mask alone is not enough: this request makes the system watch for the change, and the
    // mask lets the news reach the window.
    if (componentOptions_.Contains(TWSocketOption::wsoNotifyAddressListChange) &&
        !SetAddressListChangeNotification()) {
        SocketError(std::string(caller) + ": SetAddressListChangeNotification");
        return false;
    }
    if (componentOptions_.Contains(TWSocketOption::wsoNotifyRoutingInterfaceChange) &&
        !SetRoutingInterfaceChangeNotification()) {
        SocketError(std::string(caller) + ": SetRoutingInterfaceChangeNotification");
        return false;
    }
    return true;
}

SOCKET TCustomWSocket::Accept() {
    // Takes one waiting connection, while hSocket_ goes on listening. The new handle is kept in
    // acceptedHandle_ and returned; the next Accept overwrites the field, so the caller must pass
    // the handle on, for example to the Dup of another component.
    if (state_ != TSocketState::wsListening) {
        WSocket_WSASetLastError(ws::WSAEINVAL);
        SocketError("not a listening socket");
        return INVALID_SOCKET;
    }
    TSockAddrIn6 from{};
    int len = sizeof from;
    acceptedHandle_ = WSocket_accept(hSocket_, &from.sa, &len);
    if (acceptedHandle_ == INVALID_SOCKET) {
        SocketError("Accept");
        return INVALID_SOCKET;
    }
    if (CheckLogOptions(TLogOption::loWsockInfo))
        DebugLog(TLogOption::loWsockInfo, Identity() + " Socket accepted " + std::to_string(acceptedHandle_));
    return acceptedHandle_;
}

void TCustomWSocket::Dup(SOCKET newHSocket) {
    // Adopts a handle that is already connected, such as one from Accept, and closes it later like
    // a socket of its own. The options and notifications that Connect would have set are applied
    // here, without FD_CONNECT since there is nothing left to complete.
    if (newHSocket == 0 || newHSocket == INVALID_SOCKET) {
        WSocket_WSASetLastError(ws::WSAEINVAL);
        SocketError("Dup");
        return;
    }
    // An earlier socket is closed directly: its end shows as a state change, without
    // OnSessionClosed.
    if (state_ != TSocketState::wsClosed) {
        if (hSocket_ != INVALID_SOCKET && WSocket_closesocket(hSocket_) != 0) {
            SocketError("Dup (closesocket)");
            return;
        }
        hSocket_ = INVALID_SOCKET;
        ChangeState(TSocketState::wsClosed);
    }
    hSocket_ = newHSocket;
    int optLen = sizeof socketSndBufSize_;
    if (WSocket_getsockopt(hSocket_, SOL_SOCKET, SO_SNDBUF, &socketSndBufSize_, &optLen) != 0) {
        SocketError("getsockopt(SO_SNDBUF)");
        return;
    }
    optLen = sizeof socketRcvBufSize_;
    if (WSocket_getsockopt(hSocket_, SOL_SOCKET, SO_RCVBUF, &socketRcvBufSize_, &optLen) != 0) {
        SocketError("getsockopt(SO_RCVBUF)");
        return;
    }
    SetTcpNoDelayOption();
    SetLingerOption();
    SetKeepAliveOption();
    selectEvent_ = ws::FD_READ | ws::FD_WRITE | ws::FD_CLOSE;
    if (WSocket_WSAAsyncSelect(hSocket_, WindowHandle(), msgAsyncSelect_, static_cast<long>(selectEvent_)) !=
        0) {
        SocketError("WSAAsyncSelect");
        return;
    }
    DupConnected();
}

// Ends the adoption. The counter and the byte counts start afresh before the state becomes
// wsConnected, so an OnChangeState handler finds the new values. The timeout and throttling layers
// extend this step to set their timers.
void TCustomWSocket::DupConnected() {
    if (counter_) counter_->SetConnected();
    readCount_ = 0;
    writeCount_ = 0;
    ChangeState(TSocketState::wsConnected);
}

bool TCustomWSocket::SetAddressListChangeNotification() {
    // Without a socket this answers true, whereas SetRoutingInterfaceChangeNotification answers
    // false.
    if (hSocket_ == INVALID_SOCKET) return true;
    selectEvent_ |= ws::FD_ADDRESS_LIST_CHANGE;
    WSocket_WSAAsyncSelect(hSocket_, WindowHandle(), msgAsyncSelect_, static_cast<long>(selectEvent_));
    std::uint32_t returned = 0;
    if (WSocket_WSAIoctl(hSocket_, ws::SIO_ADDRESS_LIST_CHANGE, nullptr, 0, nullptr, 0, &returned) == 0)
        return true;
    // On a non-blocking socket WSAEWOULDBLOCK means that the request is pending, so it counts as
    // success; the change itself is reported later as an event.
    return WSocket_WSAGetLastError() == ws::WSAEWOULDBLOCK;
}

bool TCustomWSocket::SetRoutingInterfaceChangeNotification() {
    if (hSocket_ == INVALID_SOCKET) return false;
    selectEvent_ |= ws::FD_ROUTING_INTERFACE_CHANGE;
    WSocket_WSAAsyncSelect(hSocket_, WindowHandle(), msgAsyncSelect_, static_cast<long>(selectEvent_));
    std::uint32_t returned = 0;
    // The peer address tells the system for which destination the route is to be watched, so it
    // must have been resolved before.
    if (WSocket_WSAIoctl(hSocket_, ws::SIO_ROUTING_INTERFACE_CHANGE, &peerSockAddr_, sizeof peerSockAddr_,
                         nullptr, 0, &returned) == 0)
        return true;
    return WSocket_WSAGetLastError() == ws::WSAEWOULDBLOCK;
}

// ------------------------------------------------------------------ addresses

std::string TCustomWSocket::GetPeerAddr() {
    // A socket that is not connected gives the text error instead of an exception, and callers
    // must test for it. A failing getpeername also goes through SocketError, which throws when
    // there is no OnError handler.
    if (state_ != TSocketState::wsConnected) return "error";
    TSockAddrIn6 a{};
    int len = sizeof a;
    if (WSocket_getpeername(hSocket_, &a.sa, &len) != 0) {
        SocketError("GetPeerName");
        return "error";
    }
    return a.sa.sa_family == AF_INET6 ? WSocketSockAddrToStr(a.in6) : WSocketIPv4ToStr(a.in4.sin_addr.s_addr);
}

std::string TCustomWSocket::GetPeerPort() {
    if (state_ != TSocketState::wsConnected) return "error";
    TSockAddrIn6 a{};
    int len = sizeof a;
    if (WSocket_getpeername(hSocket_, &a.sa, &len) != 0) {
        SocketError("GetPeerPort");
        return "error";
    }
    return std::to_string(WSocket_ntohs(a.in4.sin_port));
}

// nameLen is taken by value, so the caller does not learn the actual length, whereas GetSockName
// updates its variable through the reference. A socket that is not connected gives -1.
int TCustomWSocket::GetPeerName(sockaddr* name, int nameLen) {
    if (state_ != TSocketState::wsConnected) return -1;
    return WSocket_getpeername(hSocket_, name, &nameLen);
}

int TCustomWSocket::GetSockName(sockaddr* name, int& nameLen) {
    return WSocket_getsockname(hSocket_, name, &nameLen);
}

// Asks the system instead of reading port_, so after listening on port 0 it tells the port that
// was really assigned. A failing call gives the text error without going through SocketError.
std::string TCustomWSocket::GetXPort() {
    if (state_ != TSocketState::wsBound && state_ != TSocketState::wsConnected &&
        state_ != TSocketState::wsListening)
        return "error";
    TSockAddrIn6 a{};
    int len = sizeof a;
    if (WSocket_getsockname(hSocket_, &a.sa, &len) != 0) return "error";
    return std::to_string(WSocket_ntohs(a.in4.sin_port));
}

// A socket bound to the wildcard address answers with that wildcard until a connection fixes the
// local address.
std::string TCustomWSocket::GetXAddr() {
    if (state_ != TSocketState::wsBound && state_ != TSocketState::wsConnected &&
        state_ != TSocketState::wsListening)
        return "error";
    TSockAddrIn6 a{};
    int len = sizeof a;
    if (WSocket_getsockname(hSocket_, &a.sa, &len) != 0) return "error";
    return a.sa.sa_family == AF_INET6 ? WSocketSockAddrToStr(a.in6) : WSocketIPv4ToStr(a.in4.sin_addr.s_addr);
}

} // namespace lp
