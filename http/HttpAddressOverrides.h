// Where a request connects when the user says so rather than the name system: curl's
// --resolve (HOST:PORT goes to given addresses, no look-up) and --connect-to (HOST:PORT goes
// to another host and port, which is then looked up as usual or taken from --resolve), and
// curl's -4 / -6 (the address family a connection may use). The URL's host stays in the Host
// line, the TLS server name and the certificate check: only the connection goes elsewhere.
//
// The parse functions read curl's syntax and say what is wrong in words a person can act on;
// THttpCli (SetResolveEntries, SetConnectToEntries, SetIpResolve) applies the entries to each
// request and relocation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lp {

// One --resolve entry. host is kept without brackets ("::1" for "[::1]") and compared without
// regard to case; "*" matches any host, after every entry that names one. port is the decimal
// port or "*" (any port). addrs are numeric, IPv6 ones without brackets, tried in order until
// one connects.
struct THttpResolveEntry {
    std::string host;
    std::string port;
    std::vector<std::string> addrs;
};

// One --connect-to entry: a request to host:port connects to connectHost:connectPort. An empty
// host or port matches any; an empty connectHost or connectPort keeps the request's own. Hosts
// are kept without brackets and compared without regard to case.
struct THttpConnectToEntry {
    std::string host, port, connectHost, connectPort;
};

// curl's -4 / -6: ipWhatever leaves the family to the client's SocketFamily (a literal
// address of either family is used as it is); ipV4Only and ipV6Only look names up in that
// family only, refuse a literal address of the other, and skip --resolve addresses of the
// other. A name under "localhost" looked up for one family only gives that family's loopback
// when the system's resolver has none for it (::1 with -6 although /etc/hosts may name
// 127.0.0.1 only).
enum class THttpIpResolve : std::uint8_t { ipWhatever = 0, ipV4Only = 1, ipV6Only = 2 };

// Where the address of a connection came from.
enum class THttpLookupSource : std::uint8_t {
    Dns = 0,             // the name was looked up
    ResolveOption = 1,   // a --resolve entry gave the addresses
    ConnectToOption = 2, // a --connect-to entry named the host connected to (looked up or literal)
    Literal = 3,         // the host is an address: nothing to look up
};

// "dns", "resolve option", "connect-to option", "literal".
std::string LookupSourceName(THttpLookupSource source);

// How the connection last opened found its address (THttpCli::ConnectRoute).
struct THttpConnectRoute {
    std::string host, port;               // what the request names: the URL's (or the proxy's)
    std::string connectHost, connectPort; // where it connects, after --connect-to
    bool connectTo = false;               // a --connect-to entry applied
    THttpLookupSource source = THttpLookupSource::Dns;
    std::vector<std::string> addresses; // the addresses to try, in order (after the look-up)
};

// curl's "[+]HOST:PORT:ADDR[,ADDR]...": HOST may be an IPv6 address in brackets or "*", PORT a
// decimal 1..65535 or "*", each ADDR a numeric IPv4 or IPv6 address (in brackets or not). The
// "+" of curl (an entry that times out) is accepted and changes nothing, since entries last for
// the whole run; curl's "-HOST:PORT" (remove an entry) is refused. False with the reason in
// error, out untouched.
bool ParseResolveEntry(const std::string& text, THttpResolveEntry& out, std::string& error);

// curl's "HOST:PORT:CONNECT_HOST:CONNECT_PORT" (":CONNECT_PORT" may be left out): hosts may be
// IPv6 addresses in brackets, ports decimal 1..65535; any part may be empty. False with the
// reason in error, out untouched.
bool ParseConnectToEntry(const std::string& text, THttpConnectToEntry& out, std::string& error);

// The entry that applies to host:port: the first that names the host (without regard to
// case), else the first with the host "*"; nullptr when none does.
const THttpResolveEntry* FindResolveEntry(const std::vector<THttpResolveEntry>& entries,
                                          const std::string& host, const std::string& port);
// The first entry whose host and port match (empty ones match any); nullptr when none does.
const THttpConnectToEntry* FindConnectToEntry(const std::vector<THttpConnectToEntry>& entries,
                                              const std::string& host, const std::string& port);

} // namespace lp
