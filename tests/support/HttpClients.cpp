/*
 * Sets up an HTTP client for a test and hands its ownership to the caller.
 */
#include "support/HttpClients.h"

namespace lp::test {

std::unique_ptr<THttpCli> NewClient(const std::string& url, TStream* rcvd, std::uint32_t timeoutSec) {
    auto c = std::make_unique<THttpCli>();
    c->SetURL(url);
    c->SetRcvdStream(rcvd);
    c->SetTimeout(timeoutSec);
    return c;
}

} // namespace lp::test
