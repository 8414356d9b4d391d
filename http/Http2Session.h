// One HTTP/2 connection's protocol state, on libnghttp2, without I/O: the owner feeds it the bytes
// its connection received (Receive) and sends the bytes it gives out (PendingOutput / Consumed),
// the client preface and the first SETTINGS included. Requests (client) and responses (server)
// are submitted with their fields and a body source that is pulled one block at a time; what the
// peer sends comes back through the On... events, per stream.
//
// Everything happens inside the calls the owner makes: the events run from Receive,
// PendingOutput and the Submit calls, on the owner's thread. An event may submit (a server
// answers from OnEndStream, say) but must not destroy the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/Http2Names.h"

struct nghttp2_session;

namespace lp {

enum class THttp2Role : std::uint8_t { h2Client = 0, h2Server = 1 };

// What a complete header block of a stream is.
enum class THttp2HeadersCategory : std::uint8_t {
    h2hcRequest = 0,       // server: a request's head
    h2hcResponse = 1,      // client: the final response's head
    h2hcInformational = 2, // client: a 1xx response's head (more follow)
    h2hcTrailers = 3,      // either: the trailer fields after a body
};

// One header field; names are lower-case (HTTP/2 demands it), pseudo-header fields (":method",
// ":status", ...) come first.
struct THttp2Field {
    std::string name;
    std::string value;
    // Never entered into the header compression tables (credentials, cookies): an observer of the
    // compressed stream cannot guess them one byte at a time.
    bool neverIndex = false;
};
using THttp2Fields = std::vector<THttp2Field>;

// What one pull of a body source gave.
enum class THttp2BodyState : std::uint8_t {
    h2bMore = 0,  // size bytes were written; ask again (More with 0 bytes counts as Defer)
    h2bEnd = 1,   // size bytes (maybe 0) were written, and the body ends with them
    h2bDefer = 2, // nothing yet: the owner calls ResumeBody(stream) when more is there
    h2bFail = 3,  // the body cannot be had: the stream is reset with INTERNAL_ERROR
};
struct THttp2BodyRead {
    std::size_t size = 0;
    THttp2BodyState state = THttp2BodyState::h2bMore;
};

// A body to send, pulled one block at a time as the peer's flow-control window allows: Read
// writes at most len bytes into buf (the frame's own buffer: nothing is copied again). An
// empty Read means no body (the head ends the stream).
struct THttp2BodySource {
    std::function<THttp2BodyRead(char* buf, std::size_t len)> Read;
    // Asked once, after Read gave h2bEnd: trailer fields to send after the body; none ends the
    // stream with the last DATA frame.
    std::function<THttp2Fields()> Trailers;
};

struct THttp2Setting {
    std::uint16_t id = 0;
    std::uint32_t value = 0;
};

// A frame's header as it went out or came in, for logging.
struct THttp2FrameInfo {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream = 0;
    std::size_t length = 0; // of the payload
};

struct THttp2Config {
    // Bound of a received header list, counted as HTTP/2 counts it (name + value + 32 per field)
    // and advertised as SETTINGS_MAX_HEADER_LIST_SIZE; a stream past it is reset.
    std::uint32_t maxHeaderListSize = 262144;
    // Our receive windows: each stream's (SETTINGS_INITIAL_WINDOW_SIZE) and the connection's.
    // They reopen as the owner reports data taken (Consume).
    std::uint32_t initialWindowSize = 65535;
    std::int32_t connectionWindowSize = 65535;
    // Streams the peer may open at once (SETTINGS_MAX_CONCURRENT_STREAMS; a server's bound).
    std::uint32_t maxConcurrentStreams = 100;
    // Floods. SETTINGS and PING acknowledgements owed but not yet taken from PendingOutput, and
    // CONTINUATION frames after one HEADERS: past these, nghttp2 ends the session.
    std::size_t maxOutboundAck = 1000;
    std::size_t maxContinuations = 8;
    std::size_t maxSettingsEntries = 32;
    // PING or SETTINGS frames, and empty DATA frames without END_STREAM, in a row without a
    // header block or data between them: past these the session ends with ENHANCE_YOUR_CALM.
    std::uint32_t maxControlFramesInARow = 1000;
    std::uint32_t maxEmptyDataFramesInARow = 100;
};

class THttp2Session {
public:
    explicit THttp2Session(THttp2Role role, const THttp2Config& config = {});
    ~THttp2Session();
    THttp2Session(const THttp2Session&) = delete;
    THttp2Session& operator=(const THttp2Session&) = delete;

