/*
 * Runs one HTTP/2 connection through nghttp2 without touching a socket: the owner feeds received
 * bytes to Receive and drains output with PendingOutput and Consumed. During those calls nghttp2
 * enters the static functions of THttp2Callbacks, which reach the session through the user-data
 * pointer, keep its map of streams and counters up to date and raise the On... events. The Submit
 * methods queue frames in nghttp2; their bytes appear when output is next fetched, and bodies are
 * pulled from their source at that moment. The first failure given to Fail is kept and stops
 * further input, while output can still be drained so that a queued GOAWAY leaves.
 */
#include "http/Http2Session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <exception>
#include <new>

namespace lp {

namespace {

// Output frames shorter than this are copied together, so that a burst of control frames costs
// the owner one send; longer ones (DATA) go out from nghttp2's buffer.
constexpr std::size_t GatherBelow = 1024;
// Bound on the copied bytes: with 16000 gathered, a 500-byte frame would make 16500, so it goes
// out by itself after them.
constexpr std::size_t GatherLimit = 16384;

const std::uint8_t* Bytes(const char* p) {
    return reinterpret_cast<const std::uint8_t*>(p);
}
// Borrows the bytes without copying, so the view lives no longer than nghttp2's buffer.
std::string_view View(const std::uint8_t* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

THttp2FrameInfo Info(const nghttp2_frame_hd& hd) {
    return THttp2FrameInfo{hd.type, hd.flags, hd.stream_id, hd.length};
}

// nghttp2 keeps pointers only for the call (it copies names and values unless told otherwise).
std::vector<nghttp2_nv> MakeNv(const THttp2Fields& fields, const THttp2Field* first = nullptr) {
    // The entries point into the strings of fields and first, so both must outlive the submit call
    // that takes the vector.
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size() + 1);
    auto add = [&](const THttp2Field& f) {
        nghttp2_nv n{};
        // nghttp2_nv declares non-const pointers, hence the cast; the strings are input and are
        // not written to.
        n.name = const_cast<std::uint8_t*>(Bytes(f.name.data()));
        n.namelen = f.name.size();
        n.value = const_cast<std::uint8_t*>(Bytes(f.value.data()));
        n.valuelen = f.value.size();
        // NO_INDEX keeps the field out of the header compression tables, here and at
        // intermediaries.
        n.flags = f.neverIndex ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
        nv.push_back(n);
    };
    // Goes ahead of the rest because HTTP/2 wants pseudo-header fields such as :status before the
    // regular ones.
    if (first != nullptr) add(*first);
    for (const THttp2Field& f : fields)
        add(f);
    return nv;
}

// Compares exact lower-case names; CheckFields has already refused upper-case ones when it asks.
// The field te is judged there too, since its value matters.
bool IsConnectionSpecific(const std::string& name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade";
}

} // namespace

// The C callbacks of nghttp2, each handing on to the session. An exception from an event
// handler must not cross nghttp2's C frames: it fails the session instead.
struct THttp2Callbacks {
    // The pointer is the this that the constructor gave nghttp2, so a session must stay at one
    // address for its whole life.
    static THttp2Session& Self(void* userData) { return *static_cast<THttp2Session*>(userData); }

