#include "transcript_association.h"

namespace nuv::native {

std::vector<RegistryDefaultValue> transcriptAssociationEntries(const std::string &executablePath)
{
    return {
        {"HKCU\\Software\\Classes\\.nuv", "NUV.Transcript"},
        {"HKCU\\Software\\Classes\\NUV.Transcript", kTranscriptTypeDescription},
        {"HKCU\\Software\\Classes\\NUV.Transcript\\DefaultIcon", executablePath + ",0"},
        {"HKCU\\Software\\Classes\\NUV.Transcript\\shell\\open\\command",
         "\"" + executablePath + "\" --open \"%1\""},
    };
}

std::vector<std::string> regAddArguments(const RegistryDefaultValue &entry)
{
    return {"add", entry.key, "/ve", "/d", entry.value, "/f"};
}

} // namespace nuv::native
