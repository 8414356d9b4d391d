// The event-driven, non-blocking socket: the core of the socket chain. One instance owns at
// most one system socket; the system's readiness arrives as messages on the component's
// hidden window and becomes its events. The layers above (docs/LAYERS.md) override the
// virtual hooks below; each hook says when it runs and whether an override must call on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/IcsLogger.h"
#include "dispatch/IcsWndControl.h"
#include "socket/IcsWSockBuf.h"
#include "socket/IcsWSocketTypes.h"
#include "socket/IcsWinsock.h"

namespace lp {

enum class TSocketState : std::uint8_t {
    wsInvalidState = 0,
    wsOpened = 1,
    wsBound = 2,
    wsConnecting = 3,
    wsSocksConnected = 4,
    wsConnected = 5,
    wsAccepting = 6,
    wsListening = 7,
    wsClosed = 8,
};

enum class TWSocketOption : std::uint8_t {
    wsoNoReceiveLoop = 0,
    wsoTcpNoDelay = 1,
    wsoSIO_RCVALL = 2,
    wsoNoHttp10Tunnel = 3,
    wsoNotifyAddressListChange = 4,
    wsoNotifyRoutingInterfaceChange = 5,
};
using TWSocketOptions = TIcsSet<TWSocketOption>;

enum class TSocketLingerOnOff : std::uint8_t { wsLingerOff = 0, wsLingerOn = 1, wsLingerNoSet = 2 };
enum class TSocketKeepAliveOnOff : std::uint8_t {
    wsKeepAliveOff = 0,
    wsKeepAliveOnCustom = 1,
    wsKeepAliveOnSystem = 2
};
enum class TSocketSendFlags : std::uint8_t { wsSendNormal = 0, wsSendUrgent = 1 };

// (Sender, ErrCode): ErrCode 0 is success, else a Winsock error code.
using TWSocketErrEvent = std::function<void(TObject* sender, std::uint16_t errCode)>;
using TSessionConnected = TWSocketErrEvent;
using TSessionClosed = TWSocketErrEvent;
using TSessionAvailable = TWSocketErrEvent;
using TDataAvailable = TWSocketErrEvent;
using TDataSent = TWSocketErrEvent;
using TDnsLookupDone = TWSocketErrEvent;
using TSendData = std::function<void(TObject* sender, int bytesSent)>;
using TChangeState = std::function<void(TObject* sender, TSocketState oldState, TSocketState newState)>;

// Activity ticks of a connection.
class TWSocketCounter {
public:
    virtual ~TWSocketCounter() = default;
    // Resets the ticks at the start of a connection.
    virtual void SetConnected();
    // The latest of the connect, receive and send ticks.
    std::uint32_t LastAliveTick() const;

    double ConnectDT = 0; // date and time of the connection (days since 1899-12-30)
    std::uint32_t ConnectTick = 0;
    std::uint32_t LastRecvTick = 0;
    std::uint32_t LastSendTick = 0;
};
// What CreateCounter instantiates.
using TWSocketCounterClass = std::function<std::unique_ptr<TWSocketCounter>()>;

struct TIcsAsyncDnsLookupRequest;
class TIcsAsyncDnsLookup;

class TCustomWSocket : public TIcsWndControl {
public:
    explicit TCustomWSocket(TComponent* owner = nullptr);
    ~TCustomWSocket() override;

