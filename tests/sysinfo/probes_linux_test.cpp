// The Linux probes over a fake system tree: /proc and /sys files written into
// a temporary folder, mount points that are real folders.

#include "sysinfo/probes_linux.h"

#include "in_process_nvml.h"
#include "sysinfo_test_support.h"

#include <gtest/gtest.h>

namespace nuv::sysinfo {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t GiB = kBytesPerGiB;

// Each test writes the files it needs below root and runs probes that put root in front of their
// system paths. What a test does not write is absent for the probe, which is how the missing-file
// cases are made.
class LinuxProbesTest : public ::testing::Test {
protected:
    void file(const std::string &path, const std::string &text)
    {
        // The leading slash has to go: joining a path with an absolute one drops the left side,
        // and the file would land in the real /proc or /sys.
        test::write_file(root / path.substr(1), text);
    }
    void link(const std::string &path, const std::string &target)
    {
        fs::create_directories((root / path.substr(1)).parent_path());
        // The target is stored as given, so a relative one is resolved from the link's own folder
        // and stays inside the fake tree.
        fs::create_directory_symlink(target, root / path.substr(1));
    }

    // A DRM card whose PCI device lies at /sys/devices/pci0000:00/<slot>.
    std::string card(int number, const std::string &slot, const std::string &vendor,
                     const std::string &device)
    {
        // The device link lies in /sys/class/drm/card<n>, so three steps up reach /sys and the
        // target becomes /sys/devices/pci0000:00/<slot>.
        const std::string deviceDir = "/sys/devices/pci0000:00/" + slot;
        file(deviceDir + "/vendor", vendor + "\n");
        file(deviceDir + "/device", device + "\n");
        // The same revision for every card; the amdgpu.ids line of the adapter test needs it to
        // match.
        file(deviceDir + "/revision", "0xc8\n");
        link("/sys/class/drm/card" + std::to_string(number) + "/device",
             "../../../devices/pci0000:00/" + slot);
        return deviceDir;
    }

    // A block device "name" (a partition when `parent` is given) with its
    // device number.
    void block_device(const std::string &name, const std::string &number, const std::string &parent = {})
    {
        // A partition's folder lies inside that of its disk, as in sda/sda1. The disk's properties
        // are then found one level above the folder the device number points to.
        const std::string dir = "/sys/devices/virtual/block/" + (parent.empty() ? name : parent + "/" + name);
        file(dir + "/dev", number + "\n");
        link("/sys/dev/block/" + number,
             "../../devices/virtual/block/" + (parent.empty() ? name : parent + "/" + name));
    }

    std::string mountinfo_line(int id, const std::string &number, const fs::path &mount,
                               const std::string &type, const std::string &source)
    {
        // The layout of /proc/self/mountinfo: mount id, parent id, device number, root, mount
        // point, options, optional fields, a lone dash, then type, source and super block options.
        return std::to_string(id) + " 1 " + number + " / " + mount.string() + " rw,relatime shared:1 - "
               + type + " " + source + " rw\n";
    }

    // Built anew on each call, so files added in the middle of a test are seen by the next probe.
    LinuxProbes probes() const { return LinuxProbes(root.string()); }

