// The endpoints of serve (those ServeEndpointHelp lists): a request routed by its path to its
// answer, a response record (ServeResponse.h) that knows nothing of the protocol carrying it.
// One TServeEndpoints per connection, for what belongs to a connection (the NTLM challenge sent
// on it); what belongs to the server (the Digest nonces, the NTLM account) comes from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/IcsWndControl.h"
#include "server/ServeAuth.h"
#include "server/ServeRequestParser.h"
#include "server/ServeResponse.h"

namespace lp {

class TServeServer;

// The CODE of /h2/rst/CODE and /h2/goaway/CODE: a number (up to 2^32-1, codes HTTP/2 does not
// define included) or the name of one it defines ("INTERNAL_ERROR", in any case); false for
// anything else.
bool ServeParseHttp2Code(const std::string& text, std::uint32_t& code);

// Where an answer goes, once: at once, or later from the message loop (/delay).
using TServeRespond = std::function<void(TServeResponse response)>;

// An answer that goes when its time is up (/delay). Freeing it first cancels the answer; it
// must not be freed from within respond (its own timer's event).
class TServeLater {
public:
    TServeLater(TIcsWndControl& timerOwner, std::uint32_t ms, TServeResponse response, TServeRespond respond);
    ~TServeLater();
    TServeLater(const TServeLater&) = delete;
    TServeLater& operator=(const TServeLater&) = delete;

private:
    TIcsTimer timer_;
    TServeResponse response_;
    TServeRespond respond_;
};

class TServeEndpoints {
public:
    // timerOwner: the component whose window runs the timers of /delay and /drip. log: a line
    // about this connection for the server's log (no line end).
    TServeEndpoints(TServeServer& server, TIcsWndControl& timerOwner,
                    std::function<void(const std::string&)> log);

    // Answers req through respond: at once, or for /delay later, when the wait it returns (to be
    // kept until then) runs out.
    [[nodiscard]] std::unique_ptr<TServeLater> Answer(const TServeRequest& req, const TServeRespond& respond);

private:
    // The answer to req; waitMs: how long it waits before it goes (0: at once).
    TServeResponse Route(const TServeRequest& req, std::uint32_t& waitMs);
    static TServeResponse Status(const std::string& arg);
    // /h2/rst/CODE and /h2/goaway/CODE (seg: "h2", "rst" or "goaway", CODE).
    static TServeResponse Http2Fault(const TServeRequest& req, const std::vector<std::string>& seg);
    static TServeResponse Echo(const TServeRequest& req);
    TServeResponse Drip(const TServeRequest& req);

    TServeServer& server_;
    TIcsWndControl& timerOwner_;
    std::function<void(const std::string&)> log_;
    TServeNtlmEndpoint ntlm_;
};

} // namespace lp