    // Runs f and passes its result on. If it throws, the text is recorded first and the error code
    // then makes nghttp2 abandon the running call; the Fail that Receive or FetchOutput makes for
    // that code adds nothing, as the first failure stands.
    template <class F> static int Guarded(void* userData, F&& f) {
        try {
            return f();
        } catch (const std::exception& e) {
            Self(userData).Fail(std::string("HTTP/2 event handler failed: ") + e.what(), 0);
        } catch (...) {
            Self(userData).Fail("HTTP/2 event handler failed", 0);
        }
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    static int BeginFrame(nghttp2_session* /*session*/, const nghttp2_frame_hd* hd, void* userData) {
        return Guarded(userData, [&] {
            THttp2Session& s = Self(userData);
            if (s.OnFrameReceived) s.OnFrameReceived(Info(*hd));
            return 0;
        });
    }

    static int BeginHeaders(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* userData) {
        return Guarded(userData, [&] {
            // Other frames with header blocks leave the stream map alone.
            if (frame->hd.type != NGHTTP2_HEADERS) return 0;
            // A server's streams begin here; a client's began with its request.
            THttp2Session::TStream& st = Self(userData).Stream(frame->hd.stream_id);
            // Both values belong to one header block, so trailers get a fresh size allowance and,
            // having no :status, end with statusClass 0. overBound and finalHeadSeen last for the
            // whole stream.
            st.headerListSize = 0;
            st.statusClass = 0;
            return 0;
        });
    }

    static int Header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen,
                      std::uint8_t /*flags*/, void* userData) {
        return Guarded(userData, [&] {
            THttp2Session& s = Self(userData);
            const std::int32_t id = frame->hd.stream_id;
            THttp2Session::TStream* st = frame->hd.type == NGHTTP2_HEADERS ? s.FindStream(id) : nullptr;
            if (st == nullptr || st->overBound) return 0;
            // The size HTTP/2 gives a header list: each field's name and value and 32 more.
            st->headerListSize += nameLen + valueLen + 32;
            // A field ":status" with "200" counts 7 + 3 + 32 = 42. A list exactly at the bound
            // passes; one byte more does not.
            if (st->headerListSize > s.config_.maxHeaderListSize) {
                // From here on the stream's fields, data and end are no longer told to the owner;
                // its close still is.
                st->overBound = true;
                // The stream goes with our code rather than nghttp2's INTERNAL_ERROR; nothing more
                // of this block is told.
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
                if (s.OnHeaderListTooLarge)
                    s.OnHeaderListTooLarge(id, st->headerListSize, s.config_.maxHeaderListSize);
                // This code gives up the one stream; NGHTTP2_ERR_CALLBACK_FAILURE would end the
                // whole session.
                return static_cast<int>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
            }
            const std::string_view n = View(name, nameLen);
            const std::string_view v = View(value, valueLen);
            // The first digit is enough to tell the heads apart: "103" leaves '1', "200" leaves
            // '2'. FrameReceived reads it when the block is complete.
            if (n == ":status" && !v.empty()) st->statusClass = v[0];
            // Both views point into nghttp2's memory, so a handler that wants to keep them must
            // copy.
            if (s.OnHeaderField) s.OnHeaderField(id, n, v);
            return 0;
        });
    }

    static int FrameRecv(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* userData) {
        return Guarded(userData, [&] { return FrameReceived(Self(userData), *frame); });
    }

    // May run several times for one DATA frame, once for each piece that arrives; the end of the
    // stream is told later, by FrameReceived.
    static int DataChunk(nghttp2_session* session, std::uint8_t /*flags*/, std::int32_t id,
                         const std::uint8_t* data, std::size_t len, void* userData) {
        return Guarded(userData, [&] {
            THttp2Session& s = Self(userData);
            THttp2Session::TStream* st = s.FindStream(id);
            if (st == nullptr || st->overBound || !s.OnData) {
                // Nobody takes it: its window reopens at once.
                nghttp2_session_consume(session, id, len);
                return 0;
            }
            // These bytes stay charged to the stream and connection windows until the owner calls
            // Consume for them.
            s.OnData(id, View(data, len));
            return 0;
        });
    }

    static int StreamClose(nghttp2_session* /*session*/, std::int32_t id, std::uint32_t code,
                           void* userData) {
        return Guarded(userData, [&] {
            THttp2Session& s = Self(userData);
            // Told before the entry is dropped, so the stream's state still exists while the
            // handler runs.
            if (s.OnStreamClose) s.OnStreamClose(id, code);
            // Also destroys a body source that was not read to its end. Later lookups of this id
            // give null.
            s.streams_.erase(id);
            return 0;
        });
    }

