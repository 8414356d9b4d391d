// The application object of the window program: runs the dispatch layer's messages and
// window timers inside Qt's event loop on the main thread.
//
// The thread's epoll descriptor holds the queue's eventfd, the timer descriptor and the
// watched sockets, so one QSocketNotifier on it covers everything. Each activation drains a
// bounded batch and re-signals when more remain, so Qt's own events get their turn. Posts
// from the main thread itself do not write the eventfd, so the queue is re-checked whenever
// Qt is about to block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Application.h"

class QEventLoop;
class QObject;
class QSocketNotifier;

namespace lp {

class TQtApplication final : public IApplication {
public:
    // Messages dispatched per activation of the notifier.
    static constexpr std::size_t BatchSize = 64;

    // Create on the main thread after the QApplication; install with SetApplication.
    TQtApplication();
    ~TQtApplication() override;
    TQtApplication(const TQtApplication&) = delete;
    TQtApplication& operator=(const TQtApplication&) = delete;

    // Dispatches every message waiting now, then lets Qt handle its pending events.
    void ProcessMessages() override;
    // Runs a nested event loop until queue activity, the timeout or the application's end.
    // Returns at once when a message is already waiting or the application is ending.
    void WaitForInput(std::uint32_t timeoutMs) override;
    bool Terminated() const override;
    // Ends every running wait and the application's loop.
    void Terminate() override;

    // Nested waits running now (for tests).
    std::size_t ActiveWaitCount() const { return waits_.size(); }

private:
    struct Wait {
        QEventLoop* loop;
        bool ended; // ended by us (input or timeout), not by the application quitting
    };
    void QueueReady();
    void EndWaits();
    void CheckQuitMessage();

    // Parent of the connections, so that they go with this object.
    std::unique_ptr<QObject> context_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<Wait*> waits_;
    bool terminated_ = false;
};

} // namespace lp
