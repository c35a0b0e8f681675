#include "event_waiter.h"

#include <utility>

namespace nuv {

EventWaiter::EventWaiter()
    : core_(new Core)
{
}

EventWaiter::~EventWaiter()
{
    core_->waiting = {};
    core_->deleteLater();
}

void EventWaiter::Core::wake()
{
    if (!waiting)
        return;
    QMetaObject::invokeMethod(
        this, [handle = std::exchange(waiting, {})] { handle.resume(); }, Qt::QueuedConnection);
}

} // namespace nuv
