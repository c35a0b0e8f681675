#include "instance_mutex.h"
#include "runtime_folder_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nuv::native {

std::optional<InstanceMutex> InstanceMutex::tryAcquire(const std::string &name)
{
    const auto folder = privateRuntimeFolder();
    if (!folder)
        return std::nullopt;
    const std::string leaf = name.substr(name.find_last_of('\\') + 1);
    const std::string path = *folder + "/" + leaf + ".lock";

    // Close-on-exec: a child (a started server that outlives us) must never
    // keep the lock alive.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::nullopt;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return std::nullopt;
    }
    return InstanceMutex(fd);
}

void InstanceMutex::release()
{
    if (released_)
        return;
    const int fd = static_cast<int>(handle_);
    flock(fd, LOCK_UN);
    close(fd);
    released_ = true;
}

} // namespace nuv::native
