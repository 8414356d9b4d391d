// The client's protocol log as the parts of the client that have no logger of their own write
// to it: whether a level is logged, and a line at that level. The client hands its own
// CheckLogOptions and DebugLog in; a part made without a client (a test) logs where it likes.
#pragma once

#include <functional>
#include <string_view>

#include "dispatch/IcsLogger.h"

namespace lp {

struct THttpLogHook {
    std::function<bool(TLogOption)> check;
    std::function<void(TLogOption, std::string_view)> write;

    bool Check(TLogOption option) const { return check && check(option); }
    void Write(TLogOption option, std::string_view msg) const {
        if (write) write(option, msg);
    }
};

} // namespace lp