    // ---------------------------------------------------------------- properties
    const std::string& Addr() const { return addr_; }
    void SetAddr(const std::string& value);
    const std::string& Port() const { return port_; }
    virtual void SetPort(const std::string& value);
    const std::string& Proto() const { return proto_; }
    virtual void SetProto(const std::string& value);
    const std::string& LocalAddr() const { return localAddr_; }
    void SetLocalAddr(const std::string& value);
    const std::string& LocalAddr6() const { return localAddr6_; }
    void SetLocalAddr6(const std::string& value);
    const std::string& LocalPort() const { return localPort_; }
    void SetLocalPort(const std::string& value);
    TSocketFamily SocketFamily() const { return socketFamily_; }
    void SetSocketFamily(TSocketFamily value);
    TWSocketOptions ComponentOptions() const { return componentOptions_; }
    void SetComponentOptions(TWSocketOptions value) { componentOptions_ = value; }
    TSocketLingerOnOff LingerOnOff() const { return lingerOnOff_; }
    void SetLingerOnOff(TSocketLingerOnOff value) { lingerOnOff_ = value; }
    int LingerTimeout() const { return lingerTimeout_; }
    void SetLingerTimeout(int value) { lingerTimeout_ = value; }
    TSocketKeepAliveOnOff KeepAliveOnOff() const { return keepAliveOnOff_; }
    void SetKeepAliveOnOff(TSocketKeepAliveOnOff value) { keepAliveOnOff_ = value; }
    std::uint32_t KeepAliveTime() const { return keepAliveTime_; }
    void SetKeepAliveTime(std::uint32_t value) { keepAliveTime_ = value; }
    std::uint32_t KeepAliveInterval() const { return keepAliveInterval_; }
    void SetKeepAliveInterval(std::uint32_t value) { keepAliveInterval_ = value; }
    int ListenBacklog() const { return listenBacklog_; }
    void SetListenBacklog(int value) { listenBacklog_ = value; }
    bool ReuseAddr() const { return reuseAddr_; }
    void SetReuseAddr(bool value) { reuseAddr_ = value; }
    bool MultiCast() const { return multiCast_; }
    void SetMultiCast(bool value) { multiCast_ = value; }
    const std::string& MultiCastAddrStr() const { return multiCastAddrStr_; }
    void SetMultiCastAddrStr(const std::string& value);
    int MultiCastIpTTL() const { return multiCastIpTTL_; }
    void SetMultiCastIpTTL(int value) { multiCastIpTTL_ = value; }
    TSocketSendFlags SendFlags();
    void SetSendFlags(TSocketSendFlags value);
    int LastError() const { return lastError_; }
    void SetLastError(int value) { lastError_ = value; }
    std::uint8_t ReqVerLow() const { return WSocketReqVerLow(); }
    void SetReqVerLow(std::uint8_t value);
    std::uint8_t ReqVerHigh() const { return WSocketReqVerHigh(); }
    void SetReqVerHigh(std::uint8_t value);
    TIcsLogger* IcsLogger() const { return logClient_.IcsLogger(); }
    virtual void SetIcsLogger(TIcsLogger* value);

    // Read-only state.
    TSocketState State() const { return state_; }
    SOCKET HSocket() const { return hSocket_; }
    std::int32_t BufferedByteCount() const { return bufferedByteCount_; }
    // Bytes accepted for sending and not yet handed to the system, whichever layer holds them
    // (the TLS layer adds its plaintext not yet encrypted): what a writer bounds its lead by.
    virtual std::int64_t QueuedByteCount() const { return bufferedByteCount_; }
    std::uint64_t ReadCount() const { return readCount_; }
    std::uint64_t WriteCount() const { return writeCount_; }
    bool AllSent() const { return allSent_; }
    bool Paused() const { return paused_; }
    bool RcvdFlag() const { return rcvdFlag_; }
    const std::string& DnsResult() const { return dnsResult_; }
    const std::vector<std::string>& DnsResultList() const { return dnsResultList_; }
    TWSocketCounter* Counter() const { return counter_.get(); }
    void SetCounterClass(TWSocketCounterClass value) { counterClass_ = std::move(value); }
    int PortNum() const { return portNum_; }
    std::uint16_t LocalPortNum() const { return localPortNum_; }
    int SocketSndBufSize() const { return socketSndBufSize_; }
    int SocketRcvBufSize() const { return socketRcvBufSize_; }
    int AddrFormat() const { return addrFormat_; }
    const TSockAddrIn6& PeerSockAddr() const { return peerSockAddr_; }
    std::uint32_t SelectEvent() const { return selectEvent_; }
    SOCKET AcceptedHandle() const { return acceptedHandle_; }
    UINT MsgAsyncSelect() const { return msgAsyncSelect_; }
    // The look-up worker pool this socket shares with the sockets of its thread.
    TIcsAsyncDnsLookup* AsyncDnsLookup() const { return asyncDnsLookup_; }

