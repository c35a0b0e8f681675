#include "window_activation.h"

namespace nuv::native {

bool activateTopLevelWindow(const std::string &)
{
    return false;
}

} // namespace nuv::native
