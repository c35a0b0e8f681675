#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nuv::native {

// A lock held by at most one process of the user's session, found by name.
// Windows: a named mutex ("Local\..." names stay inside the logon session).
// POSIX: flock on "<name after the last backslash>.lock" in the private
// runtime folder, opened close-on-exec so that child programs never inherit
// it. The holder releases it explicitly or by ending.
class InstanceMutex {
public:
    // The lock when this process now holds a newly created one; none when it
    // is held already (by this or another process) or cannot be created.
    static std::optional<InstanceMutex> tryAcquire(const std::string &name);

    InstanceMutex(InstanceMutex &&other) noexcept;
    InstanceMutex &operator=(InstanceMutex &&other) noexcept;
    InstanceMutex(const InstanceMutex &) = delete;
    InstanceMutex &operator=(const InstanceMutex &) = delete;
    ~InstanceMutex();

    // Releases and closes the lock; later calls do nothing. On Windows it
    // must run on the thread that acquired the lock.
    void release();
    bool isReleased() const { return released_; }

private:
    explicit InstanceMutex(std::intptr_t handle)
        : handle_(handle)
    {
    }

    std::intptr_t handle_ = 0; // HANDLE on Windows, file descriptor on POSIX
    bool released_ = false;
};

} // namespace nuv::native
