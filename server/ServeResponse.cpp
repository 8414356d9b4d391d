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

std::string ServeJsonText(const nlohmann::json& value) {
    return value.dump(2) + "\n";
}

} // namespace lp
