#include "instance_mutex.h"

#include <utility>

namespace nuv::native {

InstanceMutex::InstanceMutex(InstanceMutex &&other) noexcept
    : handle_(other.handle_)
    , released_(std::exchange(other.released_, true))
{
}

InstanceMutex &InstanceMutex::operator=(InstanceMutex &&other) noexcept
{
    if (this != &other) {
        release();
        handle_ = other.handle_;
        released_ = std::exchange(other.released_, true);
    }
    return *this;
}

InstanceMutex::~InstanceMutex()
{
    release();
}

} // namespace nuv::native
