#include "app/QtApplication.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/Messaging.h"

namespace lp {

namespace {

// The longest ProcessMessages dispatches before Qt's own events get their turn.
constexpr std::chrono::milliseconds DispatchSlice{20};

} // namespace

TQtApplication::TQtApplication() : context_(std::make_unique<QObject>()) {
    notifier_ = std::make_unique<QSocketNotifier>(queue::EventFd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, context_.get(), [this] { QueueReady(); });
    if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance()) {
        QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, context_.get(),
                         [] { queue::SignalIfPending(); });
    }
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, context_.get(), [this] {
        terminated_ = true;
        EndWaits();
    });
    // Messages may be waiting from before; make sure the first turn of the loop sees them.
    queue::SignalIfPending();
}

TQtApplication::~TQtApplication() {
    if (&Application() == this) SetApplication(nullptr);
    notifier_.reset();
    context_.reset();
}

void TQtApplication::QueueReady() {
    // The drain is re-entrant: a handler may start a wait, whose nested loop comes back here.
    queue::PollIo();
    if (queue::DispatchBatch(BatchSize)) queue::SignalIfPending();
    EndWaits();
    CheckQuitMessage();
}

void TQtApplication::EndWaits() {
    for (Wait* w : waits_) {
        w->ended = true;
        w->loop->quit();
    }
}

void TQtApplication::CheckQuitMessage() {
    if (queue::QuitReceived() && !terminated_) Terminate();
}

void TQtApplication::ProcessMessages() {
    queue::PollIo();
    // Bounded in number and in time, so that handlers that keep posting to themselves cannot
    // hold the thread: a TLS download posts its next read itself, and with its protocol log
    // on ten thousand of them take a second, in which the window would not repaint.
    std::size_t rounds = MaxQueuedMessages / BatchSize + 1;
    const auto until = std::chrono::steady_clock::now() + DispatchSlice;
    while (rounds-- > 0 && queue::DispatchBatch(BatchSize) && std::chrono::steady_clock::now() < until) {
    }
    queue::SignalIfPending();
    CheckQuitMessage();
    QCoreApplication::processEvents();
}

void TQtApplication::WaitForInput(std::uint32_t timeoutMs) {
    if (Terminated()) return;
    if (QueuedMessageCount() > 0) return;
    QEventLoop loop;
    Wait wait{&loop, false};
    waits_.push_back(&wait);
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&wait] {
        wait.ended = true;
        wait.loop->quit();
    });
    if (timeoutMs != INFINITE) timer.start(static_cast<int>(std::min<std::uint32_t>(timeoutMs, INT_MAX)));
    loop.exec();
    waits_.erase(std::find(waits_.begin(), waits_.end(), &wait));
    // Only the application's exit ends a nested loop without us; once it has, every new
    // loop returns at once, so the wait must report the end.
    if (!wait.ended) terminated_ = true;
}

bool TQtApplication::Terminated() const {
    return terminated_ || QCoreApplication::closingDown();
}

void TQtApplication::Terminate() {
    terminated_ = true;
    EndWaits();
    QCoreApplication::quit();
}

} // namespace lp