    // ---------------------------------------------------------------- events
    TSessionConnected OnSessionConnected;
    TSessionClosed OnSessionClosed;
    TSessionAvailable OnSessionAvailable;
    TDataAvailable OnDataAvailable;
    TDataSent OnDataSent;
    TSendData OnSendData;
    TChangeState OnChangeState;
    TDnsLookupDone OnDnsLookupDone;
    TNotifyEvent OnError;
    TWSocketErrEvent OnRoutingInterfaceChanged;
    TWSocketErrEvent OnAddressListChanged;

    // ---------------------------------------------------------------- operations
    // Opens a client connection; the outcome arrives as OnSessionConnected. Layers that
    // negotiate (proxies) override it and call on.
    virtual void Connect();
    // InternalClose(true, 0). The TLS layer overrides it to close its session first.
    virtual void Close();
    // Posts a message whose receipt calls Close.
    virtual void CloseDelayed();
    // InternalAbort(0): no shutdown, unsent data dropped.
    virtual void Abort();
    // Waits, pumping messages, until the send buffer chain is empty.
    virtual void Flush();
    // Reads and discards until the peer closes.
    virtual void WaitForClose();
    virtual void Listen();
    virtual SOCKET Accept();
    // One DoRecv: bytes read, 0 when the peer closed, -1 with LastError.
    virtual int Receive(void* buffer, int bufferSize);
    virtual std::string ReceiveStr();
    virtual int ReceiveFrom(void* buffer, int bufferSize, sockaddr_in& from, int& fromLen);
    virtual int ReceiveFrom6(void* buffer, int bufferSize, sockaddr_in6& from, int& fromLen);
    // Sends the bytes or queues them; len, 0 for len <= 0, or -1 when not connected. On a
    // connection with nothing queued the bytes go to the system from the caller's memory and
    // only what it does not take is copied into the send buffer chain.
    virtual int Send(const void* data, int len);
    virtual int SendByte(std::uint8_t value);
    virtual int SendTo(const sockaddr_in& dest, int destLen, const void* data, int len);
    virtual int SendTo6(const sockaddr_in6& dest, int destLen, const void* data, int len);
    virtual int SendStr(const std::string& str);
    virtual void DnsLookup(const std::string& hostName);
    virtual void DnsLookup(const std::string& hostName, int protocol);
    virtual void ReverseDnsLookup(const std::string& hostAddr);
    virtual void ReverseDnsLookup(const std::string& hostAddr, int protocol);
    virtual void ReverseDnsLookupSync(const std::string& hostAddr);
    virtual void ReverseDnsLookupSync(const std::string& hostAddr, int protocol);
    virtual void CancelDnsLookup();
    virtual std::string GetPeerAddr();
    virtual std::string GetPeerPort();
    virtual int GetPeerName(sockaddr* name, int nameLen);
    virtual std::string GetXPort();
    virtual std::string GetXAddr();
    virtual int GetSockName(sockaddr* name, int& nameLen);
    virtual bool SetRoutingInterfaceChangeNotification();
    virtual bool SetAddressListChangeNotification();
    // Adopts a connected handle (normally one from another socket's Accept).
    virtual void Dup(SOCKET newHSocket);
    virtual void Shutdown(int how);
    virtual void Pause();
    virtual void Resume();
    // Queues bytes without trying to send. The TLS layer overrides it to encrypt first.
    virtual void PutDataInSendBuffer(const void* data, int len);
    int PutStringInSendBuffer(const std::string& str);
    virtual void CreateCounter();
    virtual int GetRcvdCount();
    virtual void SetBufSize(int value);
    virtual int GetBufSize();
    virtual void SetSocketRcvBufSize(int value);
    virtual void SetSocketSndBufSize(int value);
    void DeleteBufferedData();

    bool CheckLogOptions(TLogOption option) const { return logClient_.CheckLogOptions(option); }
    void DebugLog(TLogOption option, std::string_view msg) const { logClient_.DebugLog(option, msg); }

    void HandleMessage(TMessage& msg) override;
    void AbortComponent() override;
    void AttachThread() override;
    void DetachThread() override;

protected:
    void Notification(TComponent* component, TOperation operation) override;
    // At loWsockErr, after the socket's identity.
    void LogErrorLine(const std::string& line) const override;
    int MessageIdCount() override;
    void ReserveMessageIds() override;
    void ReleaseMessageIds() override;

