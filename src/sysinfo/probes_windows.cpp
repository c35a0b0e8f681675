/*
 * Collects the same facts as the other platform's probes through CPUID, the registry, DXGI and
 * Win32 calls. The free helpers wrap one query apiece and return zero, false or empty text on
 * failure, or leave their output alone, so WindowsProbes can fill the records without error paths.
 * Adapters come from a DXGI enumeration whose order is kept, because build_gpu_list derives the
 * NVML indices from it. nvml_locations gives load_nvml full paths to try in order.
 */
#include "sysinfo/cpu_brand.h"
#include "sysinfo/probes.h"

#include <windows.h>

#include <cpuid.h>
#include <dxgi1_4.h>
#include <shlobj.h>
#include <winioctl.h>

#include <cwchar>

namespace nuv::sysinfo {
namespace {

constexpr char kProcessorKey[] = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr char kNvmlFileName[] = "nvml.dll";
constexpr char kNvsmiFolder[] = "\\NVIDIA Corporation\\NVSMI\\";
// One for each letter from A to Z.
constexpr int kDriveCount = 26;

struct CpuidRegisters {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The leaf is read as the processor reports it; the highest supported leaf is
// not checked first.
CpuidRegisters cpuid(unsigned int leaf, unsigned int subleaf = 0)
{
    CpuidRegisters r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

bool bit(unsigned int value, int index)
{
    // `index` must be 0 to 31; shifting a 32-bit value further is undefined.
    return (value >> index) & 1U;
}

std::string read_cpu_brand()
{
    // Leaf 0x80000000 returns the highest extended leaf in eax. The brand leaves are read only if
    // that reaches the last of them; otherwise the registers stay zero.
    const unsigned int highest = cpuid(0x80000000).eax;
    std::array<std::uint32_t, 12> registers{};
    if (highest >= kCpuidBrandLastLeaf) {
        for (unsigned int i = 0; i < 3; ++i) {
            const CpuidRegisters r = cpuid(kCpuidBrandFirstLeaf + i);
            // Three leaves of four registers fill the twelve slots; the last round, i = 2, writes
            // 8 to 11.
            registers[i * 4] = r.eax;
            registers[i * 4 + 1] = r.ebx;
            registers[i * 4 + 2] = r.ecx;
            registers[i * 4 + 3] = r.edx;
        }
    }
    return brand_from_cpuid(highest, registers);
}

// Counts the processor cores; 0 when the query fails.
std::int32_t count_physical_cores()
{
    DWORD size = 0;
    // The call without a buffer is meant to fail with ERROR_INSUFFICIENT_BUFFER and store the
    // needed byte count in `size`. Another error means there is nothing to count.
    if (!GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size)
        && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return 0;
    }
    std::vector<char> buffer(size, 0);
    auto *records = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(buffer.data());
    if (size == 0 || !GetLogicalProcessorInformationEx(RelationProcessorCore, records, &size)) {
        return 0;
    }
    std::int32_t cores = 0;
    for (DWORD offset = 0; offset < size;) {
        const auto *record =
            reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(buffer.data() + offset);
        // Records differ in length and are stepped over by their own Size, so a zero would keep
        // the loop on the same record forever.
        if (record->Size == 0) {
            break;
        }
        if (record->Relationship == RelationProcessorCore) {
            ++cores;
        }
        offset += record->Size;
    }
    return cores;
}

bool read_registry_dword(const char *key_path, const char *value_name, std::uint32_t &value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof(data);
    const LONG result =
        RegQueryValueExA(key, value_name, nullptr, &type, reinterpret_cast<BYTE *>(&data), &size);
    // Closed before the result is examined, so the failure return below does not leak the key.
    RegCloseKey(key);
    // A value of another type counts as missing, and `value` is then left untouched.
    if (result != ERROR_SUCCESS || type != REG_DWORD) {
        return false;
    }
    value = data;
    return true;
}

void read_cpu_frequencies(std::int32_t &base_mhz, std::int32_t &max_mhz)
{
    // Zeroed first, so a registry value that cannot be read is reported as 0.
    base_mhz = 0;
    max_mhz = 0;
    std::uint32_t value = 0;
    if (read_registry_dword(kProcessorKey, "~MHz", value)) {
        base_mhz = static_cast<std::int32_t>(value);
    }
    if (read_registry_dword(kProcessorKey, "MaxMHz", value)) {
        max_mhz = static_cast<std::int32_t>(value);
    }
}

std::string utf16_to_utf8(const wchar_t *text)
{
    const int length = static_cast<int>(std::wcslen(text));
    if (length == 0) {
        return {};
    }
    // The first call only measures the UTF-8 size in bytes, and the second fills the string. Sizes
    // can differ from the input: a single "é" needs two bytes. As the length is passed explicitly,
    // no terminator is counted.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

// Takes the pointer by reference to null it, so releasing it again does nothing.
template <typename Interface> void release(Interface *&object)
{
    if (object) {
        object->Release();
        object = nullptr;
    }
}

void read_video_memory_budget(IDXGIAdapter1 *adapter, GpuInfo &gpu)
{
    IDXGIAdapter3 *adapter3 = nullptr;
    // The budget query needs IDXGIAdapter3. Where it is not offered, budget and usage keep their
    // initial values. Success adds a reference, which the release at the end gives back.
    if (FAILED(adapter->QueryInterface(__uuidof(IDXGIAdapter3), reinterpret_cast<void **>(&adapter3)))) {
        return;
    }
    DXGI_QUERY_VIDEO_MEMORY_INFO info{};
    if (SUCCEEDED(adapter3->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &info))) {
        gpu.vram_budget_bytes = info.Budget;
        gpu.current_vram_usage_bytes = info.CurrentUsage;
    }
    release(adapter3);
}

bool is_ssd(char letter)
{
    const std::string volume = std::string("\\\\.\\") + letter + ":";
    // Access 0 is enough to query device properties and needs no administrator rights. The name
    // has no trailing backslash because "\\.\C:" opens the volume, not its root folder.
    HANDLE device = CreateFileA(volume.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        return false;
    }
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceSeekPenaltyProperty;
    query.QueryType = PropertyStandardQuery;
    DEVICE_SEEK_PENALTY_DESCRIPTOR descriptor{};
    DWORD returned = 0;
    const BOOL answered = DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                                          &descriptor, sizeof(descriptor), &returned, nullptr);
    CloseHandle(device);
    // A drive counts as an SSD only if it answers and reports no seek penalty; a failed query
    // gives false.
    return answered && !descriptor.IncursSeekPenalty;
}

class WindowsProbes : public SystemProbes {
public:
    void probe_cpu(CpuInfo &cpu) override
    {
        cpu.brand = read_cpu_brand();
        SYSTEM_INFO system{};
        GetSystemInfo(&system);
        cpu.logical_cores = static_cast<std::int32_t>(system.dwNumberOfProcessors);
        const std::int32_t cores = count_physical_cores();
        // count_physical_cores returns 0 on failure, and the logical count then stands in.
        cpu.physical_cores = cores < 1 ? cpu.logical_cores : cores;
        read_cpu_frequencies(cpu.base_frequency_mhz, cpu.max_frequency_mhz);
        const CpuidRegisters leaf1 = cpuid(1);
        cpu.has_fma = bit(leaf1.ecx, 12);
        cpu.has_f16c = bit(leaf1.ecx, 29);
        // Leaf 7 depends on the subleaf; subleaf 0 carries the AVX2 and AVX-512 foundation bits.
        const CpuidRegisters leaf7 = cpuid(7, 0);
        cpu.has_avx2 = bit(leaf7.ebx, 5);
        cpu.has_avx512 = bit(leaf7.ebx, 16);
    }

