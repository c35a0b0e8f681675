/*
 * Collects processor, memory, display adapter and drive facts from the text files that Linux
 * offers under /proc and /sys, found below root_. The free helpers read a file whole and parse it
 * into numbers, key/value maps or mount records; an unreadable file becomes an empty optional or
 * empty text, which the probes turn into a fallback or a zero. Listing adapters needs the NVML
 * binding made beforehand, because NVIDIA memory sizes come from it. The drive probe links a mount
 * to its disk through the "major:minor" device number.
 */
#include "sysinfo/probes_linux.h"

#include "sysinfo/cpu_brand.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace nuv::sysinfo {
namespace {

namespace fs = std::filesystem;

constexpr char kNvmlLibraryName[] = "libnvidia-ml.so.1";
constexpr std::uint64_t kKibibyte = 1024;
constexpr int kKilohertzPerMegahertz = 1000;

std::optional<std::string> read_text(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    // Copying the stream buffer reads up to the end of the file without asking for its size, which
    // /proc files report as 0.
    text << file.rdbuf();
    return text.str();
}

// An unsigned number at the start of a file (decimal, or hexadecimal with
// base 16 and an optional "0x").
std::optional<std::uint64_t> read_number(const std::string &path, int base = 10)
{
    const std::optional<std::string> text = read_text(path);
    if (!text) {
        return std::nullopt;
    }
    const std::string trimmed = trim_blanks(*text);
    std::string_view digits = trimmed;
    // from_chars does not accept a "0x" prefix, so "0x10de" is cut to "10de" and read as 4318.
    if (base == 16 && digits.starts_with("0x")) {
        digits.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Text after the digits is ignored, so "12 kB" gives 12. Empty text, a leading minus sign and
    // a number too large for 64 bits give no value.
    if (error != std::errc() || end == digits.data()) {
        return std::nullopt;
    }
    return value;
}

// Values above INT32_MAX are clamped to it instead of turning negative in the cast.
std::int32_t to_int32(std::uint64_t value)
{
    return static_cast<std::int32_t>(std::min<std::uint64_t>(value, INT32_MAX));
}

// "key : value" lines of /proc/cpuinfo and /proc/meminfo style files.
std::multimap<std::string, std::string> key_value_lines(const std::string &text)
{
    // A multimap keeps repeated keys: /proc/cpuinfo repeats its block for each logical processor,
    // and probe_cpu counts the "processor" entries.
    std::multimap<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The split is at the first colon, so a value may contain colons itself. Lines without a
        // colon are dropped.
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            values.emplace(trim_blanks(std::string_view(line).substr(0, colon)),
                           trim_blanks(std::string_view(line).substr(colon + 1)));
        }
    }
    return values;
}

std::string first_value(const std::multimap<std::string, std::string> &values, const std::string &key)
{
    // A missing key and an empty value both come back as empty text, so callers cannot tell them
    // apart.
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
}

bool has_word(const std::string &words, std::string_view word)
{
    // Comparing whole blank-separated words keeps "fma" from matching "fma4", which a substring
    // search would accept.
    std::istringstream stream(words);
    std::string token;
    while (stream >> token) {
        if (token == word) {
            return true;
        }
    }
    return false;
}

// "1234 kB" of /proc/meminfo in bytes.
std::uint64_t meminfo_bytes(const std::multimap<std::string, std::string> &values, const std::string &key)
{
    const std::string text = first_value(values, key);
    std::uint64_t kib = 0;
    // Parsing stops at the blank before the unit, so "16384 kB" gives 16384 * 1024 = 16777216
    // bytes. A missing key leaves kib at 0.
    std::from_chars(text.data(), text.data() + text.size(), kib);
    return kib * kKibibyte;
}

bool is_numbered(const std::string &name, std::string_view prefix)
{
    // Accepts "card0" but neither "card0-DP-1" nor plain "card". The size test is needed because
    // all_of is true for an empty range.
    return name.size() > prefix.size() && name.starts_with(prefix)
           && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                          [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<fs::path> numbered_entries(const std::string &folder, std::string_view prefix)
{
    std::vector<fs::path> entries;
    std::error_code error;
    // With the error code, a folder that cannot be opened yields no entries instead of an
    // exception. The iteration order is unspecified, so callers gather the results in sorted
    // containers.
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
        if (is_numbered(entry.path().filename().string(), prefix)) {
            entries.push_back(entry.path());
        }
    }
    return entries;
}

std::string lower_hex(std::uint64_t value, int width)
{
    // Pads with zeros on the left, so 0x2f at width 4 becomes "002f"; a value wider than that is
    // not cut.
    std::ostringstream text;
    text << std::hex;
    text.width(width);
    text.fill('0');
    text << value;
    return text.str();
}

// The marketing name of an AMD adapter from libdrm's table, lines of the
// form "744C,\tC8,\tAMD Radeon RX 7900 XTX".
std::string amdgpu_ids_name(const std::string &table, std::uint64_t device_id, std::uint64_t revision)
{
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, rev, name;
        // The last getline has no delimiter and takes the rest of the line, so a name may contain
        // commas. Lines with fewer than three fields, such as a version line, are skipped.
        if (std::getline(fields, device, ',') && std::getline(fields, rev, ',')
            && std::getline(fields, name)) {
            std::uint64_t id = 0, r = 0;
            const std::string d = trim_blanks(device), v = trim_blanks(rev);
            // Both ids are compared as numbers, so letter case and leading zeros do not matter:
            // "C8" matches revision 200. The fields are trimmed first because from_chars does not
            // skip the tab in front of them.
            if (std::from_chars(d.data(), d.data() + d.size(), id, 16).ec == std::errc() && id == device_id
                && std::from_chars(v.data(), v.data() + v.size(), r, 16).ec == std::errc() && r == revision) {
                return trim_blanks(name);
            }
        }
    }
    return {};
}

