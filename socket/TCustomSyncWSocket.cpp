#include "socket/TCustomSyncWSocket.h"

namespace lp {

TCustomSyncWSocket::TCustomSyncWSocket(TComponent* owner) : TCustomLineWSocket(owner) {}

int TCustomSyncWSocket::WaitUntilReady(bool& doneFlag) {
    lineWaitStart_ = GetTickCount();
    while (!doneFlag) {
        if ((lineWaitTimeout_ > 0 && TickDiff(lineWaitStart_, GetTickCount()) >= lineWaitTimeout_) ||
            Terminated())
            return WSocketSyncTimeoutResult;
        PumpMessages();
        // Sleep until input arrives (bounded, so a flag set elsewhere is seen soon)
        // rather than spin on an empty queue.
        if (!doneFlag) MsgWaitForInput(10);
    }
    return 0;
}

int TCustomSyncWSocket::Synchronize(const std::function<void()>& proc, bool& doneFlag) {
    doneFlag = false;
    if (proc) proc();
    return WaitUntilReady(doneFlag);
}

} // namespace lp