    static int FrameSend(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* userData) {
        return Guarded(userData, [&] {
            THttp2Session& s = Self(userData);
            if (s.OnFrameSent) s.OnFrameSent(Info(frame->hd));
            if (frame->hd.type == NGHTTP2_GOAWAY) {
                const nghttp2_goaway& g = frame->goaway;
                s.goawayCode_ = g.error_code;
                // A GOAWAY with an error code that SubmitGoaway did not ask for is nghttp2's own
                // verdict on the peer, so it becomes the session's failure. After FailFlood the
                // failure is already set and its text stays.
                if (g.error_code != NGHTTP2_NO_ERROR && g.error_code != s.ownGoawayCode_) {
                    std::string why = "HTTP/2 session ended: we sent GOAWAY " + Http2ErrorText(g.error_code);
                    // The debug data of the frame names the cause best; nghttp2's last message
                    // stands in when there is none.
                    if (g.opaque_data_len > 0)
                        why += ": " + std::string(View(g.opaque_data, g.opaque_data_len));
                    else if (!s.libMessage_.empty())
                        why += ": " + s.libMessage_;
                    s.Fail(why, 0);
                }
            }
            return 0;
        });
    }

    static int FrameNotSend(nghttp2_session* /*session*/, const nghttp2_frame* frame, int libError,
                            void* userData) {
        // nghttp2 closes the stream of a request that never went out (REFUSED_STREAM after the
        // peer's GOAWAY, say); only its reason is kept here.
        return Guarded(userData, [&] {
            // The note is added to the text if a library failure follows; the next Receive clears
            // it.
            if (frame->hd.type == NGHTTP2_HEADERS)
                Self(userData).libMessage_ = "HEADERS not sent: " + THttp2Session::LibErrorText(libError);
            return 0;
        });
    }

    static int Error(nghttp2_session* /*session*/, int /*libError*/, const char* msg, std::size_t len,
                     void* userData) {
        return Guarded(userData, [&] {
            Self(userData).libMessage_.assign(msg, len);
            return 0;
        });
    }

    static ssize_t DataRead(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* dataFlags, nghttp2_data_source* /*source*/, void* userData) {
        // The byte count travels in out because Guarded returns an int. This first value is
        // replaced as soon as ReadBody returns; if it throws, rv carries the error instead.
        ssize_t out = NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const int rv = Guarded(userData, [&] {
            out = ReadBody(Self(userData), session, id, buf, length, dataFlags);
            return 0;
        });
        return rv != 0 ? static_cast<ssize_t>(rv) : out;
    }

    static int FrameReceived(THttp2Session& s, const nghttp2_frame& frame);
    static ssize_t ReadBody(THttp2Session& s, nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                            std::size_t length, std::uint32_t* dataFlags);
};

THttp2Session::THttp2Session(THttp2Role role, const THttp2Config& config) : role_(role), config_(config) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_option* opt = nullptr;
    // The second allocation is not tried when the first fails; deleting a null callbacks object
    // does nothing, so one cleanup serves both cases.
    if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
        nghttp2_session_callbacks_del(cbs);
        throw std::bad_alloc();
    }
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &THttp2Callbacks::BeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &THttp2Callbacks::BeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &THttp2Callbacks::Header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &THttp2Callbacks::FrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &THttp2Callbacks::DataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &THttp2Callbacks::StreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &THttp2Callbacks::FrameSend);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &THttp2Callbacks::FrameNotSend);
    nghttp2_session_callbacks_set_error_callback2(cbs, &THttp2Callbacks::Error);

    // The owner reports what it took (Consume): a slow reader keeps the peer's data in the
    // peer, not in our memory.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_outbound_ack(opt, config_.maxOutboundAck);
    nghttp2_option_set_max_continuations(opt, config_.maxContinuations);
    nghttp2_option_set_max_settings(opt, config_.maxSettingsEntries);
    // Without RFC 7540 priorities nothing needs the closed streams: they go at once.
    nghttp2_option_set_no_closed_streams(opt, 1);

    // Passing this as user data is what lets Self find the session in each callback.
    const int rv = role_ == THttp2Role::h2Client ? nghttp2_session_client_new2(&session_, cbs, this, opt)
                                                 : nghttp2_session_server_new2(&session_, cbs, this, opt);
    // nghttp2 copies callbacks and options into the session, so both are freed here, before the
    // check, whether creation worked or not.
    nghttp2_session_callbacks_del(cbs);
    nghttp2_option_del(opt);
    if (rv != 0) throw std::bad_alloc();

    // Queued before the owner can submit anything, since SETTINGS must be the first frame each
    // side sends. The bytes leave with the first PendingOutput.
    std::vector<nghttp2_settings_entry> iv = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, config_.maxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, config_.initialWindowSize},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, config_.maxHeaderListSize},
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    // Push goes from server to client, so it is the client that switches it off.
    if (role_ == THttp2Role::h2Client) iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    int srv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    // INITIAL_WINDOW_SIZE governs streams alone; the connection window starts at 65535 and is
    // raised by a WINDOW_UPDATE on stream 0. For 1048576 the increment is 1048576 - 65535 =
    // 983041.
    if (srv == 0 && config_.connectionWindowSize != NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
        srv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                    config_.connectionWindowSize);
    // The constructor does not throw for this: the object exists in a failed state, which the
    // owner has to check.
    if (srv != 0) Fail("HTTP/2 settings not accepted", srv);
}

