// The layer of the synchronous wait operations: it adds a wait that pumps the component's
// messages until a flag is set, and overrides nothing.
#pragma once

#include "socket/TCustomLineWSocket.h"

namespace lp {

// What WaitUntilReady and Synchronize answer on a time-out or when the component is terminated.
constexpr int WSocketSyncTimeoutResult = 12001;

class TCustomSyncWSocket : public TCustomLineWSocket {
public:
    explicit TCustomSyncWSocket(TComponent* owner = nullptr);

    // Time limit of WaitUntilReady in milliseconds; 0: none.
    std::uint32_t LineWaitTimeout() const { return lineWaitTimeout_; }
    void SetLineWaitTimeout(std::uint32_t value) { lineWaitTimeout_ = value; }

    // Pumps messages until doneFlag is set (0), the time limit passes or the component is
    // terminated (WSocketSyncTimeoutResult).
    virtual int WaitUntilReady(bool& doneFlag);
    // Clears doneFlag, calls proc when given, then waits as WaitUntilReady.
    virtual int Synchronize(const std::function<void()>& proc, bool& doneFlag);

private:
    std::uint32_t lineWaitTimeout_ = 0;
    std::uint32_t lineWaitStart_ = 0; // the tick the running wait started at
};

} // namespace lp
