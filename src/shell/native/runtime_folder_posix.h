#pragma once

#include <optional>
#include <string>

namespace nuv::native {

// The folder that holds the lock file and the command socket, private to
// this user: a real folder (no link) owned by us and closed to everyone else.
//
// First choice: "nuv_vudozorad-<uid>" in $XDG_RUNTIME_DIR, or, when that is
// unset or relative, in the shared temporary folder ($TMPDIR when absolute,
// else /tmp). It is created with mode 0700 when missing. Anyone may create
// that name in a shared folder before us, so an existing one is used only
// when it is ours and private; it is never narrowed, since whatever another
// user put in it while it was open would stay.
//
// Otherwise: "nuv_vudozorad-run" in the user's own cache folder
// ($XDG_CACHE_HOME when absolute, else ~/.cache), created with mode 0700
// (with any missing parents); being in the user's own space, a folder of ours
// there with wider rights is narrowed to 0700.
//
// None when neither can be ensured.
std::optional<std::string> privateRuntimeFolder();

} // namespace nuv::native
