#pragma once

#include <string>

namespace nuv::native {

// Windows only. Opens the file with the program registered for its type, as
// a double click in Explorer does (the shell's default verb, through
// ShellExecuteEx), without any dialog of the system's own. Returns 0 once
// that program has been started, else the system's error code: among them
// ERROR_NO_ASSOCIATION when no program is registered for the type and
// ERROR_FILE_NOT_FOUND.
unsigned long openWithAssociatedProgram(const std::wstring &path);

// The system's own text for an error code, without the line break it ends
// with; empty when it has none.
std::wstring systemErrorText(unsigned long code);

} // namespace nuv::native
