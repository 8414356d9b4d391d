/*
 * Runs the calling thread's message queue for programs without a window system and hands out the
 * process-wide application object; ProcessMessages drains the queue until a WM_QUIT sets the
 * terminated flag, after which headless waits return at once.
 */
#include "platform/Application.h"

#include "platform/Messaging.h"

namespace lp {

void THeadlessApplication::ProcessMessages() {
    MSG m;
    while (PeekMessageA(m, 0, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
            terminated_ = true;
            break;
        }
        TranslateMessage(m);
        DispatchMessageA(m);
    }
}

void THeadlessApplication::WaitForInput(std::uint32_t timeoutMs) {
    if (!terminated_) MsgWaitForInput(timeoutMs);
}

namespace {
IApplication* g_installed = nullptr;
THeadlessApplication& DefaultApp() {
    static THeadlessApplication app;
    return app;
}
} // namespace

IApplication& Application() { return g_installed ? *g_installed : DefaultApp(); }

void SetApplication(IApplication* app) { g_installed = app; }

} // namespace lp
