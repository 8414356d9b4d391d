// The application object seen by the network code: process pending messages, wait for
// input, terminated flag, quit. Headless programs use the plain implementation over the
// thread's queue; the window program installs its own adaptor. No Qt header here.
#pragma once

#include <cstdint>

namespace lp {

class IApplication {
public:
    virtual ~IApplication() = default;
    // Dispatches the messages waiting for the main thread, without waiting.
    virtual void ProcessMessages() = 0;
    // Waits up to timeoutMs for input (a message or a ready socket) or until quit.
    virtual void WaitForInput(std::uint32_t timeoutMs) = 0;
    virtual bool Terminated() const = 0;
    virtual void Terminate() = 0;
};

// The plain implementation over the calling thread's message queue.
class THeadlessApplication final : public IApplication {
public:
    void ProcessMessages() override;
    void WaitForInput(std::uint32_t timeoutMs) override;
    bool Terminated() const override { return terminated_; }
    void Terminate() override { terminated_ = true; }

private:
    bool terminated_ = false;
};

// The installed application; a headless one until SetApplication is called.
IApplication& Application();
// Installs an application (not owned); nullptr returns to the headless default.
void SetApplication(IApplication* app);

} // namespace lp
