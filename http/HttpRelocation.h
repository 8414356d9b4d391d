// Relocation of the HTTP client: a redirect (300 with a Location, 301, 302, 303, 307, 308)
// makes the same request go to the target its Location names, resolved against the request's
// URL, on the same connection when the endpoint stays the same and the connection
// stays open, otherwise after closing it. THttpRelocation decides, from the status and the
// Location, where the next request goes and with which method, and counts the relocations of a
// request; the client's steps (HttpRelocation.cpp) carry it out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace lp {

// The request kinds (http/IcsHttpProt.h).
enum class THttpRequest : std::uint8_t;

// S up to and including the last "/" or ":" before its first "?" (or its end); empty when there
// is none. (A Location is resolved with ResolveReference, which takes the directory of the path
// alone.)
std::string UrlDirectory(const std::string& s);

// The request a Location came in answer to.
struct THttpRelocationRequest {
    std::string protocol;   // "http" or "https"
    std::string host, port; // connected to; without a proxy the target's host and port
    std::string targetHost, targetPort;
    // The request target: the path (and query), through a proxy the absolute URL.
    std::string path;
    THttpRequest request{};
    bool proxy = false; // the request went through an HTTP proxy
    bool followRelocation = true;
};

enum class THttpLocationKind : std::uint8_t {
    None,       // not followed and not reported: the response is the final one
    Reported,   // a PUT's or PATCH's: kept in Location, never followed
    Refused,    // it would be followed but is not: the response is the final one (Error says why)
    SameServer, // through the proxy to the same origin: only the request target changes
    NewTarget,  // another target: protocol, host, port and request target
};

// Where a Location sends the request.
struct THttpRelocationStep {
    THttpLocationKind kind = THttpLocationKind::None;
    // What Location reports: the value (Reported), the resolved URL with its fragment.
    std::string location;
    // The next request target (SameServer, NewTarget), escaped as it goes out.
    std::string requestTarget;
    // NewTarget: the target's protocol and host, and its port (the default one of the protocol
    // when the Location names none).
    std::string protocol, host, port;
    // NewTarget: the credentials the Location carries, empty when it carries none.
    std::string user, pass;
};

// Asked when a request has relocated more often than allowed: allowMore (false) lets it go on.
using THttpRelocationExceededHook = std::function<void(int count, bool& allowMore)>;

class THttpRelocation {
public:
    // A Location header field of the response with status to the request current.
    THttpRelocationStep Decide(int status, const std::string& value, const THttpRelocationRequest& current);
    // A 303 (but for HEAD), or a 301 or 302 to a POST, continues as a GET.
    static bool ChangesToGet(int status, THttpRequest request);
    // Counts a relocation: false when it exceeds maxCount and exceeded does not allow more.
    bool Count(int maxCount, const THttpRelocationExceededHook& exceeded);

    // The relocations of the request under way.
    int CurCount() const { return count_; }
    void ResetCount() { count_ = 0; }
    // Why the response's Location was not followed although it would have been (it held a CR,
    // LF or NUL byte, or a host no request may name); empty otherwise. A refused Location
    // leaves the response the final one: a later Location of it is not followed.
    const std::string& Error() const { return error_; }
    void ClearError() { error_.clear(); }

private:
    THttpRelocationStep Refuse(const std::string& value, const std::string& why);

    int count_ = 0;
    std::string error_;
};

} // namespace lp