// Vendor and device names from the PCI id database: "<vendor> <device>".
std::string pci_ids_name(const std::string &database, std::uint32_t vendor_id, std::uint64_t device_id)
{
    const std::string vendorKey = lower_hex(vendor_id, 4) + "  ";
    // A device line starts with one tab, while the subsystem lines below it start with two and so
    // cannot match this key.
    const std::string deviceKey = "\t" + lower_hex(device_id, 4) + "  ";
    std::istringstream lines(database);
    std::string line, vendorName;
    bool inVendor = false;
    while (std::getline(lines, line)) {
        // A line that starts with neither a tab nor '#' opens a new section. If the wanted vendor
        // was already being read, its devices are finished and the search ends. Blank lines and
        // comments leave the state as it is.
        if (!line.empty() && line[0] != '\t' && line[0] != '#') {
            if (inVendor) {
                break;
            }
            inVendor = line.starts_with(vendorKey);
            vendorName = inVendor ? line.substr(vendorKey.size()) : std::string();
        } else if (inVendor && line.starts_with(deviceKey)) {
            return vendorName + " " + line.substr(deviceKey.size());
        }
    }
    // Also reached when the vendor is listed but the device is not; the vendor name alone is not
    // returned.
    return {};
}

// Reads a sysfs attribute of a block device, falling back to its parent
// (the whole disk) for a partition.
std::optional<std::uint64_t> block_attribute(const fs::path &device, const std::string &attribute)
{
    if (auto value = read_number((device / attribute).string())) {
        return value;
    }
    // A partition resolves to a folder inside its disk's, such as .../block/sda/sda1, so the
    // parent is the "sda" folder that holds "queue" and "removable".
    return read_number((device.parent_path() / attribute).string());
}

// A mountinfo path with its octal escapes ("\040" for a blank) decoded.
std::string unescape_mount_path(const std::string &text)
{
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure that three characters follow the backslash before they are parsed.
        if (text[i] == '\\' && i + 3 < text.size()) {
            int value = 0;
            const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
            // The three characters must parse completely: "\040" gives 32, a blank. Otherwise the
            // backslash is copied as it stands and the scan goes on with the next character.
            if (error == std::errc() && end == text.data() + i + 4) {
                path += static_cast<char>(value);
                // Together with the loop's own increment this passes over the four characters of
                // the escape.
                i += 3;
                continue;
            }
        }
        path += text[i];
    }
    return path;
}

// One mount with its paths already unescaped. The source need not be a path; for tmpfs and the
// like it is just a word.
struct MountEntry {
    std::string device_number; // "major:minor"
    std::string mount_point;
    std::string source;
};

std::vector<MountEntry> read_mountinfo(const std::string &text)
{
    std::vector<MountEntry> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, deviceNumber, fsRoot, mountPoint, field;
        if (!(fields >> id >> parent >> deviceNumber >> fsRoot >> mountPoint)) {
            continue;
        }
        // The number of optional fields varies and a lone "-" ends them, so fields are consumed up
        // to it. In "25 1 8:2 / /home rw shared:1 - ext4 /dev/sda2 rw" this eats "rw", "shared:1"
        // and "-", leaving the type and then the source "/dev/sda2".
        while (fields >> field && field != "-") {
        }
        std::string fsType, source;
        fields >> fsType >> source;
        mounts.push_back({deviceNumber, unescape_mount_path(mountPoint), unescape_mount_path(source)});
    }
    return mounts;
}

bool is_virtual_block_device(const std::string &name)
{
    // "zram" needs its own test because it does not start with "ram".
    return name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram");
}

} // namespace

// `root` is put as plain text before absolute paths: with "/tmp/x" the processor file is
// "/tmp/x/proc/cpuinfo".
LinuxProbes::LinuxProbes(std::string root)
    : root_(std::move(root))
{
}

