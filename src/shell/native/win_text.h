#pragma once

#include <string>

namespace nuv::native {

// UTF-8 to UTF-16 for the wide Win32 calls (invalid bytes become U+FFFD).
std::wstring widen(const std::string &text);

} // namespace nuv::native