    virtual void AcquireSocketWindow();
    virtual void ReleaseSocketWindow();
    // Dispatch of a socket notification (WParam socket, LParam error << 16 | events).
    virtual void WMASyncSelect(TMessage& msg);
    // Drains the send buffer chain to the system; called by Send and on FD_WRITE. The TLS
    // layer overrides it to move its own output first and calls on.
    virtual void TryToSend();
    // Whether Send may hand the caller's bytes to RealSend itself instead of queueing them
    // first: a layer whose PutDataInSendBuffer or TryToSend does more (the TLS layer while it
    // encrypts or traces) says no.
    virtual bool MaySendStraight() { return true; }
    // Resets to the defaults; the last step of every close. Layers reset their own state
    // and call on.
    virtual void AssignDefaultValue();
    // Closes the system socket. Overrides must call on.
    virtual void InternalClose(bool bShut, std::uint16_t error);
    virtual void InternalAbort(std::uint16_t errCode);
    virtual void BindSocket();
    // One send/sendto; fires OnSendData. The throttling layer counts here.
    virtual int RealSend(const void* data, int len);
    // Reports an error: OnError when assigned (and returns), else ESocketException.
    virtual void RaiseException(const std::string& msg);
    // Fires OnDataAvailable; answers whether a handler is assigned. Layers that hold
    // received bytes of their own (line mode, TLS, proxies) override it.
    virtual bool TriggerDataAvailable(std::uint16_t errCode);
    virtual void TriggerSessionAvailable(std::uint16_t errCode);
    // The connect-completion hook: proxy layers run their negotiation here before they
    // call on; the core's version ticks the counter and calls TriggerSessionConnected.
    virtual void TriggerSessionConnectedSpecial(std::uint16_t errCode);
    // Zeroes the byte counters and fires OnSessionConnected. The TLS layer starts its
    // handshake after calling on.
    virtual void TriggerSessionConnected(std::uint16_t errCode);
    virtual void TriggerSessionClosed(std::uint16_t errCode);
    virtual void TriggerDataSent(std::uint16_t errCode);
    virtual void TriggerChangeState(TSocketState oldState, TSocketState newState);
    virtual void TriggerDnsLookupDone(std::uint16_t errCode);
    virtual void TriggerError();
    // One recv into the buffer. Layers with receive buffers of their own override it.
    virtual int DoRecv(void* buffer, int bufferSize, int flags);
    virtual int DoRecvFrom(void* buffer, int bufferSize, int flags, sockaddr* from, int* fromLen);
    virtual void Do_FD_CONNECT(TMessage& msg);
    virtual void Do_FD_READ(TMessage& msg);
    virtual void Do_FD_WRITE(TMessage& msg);
    virtual void Do_FD_ACCEPT(TMessage& msg);
    virtual void Do_FD_CLOSE(TMessage& msg);
    virtual void Do_FD_ROUTING_INTERFACE_CHANGE(TMessage& msg);
    virtual void Do_FD_ADDRESS_LIST_CHANGE(TMessage& msg);
    // An adopted handle is connected: counters reset, state connected.
    virtual void DupConnected();

    void ChangeState(TSocketState newState);
    // Reports a failed Winsock call; code 0 means the thread's last error.
    void SocketError(const std::string& sockFunc, int code = 0);
    // Completes SelectEvent with the change notifications and applies it; false after SocketError.
    bool ArmNotifications(const char* selectName, const char* caller);
    // The FD_READ receive loop.
    void ASyncReceive(std::uint16_t error, TWSocketOptions options);
    void SetLingerOption();
    void SetKeepAliveOption();
    bool SetTcpNoDelayOption();
    // Send's path without the copy: false when it does not apply (nothing done), true when the
    // bytes were sent, queued or failed as TryToSend would have.
    bool SendStraight(const void* data, int len);
    // A send that failed with err: a lost connection closes the socket, another error is
    // reported (WSAEWOULDBLOCK is neither: FD_WRITE follows).
    void SendFailed(int err);
    void TriggerSendData(int bytesSent);
    void WMAsyncGetHostByName(TMessage& msg);
    void WMAsyncGetHostByAddr(TMessage& msg);
    void WMCloseDelayed(TMessage& msg);
    // Ends the life of the socket: look-up, system socket, live count. Idempotent; the
    // most derived destructor calls it first so that every layer's overrides take part.
    void DestroySocket();
    bool Destroying() const { return destroying_; }
    std::string Identity() const { return IcsPtrIdentity(this); }
    // Identity() at the end of a log line being built.
    void AppendIdentity(TLogLine& line) const {
        line.Hex(reinterpret_cast<std::uintptr_t>(this) & 0xFFFFFFFFu, 8);
    }

