// The settings of an HTTP request, apart from the client that carries it out: what the
// client's published properties read and write, in one record that an application can fill,
// keep and hand over whole (THttpCli::SetRequestOptions).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dispatch/IcsSet.h"
#include "http/HttpAddressOverrides.h"
#include "socket/IcsWSocketTypes.h"
#include "socket/TCustomSocksWSocket.h"

namespace lp {

enum class THttpCliOption : std::uint8_t {
    httpoNoBasicAuth = 0,
    httpoNoNTLMAuth = 1,
    httpoNoDigestAuth = 2,
    httpoBandwidthControl = 3,
    httpoEnableContentCoding = 4,
    httpoUseQuality = 5,
};
using THttpCliOptions = TIcsSet<THttpCliOption>;

enum class THttpAuthType : std::uint8_t {
    httpAuthNone = 0,
    httpAuthBasic = 1,
    httpAuthNtlm = 2,
    httpAuthDigest = 3
};

// Bound of one response header line: a peer that never sends LF cannot make the receive
// buffer grow without end.
constexpr int MaxHeaderLineLength = 65536;
// Defaults of the bounds of a whole response header and of the challenges kept from it: a
// peer that sends header lines without end cannot make the client keep them without end.
constexpr int DefaultMaxHeaderSize = 262144;
constexpr int DefaultMaxAuthChallenges = 64;

// The request body's block: read from the stream and sent at a time (THttpCli::SendBlockSize).
constexpr int DefaultSendBlockSize = 65536;

// Whether requests go over HTTP/2: never, when the server chooses it by ALPN (TLS only; "h2"
// and "http/1.1" are offered), or at once without asking (over TLS ALPN offers "h2" alone; in
// clear text the connection begins with the HTTP/2 preface).
enum class THttp2Use : std::uint8_t { h2Off = 0, h2Alpn = 1, h2PriorKnowledge = 2 };

struct THttpRequestOptions {
    // Where the request goes, and through what.
    std::string url;
    std::string proxy;
    std::string proxyPort = "80";
    std::string localAddr = "0.0.0.0";
    std::string localAddr6 = "::";
    TSocketFamily socketFamily = TSocketFamily::sfIPv4;
    THttpIpResolve ipResolve = THttpIpResolve::ipWhatever;
    std::vector<THttpResolveEntry> resolveEntries;
    std::vector<THttpConnectToEntry> connectToEntries;
    std::string socksServer, socksLevel = "5", socksPort, socksUsercode, socksPassword;
    TSocksAuthentication socksAuthentication = TSocksAuthentication::socksNoAuthentication;

    // Credentials and the schemes that send them without a challenge.
    std::string username, password, proxyUsername, proxyPassword;
    THttpAuthType serverAuth = THttpAuthType::httpAuthNone;
    THttpAuthType proxyAuth = THttpAuthType::httpAuthNone;

    // The request: version, method, header lines.
    std::string requestVer = "1.0";
    THttp2Use http2 = THttp2Use::h2Off;
    std::string customMethod;
    std::string connection, proxyConnection;
    std::string agent = "Mozilla/4.0";
    std::string accept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
    std::string acceptLanguage, reference, sender;
    bool noCache = false;
    double modifiedSince = 0;
    std::string cookie;
    std::string contentTypePost = "application/x-www-form-urlencoded";
    std::vector<std::string> extraHeaders;

    // Relocation, bounds, rate and the switches of THttpCliOption (content codings among them).
    bool followRelocation = true;
    int locationChangeMaxCount = 5;
    bool locationTrusted = false;
    std::uint32_t timeout = 30;
    int maxHeaderSize = DefaultMaxHeaderSize;
    int maxAuthChallenges = DefaultMaxAuthChallenges;
    int bandwidthLimit = 10000;
    int bandwidthSampling = 1000;
    int sendBlockSize = DefaultSendBlockSize;
    THttpCliOptions options;
};

} // namespace lp
