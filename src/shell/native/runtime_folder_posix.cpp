#include "runtime_folder_posix.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv::native {

std::optional<std::string> privateRuntimeFolder()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = (runtime != nullptr && runtime[0] == '/') ? runtime : "/tmp";
    const uid_t uid = geteuid();
    const std::string folder = base + "/nuv_vudozorad-" + std::to_string(uid);

    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid)
        return std::nullopt;
    if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0)
        return std::nullopt;
    return folder;
}

} // namespace nuv::native
