#pragma once

#include <string>
#include <vector>

namespace nuv::native {

inline constexpr char kTranscriptTypeDescription[] = "Стенограмма NUV";

// A default (unnamed, REG_SZ) value under HKEY_CURRENT_USER.
struct RegistryDefaultValue {
    std::string key; // "HKCU\..."
    std::string value;
};

// The four values that make ".nuv" files open with `executablePath`, in the
// order they are written: the extension, the type's description, its icon
// and its open command ("<exe>" --open "%1"). Texts are UTF-8.
std::vector<RegistryDefaultValue> transcriptAssociationEntries(const std::string &executablePath);

// The arguments of `reg.exe` that write one such value.
std::vector<std::string> regAddArguments(const RegistryDefaultValue &entry);

} // namespace nuv::native
