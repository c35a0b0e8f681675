#pragma once

#include <optional>
#include <string>

namespace nuv::native {

// The folder that holds the lock file and the command socket:
// "$XDG_RUNTIME_DIR/nuv_vudozorad-<uid>" (or under /tmp when XDG_RUNTIME_DIR
// is unset or relative). It is created with mode 0700 when missing and must be
// a real folder (no link) owned by this user and closed to everyone else; a
// folder of ours with wider rights is narrowed to 0700. None when that cannot
// be ensured.
std::optional<std::string> privateRuntimeFolder();

} // namespace nuv::native
