// The text a call raises, for tests that compare error messages.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "dispatch/IcsUtils.h"

namespace lp::test {

// The message of the E that f raises; "<no exception>" when it returns, and the class named
// wrong when another exception comes (so that no expected text can match by chance).
template <class E = Exception> std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception class: ") + e.what();
    }
    return "<no exception>";
}

} // namespace lp::test