    THttp2Role Role() const { return role_; }
    const THttp2Config& Config() const { return config_; }

    // --- bytes in and out
    // Takes bytes the connection received and returns how many it used: all of them, or fewer
    // once the session failed (Failed() says why; nothing more is taken after that).
    std::size_t Receive(const char* data, std::size_t len);
    // True when there are bytes to send.
    bool WantWrite() const;
    // True while the session expects more from the peer.
    bool WantRead() const;
    // Neither reads nor writes any more (after GOAWAY both ways, or a failure): close the
    // connection.
    bool Finished() const { return !WantRead() && !WantWrite(); }
    // The next bytes to send, empty when there are none. Small frames come gathered; a DATA
    // frame comes straight from the frame buffer its body was read into. The bytes stay valid
    // until they are all Consumed and PendingOutput is called again.
    std::string_view PendingOutput();
    // n bytes of PendingOutput() were sent.
    void Consumed(std::size_t n);

    // --- client
    // Opens a stream with a request: fields begin with :method, :scheme, :authority, :path (and
    // the names are lower-case). The stream id, or a negative nghttp2 error code (SubmitError()
    // says why).
    std::int32_t SubmitRequest(const THttp2Fields& fields, THttp2BodySource body = {});

    // --- server
    // Answers a stream: status and fields (no ":status"; it is added). A 1xx status sends an
    // informational head and ignores the body; a final one may follow. False on failure
    // (SubmitError()).
    bool SubmitResponse(std::int32_t stream, int status, const THttp2Fields& fields,
                        THttp2BodySource body = {});

    // --- either
    bool SubmitRstStream(std::int32_t stream, std::uint32_t errorCode);
    // lastStream -1: the last stream the peer opened that we processed.
    bool SubmitGoaway(std::uint32_t errorCode, std::string_view debugData = {}, std::int32_t lastStream = -1);
    bool SubmitPing(const std::uint8_t (&opaque)[8]);
    bool SubmitSettings(const std::vector<THttp2Setting>& settings);
    // A body source that deferred has more: pull it again.
    bool ResumeBody(std::int32_t stream);
    // The application took n bytes of a stream's data: the stream's and the connection's
    // windows reopen by that much (a WINDOW_UPDATE goes out once half a window is taken).
    bool Consume(std::int32_t stream, std::size_t n);
    // Sets our receive window of a stream (0: the connection) to size; a larger one is
    // announced at once with WINDOW_UPDATE.
    bool SetLocalWindowSize(std::int32_t stream, std::int32_t size);
    // What the peer's SETTINGS said (its defaults before they came).
    std::uint32_t RemoteSetting(std::uint16_t id) const;
    // Bytes we may still send: on a stream, and on the connection (stream 0).
    std::int32_t RemoteWindowSize(std::int32_t stream) const;
    // Streams open now (ours and the peer's).
    std::size_t OpenStreams() const { return streams_.size(); }

    // --- failure
    bool Failed() const { return !errorText_.empty(); }
    // What failed and why, in nghttp2's words where they come from it.
    const std::string& ErrorText() const { return errorText_; }
    // The nghttp2 error code of the failure (negative), 0 when the failure was not nghttp2's.
    int LibErrorCode() const { return libErrorCode_; }
    // The HTTP/2 error code our GOAWAY carried, when the session ended on our side.
    std::uint32_t GoawayCode() const { return goawayCode_; }
    // Why the last Submit call failed.
    const std::string& SubmitError() const { return submitError_; }
    // nghttp2's words for what it last refused in the input at hand (a header field against
    // HTTP/2's rules, say), even when only a stream was reset for it; empty when it gave none.
    const std::string& LibMessage() const { return libMessage_; }
    // nghttp2's words for one of its (negative) error codes.
    static std::string LibErrorText(int libErrorCode);

