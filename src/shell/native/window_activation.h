#pragma once

#include <string>

namespace nuv::native {

// Restores (when minimised) or shows the first top-level window with exactly
// this title, puts it on top without moving or resizing it and brings it to
// the foreground. False when no window has the title. Windows only: on POSIX
// other programs' windows are out of reach and the answer is always false
// (the running instance raises its own window instead).
bool activateTopLevelWindow(const std::string &title);

} // namespace nuv::native