    // Cancels a running look-up; the forced form clears it even when the cancel fails.
    void CancelDnsLookupInternal(bool forced);
    void ReleaseDnsPool();

    // ---------------------------------------------------------------- state
    TIcsLoggerClient logClient_{this};
    TSocketFamily socketFamily_ = TSocketFamily::sfIPv4;
    TSocketFamily savedSocketFamily_ = TSocketFamily::sfIPv4;
    TSockAddrIn6 peerSockAddr_{};
    std::string dnsResult_;
    std::vector<std::string> dnsResultList_;
    int sendFlagsValue_ = 0; // 0 or MSG_OOB, passed to every send
    int lastError_ = 0;
    bool dnsLookupCheckMsg_ = false; // a completion came before its handle was known
    TMessage dnsLookupTempMsg_;
    std::unique_ptr<TWSocketCounter> counter_;
    TWSocketCounterClass counterClass_;
    DWORD dnsPoolThreadId_ = 0;
    TIcsAsyncDnsLookup* asyncDnsLookup_ = nullptr;
    SOCKET hSocket_ = INVALID_SOCKET;
    SOCKET acceptedHandle_ = INVALID_SOCKET;
    UINT msgAsyncSelect_ = 0;
    UINT msgAsyncGetHostByName_ = 0;
    UINT msgAsyncGetHostByAddr_ = 0;
    UINT msgCloseDelayed_ = 0;
    UINT msgTestException_ = 0;
    UINT msgTriggerDataAvailable_ = 0; // handled by the line layer
    std::string addr_;
    bool addrResolved_ = false;
    int addrFormat_ = AF_INET;
    bool addrAssigned_ = false;
    int protocol_ = IPPROTO_TCP;
    bool protoAssigned_ = false;
    bool protoResolved_ = false;
    bool localPortResolved_ = false;
    std::string proto_;
    std::string port_;
    bool portAssigned_ = false;
    bool portResolved_ = false;
    int portNum_ = 0;
    std::string localPort_;
    std::uint16_t localPortNum_ = 0;
    std::string localAddr_;
    std::string localAddr6_;
    int protoType_ = SOCK_STREAM;
    std::unique_ptr<TIcsBufferHandler> sendChain_;
    TSocketLingerOnOff lingerOnOff_ = TSocketLingerOnOff::wsLingerOn;
    int lingerTimeout_ = 0;
    TSocketKeepAliveOnOff keepAliveOnOff_ = TSocketKeepAliveOnOff::wsKeepAliveOff;
    std::uint32_t keepAliveTime_ = 0;
    std::uint32_t keepAliveInterval_ = 0;
    int listenBacklog_ = 5;
    bool allSent_ = true;
    std::uint64_t readCount_ = 0;
    std::uint64_t writeCount_ = 0;
    bool paused_ = false;
    bool closeInvoked_ = false;
    std::int32_t bufferedByteCount_ = 0;
    TIcsAsyncDnsLookupRequest* dnsLookupHandle_ = nullptr;
    bool multiCast_ = false;
    std::string multiCastAddrStr_;
    int multiCastIpTTL_ = 1;
    bool reuseAddr_ = false;
    TWSocketOptions componentOptions_;
    TSocketState state_ = TSocketState::wsInvalidState;
    bool rcvdFlag_ = false;
    std::uint32_t selectEvent_ = 0;
    int socketSndBufSize_ = 0;
    int socketRcvBufSize_ = 0;

private:
    bool destroying_ = false;
    bool destroyed_ = false;
    bool counted_ = false; // holds one count of the live sockets
};

} // namespace lp