    void probe_memory(MemoryInfo &memory) override
    {
        MEMORYSTATUSEX status{};
        // GlobalMemoryStatusEx fails unless the structure's size is set beforehand.
        status.dwLength = sizeof(status);
        if (GlobalMemoryStatusEx(&status)) {
            memory.total_ram_bytes = status.ullTotalPhys;
            memory.available_ram_bytes = status.ullAvailPhys;
            memory.total_page_file_bytes = status.ullTotalPageFile;
            memory.available_page_file_bytes = status.ullAvailPageFile;
        }
    }

    // The NVML binding is not needed here, since DXGI supplies the memory figures for all vendors.
    std::vector<GpuInfo> list_display_adapters(const NvmlLibrary &) override
    {
        std::vector<GpuInfo> adapters;
        IDXGIFactory4 *factory = nullptr;
        if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory4), reinterpret_cast<void **>(&factory)))) {
            return adapters;
        }
        IDXGIAdapter1 *adapter = nullptr;
        // Enumeration ends when EnumAdapters1 fails, which it does for an index past the last
        // adapter.
        for (UINT index = 0; SUCCEEDED(factory->EnumAdapters1(index, &adapter)); ++index) {
            DXGI_ADAPTER_DESC1 description{};
            if (SUCCEEDED(adapter->GetDesc1(&description))
                && !(description.Flags & DXGI_ADAPTER_FLAG_SOFTWARE)) {
                GpuInfo gpu;
                gpu.name = utf16_to_utf8(description.Description);
                gpu.vendor_id = description.VendorId;
                gpu.dedicated_vram_bytes = description.DedicatedVideoMemory;
                gpu.shared_vram_bytes = description.SharedSystemMemory;
                read_video_memory_budget(adapter, gpu);
                adapters.push_back(std::move(gpu));
            }
            // Runs for skipped adapters too: each successful EnumAdapters1 hands over a reference,
            // and the next one overwrites the pointer.
            release(adapter);
        }
        release(factory);
        return adapters;
    }

    void probe_storage(std::vector<StorageInfo> &storage) override
    {
        const DWORD drives = GetLogicalDrives();
        for (int i = 0; i < kDriveCount; ++i) {
            // Bit 0 stands for A, so a mask of 12 (bits 2 and 3) means C and D.
            if (!bit(drives, i)) {
                continue;
            }
            const char letter = static_cast<char>('A' + i);
            const std::string root = std::string(1, letter) + ":\\";
            if (GetDriveTypeA(root.c_str()) != DRIVE_FIXED) {
                continue;
            }
            StorageInfo drive;
            drive.drive_letter = std::string(1, letter);
            ULARGE_INTEGER available{}, total{};
            // The first figure is what the calling user may still use, so it respects disk quotas.
            if (GetDiskFreeSpaceExA(root.c_str(), &available, &total, nullptr)) {
                drive.free_space_bytes = available.QuadPart;
                drive.total_space_bytes = total.QuadPart;
            }
            drive.is_ssd = is_ssd(letter);
            storage.push_back(std::move(drive));
        }
    }
};

} // namespace

// Where the NVIDIA driver puts nvml.dll: the system folder, and the NVSMI
// folder of older drivers. Never a bare name, which would let the current
// folder or PATH supply the library.
std::vector<std::string> nvml_locations()
{
    std::vector<std::string> locations;
    char folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
    // On success the length leaves out the terminator; a value of MAX_PATH or more means the
    // buffer was too small, and the location is skipped.
    if (length > 0 && length < MAX_PATH) {
        locations.push_back(std::string(folder, length) + "\\" + kNvmlFileName);
    }
    char programFiles[MAX_PATH] = {};
    if (SUCCEEDED(
            SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programFiles))) {
        // kNvsmiFolder brings its own leading and trailing backslash.
        locations.push_back(std::string(programFiles) + kNvsmiFolder + kNvmlFileName);
    }
    return locations;
}

std::unique_ptr<SystemProbes> make_system_probes()
{
    return std::make_unique<WindowsProbes>();
}

} // namespace nuv::sysinfo
