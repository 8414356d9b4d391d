// The HTTP client as most tests want it: a URL, a stream for the body, a timeout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/IcsHttpProt.h"

namespace lp::test {

// A client for url whose body goes to rcvd, ending a request after timeoutSec seconds of silence.
std::unique_ptr<THttpCli> NewClient(const std::string& url, TStream* rcvd, std::uint32_t timeoutSec = 10);

} // namespace lp::test
