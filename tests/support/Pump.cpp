/*
 * Runs the calling thread's message queue so that asynchronous work advances while a test waits.
 */
#include "support/Pump.h"

#include <chrono>

#include "platform/Messaging.h"

namespace lp::test {

int& DispatchTurn() {
    static int turn = 0;
    return turn;
}

void PumpOnce(int waitMs) {
    MsgWaitForInput(static_cast<DWORD>(waitMs));
    MSG m;
    while (PeekMessageA(m, 0, 0, 0, PM_REMOVE)) {
        // Raised before the dispatch, so a handler already sees its own message's number.
        ++DispatchTurn();
        DispatchMessageA(m);
    }
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // Checked after done(), so a condition already met succeeds even with timeoutMs 0.
        if (std::chrono::steady_clock::now() >= end) return false;
        PumpOnce(5);
    }
    return true;
}

void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
}

} // namespace lp::test
