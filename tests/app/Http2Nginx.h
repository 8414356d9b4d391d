// nginx whose TLS port speaks HTTP/2 as well, for the window and linkprobe-cli tests.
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

} // namespace lp::test