// Ends the life of the views PendingOutput handed out, as direct_ points into nghttp2's buffer.
THttp2Session::~THttp2Session() {
    nghttp2_session_del(session_);
}

std::string THttp2Session::LibErrorText(int libErrorCode) {
    return nghttp2_strerror(libErrorCode);
}

// Looks up without creating an entry; null before the stream has begun and after StreamClose has
// dropped it.
THttp2Session::TStream* THttp2Session::FindStream(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

void THttp2Session::Fail(const std::string& what, int libErrorCode) {
    // The first failure is the cause; what follows from it, such as the callback error after a
    // handler threw, must not overwrite it.
    if (Failed()) return;
    errorText_ = what;
    libErrorCode_ = libErrorCode;
    // Code 0 marks a failure found by this class, whose text is already complete.
    if (libErrorCode == 0) return;
    errorText_ += ": " + LibErrorText(libErrorCode) + " (nghttp2 error " + std::to_string(libErrorCode) + ")";
    // The two counters hold the PING and SETTINGS frames received since output last ran dry, which
    // shows whether the peer flooded or the owner stopped sending.
    if (libErrorCode == NGHTTP2_ERR_FLOODED) {
        errorText_ += "; the peer sent " + std::to_string(pingAcksOwed_) + " PING and " +
                      std::to_string(settingsAcksOwed_) +
                      " SETTINGS frames whose acknowledgements wait unsent (bound " +
                      std::to_string(config_.maxOutboundAck) + ")";
    } else if (!libMessage_.empty()) {
        errorText_ += ": " + libMessage_;
    }
}

// Records the reason and ends the session from inside a callback. The result must be returned to
// nghttp2, since that is what stops the input.
int THttp2Session::FailFlood(const std::string& what) {
    Fail("HTTP/2 peer flooded the session: " + what + "; GOAWAY " +
             Http2ErrorText(NGHTTP2_ENHANCE_YOUR_CALM) + " sent",
         0);
    // This queues the GOAWAY; the peer sees it if the owner goes on draining output after the
    // failure, which WantWrite still asks for.
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    // Nothing more of this input is looked at.
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

// Turns a completely received frame into its event and keeps the flood counters. Returns 0, or
// FailFlood's code when a run of cheap frames passes its bound.
int THttp2Callbacks::FrameReceived(THttp2Session& s, const nghttp2_frame& frame) {
    const std::int32_t id = frame.hd.stream_id;
    // ACK is the same bit, 0x1, so this value means something for DATA and HEADERS alone; SETTINGS
    // and PING test the flag themselves.
    const bool endStream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // The bound itself is still allowed: with 10, the tenth frame passes and the eleventh fails
    // the session.
    auto inARow = [&](std::uint32_t& count, std::uint32_t bound, const char* what) {
        if (++count <= bound) return 0;
        return s.FailFlood(std::to_string(count) + " " + what + " in a row (bound " + std::to_string(bound) +
                           ")");
    };
    switch (frame.hd.type) {
    case NGHTTP2_DATA: {
        // Such a frame uses no flow-control window, so nothing else would limit it. An empty frame
        // that ends its stream is legitimate and neither counts nor resets.
        if (frame.hd.length == 0 && !endStream) {
            if (int rv = inARow(s.emptyDataInARow_, s.config_.maxEmptyDataFramesInARow, "empty DATA frames");
                rv != 0)
                return rv;
        } else if (frame.hd.length > 0) {
            // Real content ends the runs. PING and SETTINGS do not reset each other, so
            // alternating them still reaches a bound. The counters span the connection, not one
            // stream.
            s.pingsInARow_ = s.settingsInARow_ = s.emptyDataInARow_ = 0;
        }
        THttp2Session::TStream* st = s.FindStream(id);
        if (endStream && st != nullptr && !st->overBound && s.OnEndStream) s.OnEndStream(id);
        break;
    }
    case NGHTTP2_HEADERS: {
        s.pingsInARow_ = s.settingsInARow_ = s.emptyDataInARow_ = 0;
        THttp2Session::TStream* st = s.FindStream(id);
        if (st == nullptr || st->overBound) break;
        // Trailers are what remains when no case below fits. On a client, 103 gives '1' and is
        // informational, 200 gives '2' and is the response, and a later block without :status
        // leaves 0 and is trailers.
        THttp2HeadersCategory cat = THttp2HeadersCategory::h2hcTrailers;
        if (s.role_ == THttp2Role::h2Server) {
            if (frame.headers.cat == NGHTTP2_HCAT_REQUEST) cat = THttp2HeadersCategory::h2hcRequest;
        } else if (st->statusClass == '1') {
            cat = THttp2HeadersCategory::h2hcInformational;
        } else if (st->statusClass != 0 && !st->finalHeadSeen) {
            cat = THttp2HeadersCategory::h2hcResponse;
            // Without this mark a second block with a final status would be told as another
            // response.
            st->finalHeadSeen = true;
        }
        if (s.OnHeadersComplete) s.OnHeadersComplete(id, cat);
        // Looked up again rather than through st, because the OnHeadersComplete handler ran in
        // between and may have changed the streams.
        if (endStream && s.OnEndStream && s.FindStream(id) != nullptr) s.OnEndStream(id);
        break;
    }
    case NGHTTP2_SETTINGS: {
        // An acknowledgement of our own settings needs no answer, so it adds to neither counter.
        if ((frame.hd.flags & NGHTTP2_FLAG_ACK) != 0) break;
        ++s.settingsAcksOwed_;
        if (int rv = inARow(s.settingsInARow_, s.config_.maxControlFramesInARow, "SETTINGS frames"); rv != 0)
            return rv;
        if (s.OnSettings) {
            // Copied out because the entries in the frame belong to nghttp2.
            std::vector<THttp2Setting> values;
            values.reserve(frame.settings.niv);
            for (std::size_t i = 0; i < frame.settings.niv; ++i)
                values.push_back({static_cast<std::uint16_t>(frame.settings.iv[i].settings_id),
                                  frame.settings.iv[i].value});
            s.OnSettings(values);
        }
        break;
    }
    case NGHTTP2_PING: {
        const bool ack = (frame.hd.flags & NGHTTP2_FLAG_ACK) != 0;
        if (!ack) {
            ++s.pingAcksOwed_;
            if (int rv = inARow(s.pingsInARow_, s.config_.maxControlFramesInARow, "PING frames"); rv != 0)
                return rv;
        }
        // Acknowledgements are told as well: they bring back the eight bytes given to SubmitPing,
        // by which the owner can match them.
        if (s.OnPing) s.OnPing(frame.ping.opaque_data, ack);
        break;
    }
    case NGHTTP2_GOAWAY:
        if (s.OnGoaway)
            s.OnGoaway(frame.goaway.last_stream_id, frame.goaway.error_code,
                       View(frame.goaway.opaque_data, frame.goaway.opaque_data_len));
        break;
    case NGHTTP2_RST_STREAM:
        // The stream is still in the map here; nghttp2 closes it afterwards, which brings
        // OnStreamClose.
        if (s.OnRstStream) s.OnRstStream(id, frame.rst_stream.error_code);
        break;
    case NGHTTP2_WINDOW_UPDATE:
        // Stream 0 means the window of the connection.
        if (s.OnWindowUpdate) s.OnWindowUpdate(id, frame.window_update.window_size_increment);
        break;
    default:
        break;
    }
    return 0;
}

// Called by nghttp2 while output is fetched, when the stream has window to send. The result is the
// number of bytes placed in buf, a wait, or an error that costs this stream but not the session.
ssize_t THttp2Callbacks::ReadBody(THttp2Session& s, nghttp2_session* session, std::int32_t id,
                                  std::uint8_t* buf, std::size_t length, std::uint32_t* dataFlags) {
    THttp2Session::TStream* st = s.FindStream(id);
    if (st == nullptr || !st->body.Read) {
        *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    const THttp2BodyRead r = st->body.Read(reinterpret_cast<char*>(buf), length);
    // A size beyond the buffer cannot be a true count, so it is treated like a failed source:
    // nghttp2 resets the stream.
    if (r.size > length || r.state == THttp2BodyState::h2bFail) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // The last read may carry bytes along with the end; they are returned below with the EOF flag.
    if (r.state == THttp2BodyState::h2bEnd) {
        *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
        THttp2Fields trailers;
        // Asked for after the body is finished, so trailers may depend on its content, as a
        // checksum does. The source is released after this call, because Trailers is part of it.
        if (st->body.Trailers) trailers = st->body.Trailers();
        st->body = {};
        if (!trailers.empty()) {
            const std::vector<nghttp2_nv> nv = MakeNv(trailers);
            // The trailers carry END_STREAM in place of the last DATA frame. If they could not be
            // queued the flag stays unset, so the DATA frame ends the stream and the peer is not
            // left waiting.
            if (nghttp2_submit_trailer(session, id, nv.data(), nv.size()) == 0)
                *dataFlags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
        return static_cast<ssize_t>(r.size);
    }
    // An empty DATA frame would say nothing (and is what a flood is made of): wait instead.
    if (r.size == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(r.size);
}

// Returns the bytes taken, 0 for empty input or a failed session. The events fire inside this
// call, before it returns.
std::size_t THttp2Session::Receive(const char* data, std::size_t len) {
    if (Failed() || len == 0) return 0;
    // Keeps a message from earlier input out of the error text of this one.
    libMessage_.clear();
    const ssize_t rv = nghttp2_session_mem_recv(session_, Bytes(data), len);
    if (rv < 0) {
        Fail("HTTP/2 input refused", static_cast<int>(rv));
        return 0;
    }
    return static_cast<std::size_t>(rv);
}

// Does not look at Failed, unlike WantRead, so that a last GOAWAY can still be written.
bool THttp2Session::WantWrite() const {
    return gatheredSent_ < gathered_.size() || !direct_.empty() || nghttp2_session_want_write(session_) != 0;
}

bool THttp2Session::WantRead() const {
    return !Failed() && nghttp2_session_want_read(session_) != 0;
}

// Expects gathered_ and direct_ to be drained. Copies short frames together until nghttp2 has no
// more or a frame comes that must go out from its own buffer.
void THttp2Session::FetchOutput() {
    for (;;) {
        const std::uint8_t* p = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &p);
        // Frames gathered before the error stay in gathered_ and can still be sent.
        if (n < 0) {
            Fail("HTTP/2 output failed", static_cast<int>(n));
            return;
        }
        if (n == 0) {
            // Everything owed went out: no acknowledgement waits any more.
            pingAcksOwed_ = settingsAcksOwed_ = 0;
            return;
        }
        const auto len = static_cast<std::size_t>(n);
        // A 17-byte PING and a 9-byte SETTINGS acknowledgement become one send of 26 bytes; a
        // 4000-byte DATA frame after them ends the loop as direct_.
        if (len < GatherBelow && gathered_.size() + len <= GatherLimit) {
            gathered_.append(reinterpret_cast<const char*>(p), len);
            continue;
        }
        // Valid until the next nghttp2_session_mem_send, which waits until it is all consumed.
        direct_ = View(p, len);
        return;
    }
}

// Gives the same bytes again until Consumed is told of them, so a partial send needs no
// bookkeeping by the owner. Empty means nothing to send now.
std::string_view THttp2Session::PendingOutput() {
    // Gathered bytes were produced before direct_ and must leave first, or frames would reach the
    // peer out of order.
    if (gatheredSent_ < gathered_.size()) return std::string_view(gathered_).substr(gatheredSent_);
    if (!direct_.empty()) return direct_;
    // Reached when both buffers are drained; asking nghttp2 for more any earlier would invalidate
    // direct_.
    gathered_.clear();
    gatheredSent_ = 0;
    FetchOutput();
    if (!gathered_.empty()) return gathered_;
    return direct_;
}

// Takes the number of bytes sent from the view PendingOutput last returned. A count beyond that
// view is cut off and not carried into direct_.
void THttp2Session::Consumed(std::size_t n) {
    if (gatheredSent_ < gathered_.size()) {
        gatheredSent_ += std::min(n, gathered_.size() - gatheredSent_);
        return;
    }
    direct_.remove_prefix(std::min(n, direct_.size()));
}

// Checks names before nghttp2 sees them, so the owner gets a text naming the field. With
// wantPseudo false a name starting with ':' is refused, as SubmitResponse adds :status itself.
bool THttp2Session::CheckFields(const THttp2Fields& fields, bool wantPseudo) {
    bool regularSeen = false;
    for (const THttp2Field& f : fields) {
        if (f.name.empty()) {
            submitError_ = "a header field without a name";
            return false;
        }
        if (std::any_of(f.name.begin(), f.name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            submitError_ = "header field name \"" + f.name + "\" is not lower-case, as HTTP/2 requires";
            return false;
        }
        if (f.name[0] == ':') {
            if (!wantPseudo) {
                submitError_ = "pseudo-header field \"" + f.name + "\" has no place here";
                return false;
            }
            if (regularSeen) {
                submitError_ = "pseudo-header field \"" + f.name + "\" after a regular field";
                return false;
            }
            continue;
        }
        regularSeen = true;
        // HTTP/2 allows te with the single value "trailers"; "te: gzip" is refused.
        if (IsConnectionSpecific(f.name) || (f.name == "te" && f.value != "trailers")) {
            submitError_ = "connection-specific field \"" + f.name + "\" has no place in HTTP/2";
            return false;
        }
    }
    return true;
}

// Leaves submitError_ untouched on success, and several callers do not clear it, so the text
// counts only after a false result.
bool THttp2Session::SubmitDone(int rv, const char* what) {
    if (rv == 0) return true;
    submitError_ = std::string(what) + " not submitted: " + LibErrorText(rv);
    return false;
}

// Returns the new stream id or a negative nghttp2 error code, with the reason in submitError_.
std::int32_t THttp2Session::SubmitRequest(const THttp2Fields& fields, THttp2BodySource body) {
    submitError_.clear();
    if (role_ != THttp2Role::h2Client) {
        submitError_ = "a server session sends no requests";
        return NGHTTP2_ERR_INVALID_STATE;
    }
    if (!CheckFields(fields, true)) return NGHTTP2_ERR_INVALID_ARGUMENT;
    // Reading name[0] relies on CheckFields having refused empty names.
    if (fields.empty() || fields[0].name[0] != ':') {
        submitError_ = "a request begins with its pseudo-header fields (:method, :scheme, :authority, :path)";
        return NGHTTP2_ERR_INVALID_ARGUMENT;
    }
    const std::vector<nghttp2_nv> nv = MakeNv(fields);
    nghttp2_data_provider prd{};
    prd.read_callback = &THttp2Callbacks::DataRead;
    // Without a body no provider is passed, and nghttp2 sets END_STREAM on the HEADERS frame
    // itself.
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), body.Read ? &prd : nullptr, nullptr);
    if (id < 0) {
        submitError_ = "request not submitted: " + LibErrorText(id);
        return id;
    }
    // The id is known only now. Storing the body after the submit works because nghttp2 asks for
    // data when output is fetched, not here.
    Stream(id).body = std::move(body);
    return id;
}

bool THttp2Session::SubmitResponse(std::int32_t stream, int status, const THttp2Fields& fields,
                                   THttp2BodySource body) {
    submitError_.clear();
    if (role_ != THttp2Role::h2Server) {
        submitError_ = "a client session sends no responses";
        return false;
    }
    // HTTP/2 has no 101, since it does not switch protocols by Upgrade.
    if (status < 100 || status > 999 || status == 101) {
        submitError_ = "status " + std::to_string(status) + " cannot be sent over HTTP/2";
        return false;
    }
    TStream* st = FindStream(stream);
    if (st == nullptr) {
        submitError_ = "stream " + std::to_string(stream) + " is not open";
        return false;
    }
    if (!CheckFields(fields, false)) return false;
    const THttp2Field statusField{":status", std::to_string(status)};
    const std::vector<nghttp2_nv> nv = MakeNv(fields, &statusField);
    // An informational head leaves the stream open for the final response, and body is not used
    // for it.
    if (status < 200) {
        const int rv = nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, nv.data(),
                                              nv.size(), nullptr);
        // Positive results, which nghttp2 uses for new stream ids, count as success; negative ones
        // stay errors.
        return SubmitDone(std::min(rv, 0), "informational response");
    }
    // Must come before the submit, which looks at st->body.Read to decide whether a provider is
    // passed.
    st->body = std::move(body);
    nghttp2_data_provider prd{};
    prd.read_callback = &THttp2Callbacks::DataRead;
    return SubmitDone(
        nghttp2_submit_response(session_, stream, nv.data(), nv.size(), st->body.Read ? &prd : nullptr),
        "response");
}

bool THttp2Session::SubmitRstStream(std::int32_t stream, std::uint32_t errorCode) {
    return SubmitDone(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, errorCode),
                      "RST_STREAM");
}

bool THttp2Session::SubmitGoaway(std::uint32_t errorCode, std::string_view debugData,
                                 std::int32_t lastStream) {
    // Noted before the frame is queued, so that FrameSend recognises it as ours and does not fail
    // the session.
    ownGoawayCode_ = errorCode;
    // A negative value stands for the last stream nghttp2 has processed, which tells the peer what
    // it may retry elsewhere.
    if (lastStream < 0) lastStream = nghttp2_session_get_last_proc_stream_id(session_);
    return SubmitDone(nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, lastStream, errorCode,
                                            Bytes(debugData.data()), debugData.size()),
                      "GOAWAY");
}

