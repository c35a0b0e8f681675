#pragma once

#include <QObject>

#include <coroutine>

namespace nuv {

// Lets one coroutine wait until something calls wake(). The coroutine
// resumes from the event loop, never inside wake(), so wake() may be called
// from anywhere: a signal of the object being waited for, a loop over many
// waiters, a destructor. The waiting coroutine re-checks its condition after
// each wake.
//
// Connect signals with context() and the waker(): the connections end with
// the waiter's Qt side, which lives on until the event loop deletes it, so a
// signal that comes after the waiter has gone does nothing.
class EventWaiter {
public:
    EventWaiter();
    ~EventWaiter();
    EventWaiter(const EventWaiter &) = delete;
    EventWaiter &operator=(const EventWaiter &) = delete;

    class Core : public QObject {
    public:
        void wake();
        std::coroutine_handle<> waiting;
    };

    QObject *context() const { return core_; }
    auto waker() const
    {
        return [core = core_] { core->wake(); };
    }
    void wake() { core_->wake(); }

    struct Awaiter {
        Core *core;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { core->waiting = handle; }
        void await_resume() const noexcept {}
    };
    Awaiter wait() { return Awaiter{core_}; }

private:
    Core *core_; // deleted from the event loop, never inside one of its own events
};

} // namespace nuv