void LinuxProbes::probe_cpu(CpuInfo &cpu)
{
    const auto cpuinfo = key_value_lines(read_text(root_ + "/proc/cpuinfo").value_or(""));
    cpu.brand = first_value(cpuinfo, "model name");
    cpu.logical_cores = static_cast<std::int32_t>(cpuinfo.count("processor"));

    const std::string cpus = root_ + "/sys/devices/system/cpu";
    // A core id is unique only within its package, so cores are counted as distinct (package,
    // core) pairs. Hardware threads of one core share a pair: eight logical processors on four
    // cores insert four.
    std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
    for (const fs::path &folder : numbered_entries(cpus, "cpu")) {
        const auto package = read_number((folder / "topology/physical_package_id").string());
        const auto core = read_number((folder / "topology/core_id").string());
        if (package && core) {
            cores.emplace(*package, *core);
        }
    }
    // Without readable topology files, every logical processor counts as a core.
    cpu.physical_cores = cores.empty() ? cpu.logical_cores : static_cast<std::int32_t>(cores.size());

    // The cpufreq files hold kilohertz: 3600000 becomes 3600 MHz. When there is no base_frequency,
    // the "cpu MHz" figure is rounded and used instead, or 0 if that is missing too.
    if (const auto base = read_number(cpus + "/cpu0/cpufreq/base_frequency")) {
        cpu.base_frequency_mhz = to_int32(*base / kKilohertzPerMegahertz);
    } else {
        const std::string current = first_value(cpuinfo, "cpu MHz");
        double mhz = 0.0;
        std::istringstream(current) >> mhz;
        cpu.base_frequency_mhz = static_cast<std::int32_t>(std::lround(mhz));
    }
    // There is no fallback here; without the file the field keeps the value the caller gave it.
    if (const auto max = read_number(cpus + "/cpu0/cpufreq/cpuinfo_max_freq")) {
        cpu.max_frequency_mhz = to_int32(*max / kKilohertzPerMegahertz);
    }

    const std::string flags = first_value(cpuinfo, "flags");
    cpu.has_avx2 = has_word(flags, "avx2");
    cpu.has_avx512 = has_word(flags, "avx512f");
    cpu.has_f16c = has_word(flags, "f16c");
    cpu.has_fma = has_word(flags, "fma");
}

void LinuxProbes::probe_memory(MemoryInfo &memory)
{
    // The four fields are assigned in any case, so an unreadable file sets them to 0 rather than
    // leaving them alone.
    const auto meminfo = key_value_lines(read_text(root_ + "/proc/meminfo").value_or(""));
    memory.total_ram_bytes = meminfo_bytes(meminfo, "MemTotal");
    memory.available_ram_bytes = meminfo_bytes(meminfo, "MemAvailable");
    // RAM and swap together stand for the Windows commit limit.
    memory.total_page_file_bytes = memory.total_ram_bytes + meminfo_bytes(meminfo, "SwapTotal");
    memory.available_page_file_bytes = memory.available_ram_bytes + meminfo_bytes(meminfo, "SwapFree");
}

// Goes from the most specific source to the most general: the NVIDIA driver's model name, libdrm's
// table for AMD, then the PCI id database. `slot` must be the PCI address, as it names the
// driver's folder.
std::string LinuxProbes::adapter_name(const std::string &slot, std::uint32_t vendor_id,
                                      const std::string &device_dir) const
{
    if (vendor_id == kVendorNvidia) {
        const auto information = read_text(root_ + "/proc/driver/nvidia/gpus/" + slot + "/information");
        const std::string model = first_value(key_value_lines(information.value_or("")), "Model");
        if (!model.empty()) {
            return model;
        }
    }
    const std::uint64_t deviceId = read_number(device_dir + "/device", 16).value_or(0);
    if (vendor_id == kVendorAmd) {
        const std::string name =
            amdgpu_ids_name(read_text(root_ + "/usr/share/libdrm/amdgpu.ids").value_or(""), deviceId,
                            read_number(device_dir + "/revision", 16).value_or(0));
        if (!name.empty()) {
            return name;
        }
    }
    for (const char *database : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        // The first database that can be read decides, even when it does not list the device; the
        // second is a fallback for a missing file only.
        if (const auto text = read_text(root_ + database)) {
            return pci_ids_name(*text, vendor_id, deviceId);
        }
    }
    return {};
}

