#include "instance_mutex.h"
#include "win_text.h"

#include <windows.h>

namespace nuv::native {

std::optional<InstanceMutex> InstanceMutex::tryAcquire(const std::string &name)
{
    HANDLE handle = CreateMutexW(nullptr, TRUE, widen(name).c_str());
    if (handle == nullptr)
        return std::nullopt;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return std::nullopt;
    }
    return InstanceMutex(reinterpret_cast<std::intptr_t>(handle));
}

void InstanceMutex::release()
{
    if (released_ || handle_ == 0)
        return;
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    ReleaseMutex(handle);
    CloseHandle(handle);
    released_ = true;
}

} // namespace nuv::native
