/*
 * Builds the answer records and settles what an answer leaves out and how its size is logged. A
 * streamed answer starts as a whole one with an empty body and then gets its source, so both kinds
 * take their reason phrase from the same place.
 */
#include "server/ServeResponse.h"

#include <nlohmann/json.hpp>

#include "server/ServeRequestParser.h"

namespace lp {

TServeResponse MakeServeResponse(int status, std::string contentType, std::string body, TServeFields fields) {
    TServeResponse r;
    r.status = status;
    r.reason = ServeReasonPhrase(status);
    r.contentType = std::move(contentType);
    r.fields = std::move(fields);
    r.body = std::move(body);
    return r;
}

TServeResponse MakeServeStream(int status, std::string contentType,
                               std::unique_ptr<TServeBodySource> source) {
    TServeResponse r = MakeServeResponse(status, std::move(contentType), std::string());
    r.source = std::move(source);
    return r;
}

bool ServeNoBody(const TServeRequest& req, int status) {
    return req.method == "HEAD" || status < 200 || status == 204 || status == 304;
}

// Narrower than ServeNoBody: an answer to HEAD or a 304 has no body, yet may still carry
// Content-Type and a length field.
bool ServeNoContent(int status) {
    return status < 200 || status == 204;
}

std::string ServeLoggedSize(const TServeRequest& req, const TServeResponse& response) {
    if (ServeNoBody(req, response.status)) return "0";
    if (!response.source) return std::to_string(response.body.size());
    const std::optional<std::uint64_t> size = response.source->Size();
    return size ? std::to_string(*size) : "-";
}

std::string ServeJsonText(const nlohmann::json& value) {
    // dump throws on strings that are not valid UTF-8, so callers must encode such bytes
    // beforehand.
    return value.dump(2) + "\n";
}

} // namespace lp
