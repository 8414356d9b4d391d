// Message pumping for the tests whose sockets and clients work asynchronously on this thread.
#pragma once

#include <functional>

namespace lp::test {

// Counts the messages dispatched by PumpOnce, so a test can tell whether two events came from
// the same notification.
int& DispatchTurn();

// Waits up to waitMs for input, then dispatches every message that waits.
void PumpOnce(int waitMs);
// Pumps messages until done() or the deadline; returns done().
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// PumpUntil with the longer default deadline of the HTTP tests.
inline bool PumpUntilDone(const std::function<bool()>& done, int timeoutMs = 10000) {
    return PumpUntil(done, timeoutMs);
}
// Pumps messages for ms milliseconds.
void PumpFor(int ms);

} // namespace lp::test