    test::TempFolder folder;
    fs::path root = folder / "root";
};

TEST_F(LinuxProbesTest, CpuFromCpuinfoTopologyAndFrequencies)
{
    std::string cpuinfo;
    for (int i = 0; i < 4; ++i) {
        // The blanks around the model name are there to be trimmed.
        cpuinfo += "processor\t: " + std::to_string(i)
                   + "\nmodel name\t:   AMD Ryzen 7 7700X 8-Core Processor  \n"
                   + "cpu MHz\t\t: 4499.852\nflags\t\t: fpu sse2 fma avx2 f16c avx512f avx512bw\n\n";
        file("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/topology/physical_package_id", "0\n");
        // Core ids 0, 0, 1, 1 in a single package: four logical processors on two physical cores.
        // The count comes from the topology, not from the "8-Core" in the name.
        file("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/topology/core_id",
             std::to_string(i / 2) + "\n");
    }
    file("/proc/cpuinfo", cpuinfo);
    file("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "5400000\n");

    CpuInfo cpu;
    probes().probe_cpu(cpu);
    EXPECT_EQ(cpu.brand, "AMD Ryzen 7 7700X 8-Core Processor");
    EXPECT_EQ(cpu.logical_cores, 4);
    EXPECT_EQ(cpu.physical_cores, 2);
    // Without a base_frequency file the "cpu MHz" value is used, rounded from 4499.852 to 4500.
    // The cpufreq files are in kHz, so 5400000 becomes 5400.
    EXPECT_EQ(cpu.base_frequency_mhz, 4500);
    EXPECT_EQ(cpu.max_frequency_mhz, 5400);
    EXPECT_TRUE(cpu.has_avx2);
    EXPECT_TRUE(cpu.has_avx512);
    EXPECT_TRUE(cpu.has_f16c);
    EXPECT_TRUE(cpu.has_fma);

    // Once present, this file wins over the value of cpuinfo.
    file("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", "3800000\n");
    probes().probe_cpu(cpu);
    EXPECT_EQ(cpu.base_frequency_mhz, 3800);
}

TEST_F(LinuxProbesTest, CpuWithoutTopologyOrFlags)
{
    // avx512vl and fmaX resemble the wanted flags without being them, so a search for part of a
    // word would wrongly report both features. With no topology files, each of the two processors
    // counts as a core.
    file("/proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu avx512vl fmaX\n\nprocessor\t: 1\n\n");
    CpuInfo cpu;
    probes().probe_cpu(cpu);
    EXPECT_EQ(cpu.brand, "");
    EXPECT_EQ(cpu.logical_cores, 2);
    EXPECT_EQ(cpu.physical_cores, 2);
    EXPECT_EQ(cpu.base_frequency_mhz, 0);
    EXPECT_EQ(cpu.max_frequency_mhz, 0);
    EXPECT_FALSE(cpu.has_avx512);
    EXPECT_FALSE(cpu.has_fma);
}

TEST_F(LinuxProbesTest, MemoryFromMeminfo)
{
    // MemFree differs widely from MemAvailable, so that taking the wrong one is noticed.
    file("/proc/meminfo",
         "MemTotal:       32768000 kB\nMemFree:         1000 kB\nMemAvailable:   16384000 kB\n"
         "SwapTotal:       2048000 kB\nSwapFree:        1024000 kB\n");
    MemoryInfo memory;
    probes().probe_memory(memory);
    EXPECT_EQ(memory.total_ram_bytes, 32768000ULL * 1024);
    EXPECT_EQ(memory.available_ram_bytes, 16384000ULL * 1024);
    // The page file figures are memory plus swap: the total is MemTotal + SwapTotal, the available
    // part MemAvailable + SwapFree, both turned from kB into bytes.
    EXPECT_EQ(memory.total_page_file_bytes, (32768000ULL + 2048000) * 1024);
    EXPECT_EQ(memory.available_page_file_bytes, (16384000ULL + 1024000) * 1024);

    MemoryInfo missing;
    // A root that does not exist: the probe has to cope with the unreadable file and leave the
    // total at zero.
    LinuxProbes(folder.prefix() + "nothing").probe_memory(missing);
    EXPECT_EQ(missing.total_ram_bytes, 0U);
}

TEST_F(LinuxProbesTest, AdaptersFromDrmDevicesInPciSlotOrder)
{
    // Card numbers and slots run in different orders on purpose. Sorted by slot, the cards come
    // out as 3, 1, 2, 0, which is the order of the checks below.
    const std::string amd = card(0, "0000:03:00.0", "0x1002", "0x744c");
    file(amd + "/mem_info_vram_total", std::to_string(24 * GiB) + "\n");
    file(amd + "/mem_info_vram_used", "1048576\n");
    file(amd + "/mem_info_gtt_total", std::to_string(16 * GiB) + "\n");
    // The table writes 744C and C8 where the device files hold 0x744c and 0xc8, so the match must
    // not depend on case or prefix. The comment and the version line have to be skipped.
    file("/usr/share/libdrm/amdgpu.ids", "# comment\n1.0.0\n744C,\tC8,\tAMD Radeon RX 7900 XTX\n");

    card(1, "0000:01:00.0", "0x10de", "0x2786"); // proprietary driver: its own name, memory from NVML
    file("/proc/driver/nvidia/gpus/0000:01:00.0/information",
         "Model: \t\t NVIDIA GeForce RTX 4070\nIRQ:  1\n");
    card(2, "0000:02:00.0", "0x10de", "0x2684"); // no driver information: PCI id database
    card(3, "0000:00:02.0", "0x8086", "0xa780");
    file("/usr/share/misc/pci.ids", "10de  NVIDIA Corporation\n\t2684  AD102 [GeForce RTX 4090]\n"
                                    "\t2786  AD104 [GeForce RTX 4070]\n8086  Intel Corporation\n"
                                    "\ta780  Raptor Lake-S GT1 [UHD Graphics 770]\n");
    // A platform display device (simple frame buffer) has no PCI vendor.
    file("/sys/devices/platform/simple-framebuffer.0/drm/card4/uevent", "");
    link("/sys/class/drm/card4/device", "../../../devices/platform/simple-framebuffer.0");
    // A connector entry that leads to the same device as card1; counting it would list that
    // adapter twice.
    link("/sys/class/drm/card1-DP-1/device", "../../../devices/pci0000:00/0000:01:00.0");

    // The table is shared by the whole process, so devices and recorded indices of an earlier test
    // are cleared first.
    test::in_process_nvml() = {};
    // Memory clock, maximum clock, bus width, total and used memory, in the order of the struct.
    test::in_process_nvml().devices[0] = {10501, 10501, 192, 12 * GiB, GiB};
    const auto adapters = probes().list_display_adapters(test::in_process_binding());

    // Cards 0 to 3; the frame buffer and the connector are left out.
    ASSERT_EQ(adapters.size(), 4U);
    EXPECT_EQ(adapters[0].name, "Intel Corporation Raptor Lake-S GT1 [UHD Graphics 770]");
    EXPECT_EQ(adapters[0].vendor_id, kVendorIntel);
    EXPECT_EQ(adapters[0].dedicated_vram_bytes, 0U);
    EXPECT_EQ(adapters[1].name, "NVIDIA GeForce RTX 4070");
    EXPECT_EQ(adapters[1].dedicated_vram_bytes, 12 * GiB);
    EXPECT_EQ(adapters[1].vram_budget_bytes, 12 * GiB);
    EXPECT_EQ(adapters[1].current_vram_usage_bytes, GiB);
    EXPECT_EQ(adapters[2].name, "NVIDIA Corporation AD102 [GeForce RTX 4090]");
    EXPECT_EQ(adapters[2].dedicated_vram_bytes, 0U); // NVML knows only device 0
    EXPECT_EQ(adapters[3].name, "AMD Radeon RX 7900 XTX");
    EXPECT_EQ(adapters[3].vendor_id, kVendorAmd);
    EXPECT_EQ(adapters[3].dedicated_vram_bytes, 24 * GiB);
    EXPECT_EQ(adapters[3].current_vram_usage_bytes, 1048576U);
    EXPECT_EQ(adapters[3].shared_vram_bytes, 16 * GiB);
    // NVML indices count the NVIDIA adapters in slot order: 0000:01:00.0 asks for 0 and
    // 0000:02:00.0 for 1. The second request fails, which is why that adapter keeps its name but
    // has no memory size.
    EXPECT_EQ(test::in_process_nvml().asked_indices, (std::vector<unsigned int>{0, 1}));
}

TEST_F(LinuxProbesTest, NoDrmDevices)
{
    EXPECT_TRUE(probes().list_display_adapters(NvmlLibrary{}).empty());
}

TEST_F(LinuxProbesTest, StorageFromBlockDeviceMounts)
{
    block_device("sda", "8:0");
    block_device("sda1", "8:1", "sda");
    // Written for the disk and not for sda1, so the probe has to go from the mounted partition to
    // its disk to learn that it does not rotate.
    file("/sys/devices/virtual/block/sda/queue/rotational", "0\n");
    file("/sys/devices/virtual/block/sda/removable", "0\n");
    block_device("sdb", "8:16");
    file("/sys/devices/virtual/block/sdb/queue/rotational", "1\n");
    block_device("sdc", "8:32"); // a USB stick
    file("/sys/devices/virtual/block/sdc/removable", "1\n");
    block_device("loop0", "7:0");

    // The blank in the name is there for the escaping below.
    const fs::path data = folder / "mnt" / "my data";
    const fs::path system = folder / "mnt" / "root";
    for (const fs::path &path :
         {data, system, folder / "mnt" / "usb", folder / "mnt" / "snap", folder / "mnt" / "tmp"}) {
        fs::create_directories(path);
    }
    std::string escapedData = data.string();
    // mountinfo writes a blank as \040, its octal code, since blanks separate the fields. The
    // probe must turn it back, or it would report and query a folder that does not exist.
    escapedData.replace(escapedData.find(' '), 1, "\\040");
    // Seven mounts, two of which survive: sda1 and sdb. The others fall out as a repeated device,
    // a removable disk, a loop device, a mount without a block device and a device number unknown
    // to /sys.
    file("/proc/self/mountinfo",
         mountinfo_line(20, "8:1", system, "ext4", "/dev/sda1")
             + mountinfo_line(21, "8:16", escapedData, "xfs", "/dev/sdb")
             + mountinfo_line(22, "8:1", system / "bind", "ext4", "/dev/sda1") // the same device again
             + mountinfo_line(23, "8:32", folder / "mnt" / "usb", "vfat", "/dev/sdc")
             + mountinfo_line(24, "7:0", folder / "mnt" / "snap", "squashfs", "/dev/loop0")
             + mountinfo_line(25, "0:30", folder / "mnt" / "tmp", "tmpfs", "tmpfs")
             + mountinfo_line(26, "8:48", folder / "mnt" / "gone", "ext4", "/dev/sdd")); // no such device

    std::vector<StorageInfo> storage;
    probes().probe_storage(storage);
    ASSERT_EQ(storage.size(), 2U);
    // Sorted by mount point: "my data" comes before "root", although mountinfo lists them the
    // other way round.
    EXPECT_EQ(storage[0].mount_point, data.string());
    EXPECT_FALSE(storage[0].is_ssd);
    EXPECT_EQ(storage[1].mount_point, system.string());
    // Taken from the parent disk sda, whose rotational file holds 0; sdb holds 1 and is therefore
    // no SSD.
    EXPECT_TRUE(storage[1].is_ssd);
    for (const StorageInfo &drive : storage) {
        EXPECT_EQ(drive.drive_letter, "");
        EXPECT_GT(drive.total_space_bytes, 0U);
        EXPECT_LE(drive.free_space_bytes, drive.total_space_bytes);
    }
}

} // namespace
} // namespace nuv::sysinfo
