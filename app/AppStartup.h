// The process-wide start-up and shut-down of the network units, run before the
// application object exists and after it is gone. No library is loaded here: the socket
// library and OpenSSL load on first use.
#pragma once

namespace lp {

// In order: thread timers, dispatch windows, socket interface, socket and TLS locks.
void StartNetworkUnits();
// The reverse order of StartNetworkUnits.
void StopNetworkUnits();

} // namespace lp