std::vector<GpuInfo> LinuxProbes::list_display_adapters(const NvmlLibrary &nvml)
{
    // PCI slot order, the order in which NVML numbers the NVIDIA devices.
    std::map<std::string, std::string> cards;
    for (const fs::path &card : numbered_entries(root_ + "/sys/class/drm", "card")) {
        std::error_code error;
        // Resolving the link makes the last path component the PCI address, such as
        // "0000:01:00.0". Cards whose link is broken or whose device has no vendor file are left
        // out.
        const fs::path device = fs::canonical(card / "device", error);
        if (!error && fs::exists(device / "vendor")) {
            // Slot names have zero-padded hexadecimal fields, so the map's text order puts
            // "0000:0a:00.0" after "0000:01:00.0". A second card entry for the same device is
            // ignored.
            cards.emplace(device.filename().string(), device.string());
        }
    }

    std::vector<GpuInfo> adapters;
    unsigned int nvidiaPosition = 0;
    for (const auto &[slot, deviceDir] : cards) {
        GpuInfo gpu;
        gpu.vendor_id = static_cast<std::uint32_t>(read_number(deviceDir + "/vendor", 16).value_or(0));
        gpu.name = adapter_name(slot, gpu.vendor_id, deviceDir);
        // These attributes come from the amdgpu driver; where they are absent, the memory fields
        // keep their initial values unless NVML fills them below.
        if (const auto vram = read_number(deviceDir + "/mem_info_vram_total")) {
            gpu.dedicated_vram_bytes = *vram;
            gpu.vram_budget_bytes = *vram;
            gpu.current_vram_usage_bytes = read_number(deviceDir + "/mem_info_vram_used").value_or(0);
            gpu.shared_vram_bytes = read_number(deviceDir + "/mem_info_gtt_total").value_or(0);
        }
        if (gpu.vendor_id == kVendorNvidia) {
            // The position advances even when no handle is found, so one failing device does not
            // shift the next. build_gpu_list counts the NVIDIA adapters the same way, so the
            // returned order must stay as it is here.
            const auto device = nvml.device_handle(nvidiaPosition++);
            NvmlMemory memory{};
            // get_memory_info may be null in an initialised binding, hence the test before the
            // call.
            if (device && nvml.get_memory_info && nvml.get_memory_info(*device, &memory) == kNvmlSuccess) {
                gpu.dedicated_vram_bytes = memory.total;
                gpu.vram_budget_bytes = memory.total;
                gpu.current_vram_usage_bytes = memory.used;
            }
        }
        adapters.push_back(std::move(gpu));
    }
    return adapters;
}

void LinuxProbes::probe_storage(std::vector<StorageInfo> &storage)
{
    std::set<std::string> seenDevices;
    for (const MountEntry &mount : read_mountinfo(read_text(root_ + "/proc/self/mountinfo").value_or(""))) {
        std::string deviceNumber = mount.device_number;
        // File systems such as btrfs show an anonymous device number; the
        // block device is then the mount source.
        struct stat source {};
        // S_ISBLK turns down sources that are ordinary files or folders. st_rdev is the device the
        // node stands for, whereas st_dev would be the file system holding the node.
        if (deviceNumber.starts_with("0:") && stat((root_ + mount.source).c_str(), &source) == 0
            && S_ISBLK(source.st_mode)) {
            deviceNumber =
                std::to_string(major(source.st_rdev)) + ":" + std::to_string(minor(source.st_rdev));
        }
        std::error_code error;
        const fs::path device = fs::canonical(root_ + "/sys/dev/block/" + deviceNumber, error);
        // File systems without a block device, such as proc or tmpfs, have no entry here and fail
        // to resolve. The insert comes last so that only accepted devices are recorded; the first
        // mount of a device is kept and later ones, such as bind mounts, are dropped.
        if (error || is_virtual_block_device(device.filename().string())
            || block_attribute(device, "removable").value_or(0) == 1
            || !seenDevices.insert(deviceNumber).second) {
            continue;
        }
        StorageInfo drive;
        drive.mount_point = mount.mount_point;
        struct statvfs space {};
        // Block counts are in units of f_frsize and are widened to 64 bits before multiplying.
        // f_bavail leaves out blocks reserved for privileged users. On failure both sizes keep
        // their initial values.
        if (statvfs(mount.mount_point.c_str(), &space) == 0) {
            drive.free_space_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
            drive.total_space_bytes = static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize;
        }
        // A missing attribute compares unequal to 0, so an unknown drive is not reported as an
        // SSD.
        drive.is_ssd = block_attribute(device, "queue/rotational") == std::optional<std::uint64_t>(0);
        storage.push_back(std::move(drive));
    }
    std::sort(storage.begin(), storage.end(),
              [](const StorageInfo &a, const StorageInfo &b) { return a.mount_point < b.mount_point; });
}

std::unique_ptr<SystemProbes> make_system_probes()
{
    return std::make_unique<LinuxProbes>();
}

std::vector<std::string> nvml_locations()
{
    // The soname, found through the dynamic linker's own search.
    return {kNvmlLibraryName};
}

} // namespace nuv::sysinfo