    // --- events
    // One field of a header block (pseudo-header fields included), as it is decoded.
    std::function<void(std::int32_t stream, std::string_view name, std::string_view value)> OnHeaderField;
    // A header block passed maxHeaderListSize: its stream is reset (PROTOCOL_ERROR) and nothing
    // more of it is told but its close. size: the list's size counted up to the field that
    // passed the bound.
    std::function<void(std::int32_t stream, std::size_t size, std::size_t limit)> OnHeaderListTooLarge;
    std::function<void(std::int32_t stream, THttp2HeadersCategory category)> OnHeadersComplete;
    // A piece of a stream's body. The owner reports what it took with Consume; without an
    // OnData the session takes it at once.
    std::function<void(std::int32_t stream, std::string_view data)> OnData;
    // The peer's side of the stream ended (END_STREAM): the request or response is complete.
    std::function<void(std::int32_t stream)> OnEndStream;
    // The stream is gone, with the code it closed with (NO_ERROR when it ended normally).
    std::function<void(std::int32_t stream, std::uint32_t errorCode)> OnStreamClose;
    std::function<void(std::int32_t stream, std::uint32_t errorCode)> OnRstStream;
    std::function<void(std::int32_t lastStream, std::uint32_t errorCode, std::string_view debugData)>
        OnGoaway;
    // The peer's SETTINGS (not their acknowledgements).
    std::function<void(const std::vector<THttp2Setting>& settings)> OnSettings;
    std::function<void(const std::uint8_t* opaque, bool ack)> OnPing;
    std::function<void(std::int32_t stream, std::int32_t increment)> OnWindowUpdate;
    // Every frame header that arrives (CONTINUATION frames included) and every frame sent.
    std::function<void(const THttp2FrameInfo& frame)> OnFrameReceived;
    std::function<void(const THttp2FrameInfo& frame)> OnFrameSent;

private:
    friend struct THttp2Callbacks;
    struct TStream {
        THttp2BodySource body;
        std::size_t headerListSize = 0; // of the block being received
        bool overBound = false;         // reset for its header list: further input is dropped
        bool finalHeadSeen = false;     // client: the final response head arrived
        char statusClass = 0;           // first digit of the block's :status, 0 if none
    };
    TStream& Stream(std::int32_t id) { return streams_[id]; }
    TStream* FindStream(std::int32_t id);
    void Fail(const std::string& what, int libErrorCode);
    int FailFlood(const std::string& what);
    bool CheckFields(const THttp2Fields& fields, bool wantPseudo);
    bool SubmitDone(int rv, const char* what);
    void FetchOutput();

    THttp2Role role_;
    THttp2Config config_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, TStream> streams_;
    // Output: small frames gathered in gathered_, a large one pointed at in direct_ (nghttp2's
    // buffer, valid until the next fetch), gathered_ first.
    std::string gathered_;
    std::size_t gatheredSent_ = 0;
    std::string_view direct_;
    // Flood counts: in a row, and acknowledgements owed since the output was last drained.
    std::uint32_t pingsInARow_ = 0;
    std::uint32_t settingsInARow_ = 0;
    std::uint32_t emptyDataInARow_ = 0;
    std::size_t pingAcksOwed_ = 0;
    std::size_t settingsAcksOwed_ = 0;
    std::string libMessage_; // nghttp2's last detail (error callback)
    std::string errorText_;
    int libErrorCode_ = 0;
    std::uint32_t goawayCode_ = 0;
    // The code of the owner's GOAWAY: sending it is no failure of ours (nghttp2's own GOAWAY,
    // for the peer's faults, is).
    std::int64_t ownGoawayCode_ = -1;
    std::string submitError_;
};

} // namespace lp