bool THttp2Session::SubmitPing(const std::uint8_t (&opaque)[8]) {
    return SubmitDone(nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, opaque), "PING");
}

bool THttp2Session::SubmitSettings(const std::vector<THttp2Setting>& settings) {
    std::vector<nghttp2_settings_entry> iv;
    iv.reserve(settings.size());
    for (const THttp2Setting& s : settings)
        iv.push_back({s.id, s.value});
    return SubmitDone(nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size()), "SETTINGS");
}

// Needed after a body read returned no bytes without ending: nghttp2 then leaves the stream alone
// until this call. False if the stream has no waiting body.
bool THttp2Session::ResumeBody(std::int32_t stream) {
    return SubmitDone(nghttp2_session_resume_data(session_, stream), "body");
}

// Reports bytes taken from OnData so the peer may send more. A stream id credits both that stream
// and the connection, 0 the connection alone; reporting the same bytes under both would count them
// twice for the connection.
bool THttp2Session::Consume(std::int32_t stream, std::size_t n) {
    return SubmitDone(stream == 0 ? nghttp2_session_consume_connection(session_, n)
                                  : nghttp2_session_consume(session_, stream, n),
                      "window update");
}

// The size is the window wanted, not an increment; stream 0 is the connection.
bool THttp2Session::SetLocalWindowSize(std::int32_t stream, std::int32_t size) {
    return SubmitDone(nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, stream, size),
                      "window size");
}

// Until the peer's SETTINGS arrive this gives nghttp2's starting values, such as 65535 for the
// initial window.
std::uint32_t THttp2Session::RemoteSetting(std::uint16_t id) const {
    return nghttp2_session_get_remote_settings(session_, static_cast<nghttp2_settings_id>(id));
}

// What we may still send. DATA is held to both windows, so a stream with room still waits while
// the connection's is 0. An unknown stream gives -1.
std::int32_t THttp2Session::RemoteWindowSize(std::int32_t stream) const {
    return stream == 0 ? nghttp2_session_get_remote_window_size(session_)
                       : nghttp2_session_get_stream_remote_window_size(session_, stream);
}

} // namespace lp
