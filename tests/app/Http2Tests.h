// What the window's and linkprobe-cli's tests of HTTP/2 share: nginx whose TLS port speaks it,
// and the line of a timing text that names an exchange.
#pragma once

#include <string>

namespace lp::test {

// A server block for NginxPeer's extraServers that turns HTTP/2 on for the TLS port of the
// first server, chosen by ALPN (h2 when offered, else http/1.1). nginx keeps the listen options
// of one address and port together, whichever server names them: "http2" here is the port's.
// The block answers for a name no test asks for, so the first server serves everything.
inline std::string Http2OnTheTlsPort() {
    return "  server {\n    listen 127.0.0.1:@PORT@ http2;\n    server_name h2.invalid;\n  }\n";
}

// The first line of exchange n's block in a TRequestReport::TimingText ("Exchange 2: GET URL ->
// 200 over HTTP/2 (stream 3) (reused connection)"); empty when there is none.
inline std::string TimingExchangeLine(const std::string& timing, int n) {
    const std::string start = "Exchange " + std::to_string(n) + ": ";
    std::size_t at = timing.rfind(start, 0) == 0 ? 0 : timing.find("\n" + start);
    if (at == std::string::npos) return {};
    if (timing[at] == '\n') ++at;
    return timing.substr(at, timing.find('\n', at) - at);
}

} // namespace lp::test
