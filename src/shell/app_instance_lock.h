#pragma once

#include "shell/native/instance_mutex.h"

#include <QString>

#include <optional>

namespace nuv {

// The title the main window must carry: later starts find the running
// instance's window by it.
inline constexpr char16_t kMainWindowTitle[] = u"NUV_vudozorad";
// The session-wide lock of the running instance.
inline constexpr char kInstanceMutexName[] = "Local\\NUV.Vudozorad";

// Held by the one running instance of the application in the user's session,
// from start-up to shutdown. The system frees it when the process ends
// without release(); programs the instance starts never inherit it.
class AppInstanceLock {
public:
    // The lock when this process now holds it; none when another instance
    // (or this process) holds it or it cannot be created.
    static std::optional<AppInstanceLock> tryAcquire();

    // Restores, shows and brings to the front the window titled
    // "NUV_vudozorad" if there is one. On Windows any process's window; on
    // other systems only this process's own (a second start just ends, the
    // running instance raises its window itself when a command arrives).
    static void activateExistingInstance();

    // Releases the lock; later calls do nothing.
    void release();
    bool isReleased() const { return mutex_.isReleased(); }

private:
    explicit AppInstanceLock(native::InstanceMutex mutex)
        : mutex_(std::move(mutex))
    {
    }

    native::InstanceMutex mutex_;
};

} // namespace nuv
