// The Windows probes and the built DLL under wine, on the virtual display's
// emulated adapter, with the fake NVML in the system folder where the NVIDIA
// driver installs nvml.dll.

#include "sysinfo/cpu_brand.h"
#include "sysinfo/dynamic_library.h"
#include "sysinfo/probes.h"
#include "sysinfo/sysinfo_library.h"

#include "sysinfo_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <thread>

namespace nuv::sysinfo {
namespace {

using Json = nlohmann::json;

std::filesystem::path system_nvml()
{
    char folder[MAX_PATH] = {};
    GetSystemDirectoryA(folder, MAX_PATH);
    return std::filesystem::path(folder) / "nvml.dll";
}

// Loads its own copy of the DLL, so that its first-call set-up runs afresh.
class LibraryCopy {
public:
    LibraryCopy()
    {
        // Copied under the regular file name into a folder of its own: another path makes Windows
        // load a separate module with its own static state.
        std::filesystem::copy_file(test::build_tree_path(VAQ_SYSINFO_FILE), folder / kLibraryFileName);
        library = DynamicLibrary((folder / kLibraryFileName).string());
        version = reinterpret_cast<GetLibraryVersionFn>(library.symbol(kVersionExport));
        report = reinterpret_cast<GetSystemCapabilitiesJsonFn>(library.symbol(kCapabilitiesExport));
    }

    // Makes two report calls, one for the size and one for the text. The tests that compare the
    // NVML log count on exactly two.
    Json fetch() const
    {
        const std::int32_t size = report(nullptr, 0);
        std::string buffer(static_cast<std::size_t>(size), '\0');
        const std::int32_t length = report(buffer.data(), size);
        EXPECT_GT(length, 0);
        EXPECT_LT(length, size);
        return Json::parse(buffer.substr(0, static_cast<std::size_t>(length)));
    }

    // Declared before the library, so it is destroyed after it: Windows does not delete a DLL file
    // that is still loaded.
    test::TempFolder folder;
    DynamicLibrary library;
    GetLibraryVersionFn version = nullptr;
    GetSystemCapabilitiesJsonFn report = nullptr;
};

class WindowsProbesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Copied once for all tests of the suite, before any of them loads the DLL that looks for
        // it.
        std::filesystem::copy_file(test::build_tree_path(FAKE_NVML_FILE), system_nvml(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    static void TearDownTestSuite()
    {
        // With an error code the removal does not throw, so a file that cannot be deleted does not
        // fail the suite.
        std::error_code ignored;
        std::filesystem::remove(system_nvml(), ignored);
    }
    void SetUp() override
    {
        // The empty binding keeps this check away from NVML, so it adds nothing to the log the
        // tests compare.
        if (make_system_probes()->list_display_adapters(NvmlLibrary{}).empty()) {
            GTEST_SKIP() << "no display adapter: run under a virtual display (tools/run-windows-tests)";
        }
    }
    std::string nvml_calls() const { return test::read_file(nvmlLog).value_or(""); }

    test::TempFolder folder;
    std::filesystem::path nvmlLog = folder / "nvml.txt";
    // Needs nvmlLog, so it stays below it. As a member it is set before the test body loads its
    // copy of the DLL.
    test::ScopedEnv logFile{"FAKE_NVML_LOG", nvmlLog.string()};
};

TEST_F(WindowsProbesTest, ProbesReadTheMachine)
{
    const auto probes = make_system_probes();
    CpuInfo cpu;
    probes->probe_cpu(cpu);
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    EXPECT_EQ(cpu.logical_cores, static_cast<std::int32_t>(system.dwNumberOfProcessors));
    EXPECT_GE(cpu.physical_cores, 1);
    EXPECT_LE(cpu.physical_cores, cpu.logical_cores);
    EXPECT_FALSE(cpu.brand.empty());
    // Trimming again changes nothing, so the brand has no blanks at its ends.
    EXPECT_EQ(cpu.brand, trim_blanks(cpu.brand));

    MemoryInfo memory;
    probes->probe_memory(memory);
    EXPECT_GT(memory.total_ram_bytes, 0U);
    EXPECT_LE(memory.available_ram_bytes, memory.total_ram_bytes);

    std::vector<StorageInfo> storage;
    probes->probe_storage(storage);
    ASSERT_FALSE(storage.empty());
    EXPECT_EQ(storage[0].drive_letter, "C");
    EXPECT_GT(storage[0].total_space_bytes, 0U);
    EXPECT_FALSE(storage[0].mount_point.has_value());

    const auto adapters = probes->list_display_adapters(NvmlLibrary{});
    // SetUp skips the test when there is no adapter, so the first element exists.
    EXPECT_FALSE(adapters[0].name.empty());
    EXPECT_NE(adapters[0].vendor_id, 0U);
    EXPECT_GT(adapters[0].dedicated_vram_bytes, 0U);
}

TEST_F(WindowsProbesTest, NvmlBandwidthOfTheEmulatedNvidiaAdapter)
{
    test::ScopedEnv init("FAKE_NVML_INIT_RESULT", "0");
    test::ScopedEnv devices("FAKE_NVML_DEVICES", "405:10501:192");
    const LibraryCopy lib;
    ASSERT_NE(lib.report, nullptr);
    EXPECT_EQ(nvml_calls(), "") << "nothing runs while the DLL loads";

    const Json report = lib.fetch();
    const Json &gpu = report.at("gpus").at(0);
    // Which adapter is emulated depends on the environment; for another vendor the NVML values
    // below would not apply.
    if (gpu.at("vendor_id") != kVendorNvidia) {
        GTEST_SKIP() << "the emulated adapter is not an NVIDIA one: " << gpu.dump();
    }
    EXPECT_EQ(gpu.at("has_nvml_support"), true);
    EXPECT_EQ(gpu.at("bandwidth_from_nvml"), true);
    // The result equals 10501 x 2 x 192 / 8 / 1000. The 405 plays no part, in line with the log
    // below, which shows a query for the maximum clock and none for the current one.
    EXPECT_DOUBLE_EQ(gpu.at("memory_bandwidth_gbs").get<double>(), 504.048);
    // Bound once; each of the two calls of a fetch asks for the device anew.
    const std::string perCall = "handle 0\nmax_clock 0\nbus_width 0\n";
    EXPECT_EQ(nvml_calls(), "init\n" + perCall + perCall);

    // The second fetch adds two more groups of device queries but no further init.
    lib.fetch();
    EXPECT_EQ(nvml_calls(), "init\n" + perCall + perCall + perCall + perCall);
}

TEST_F(WindowsProbesTest, FailingNvmlInitLeavesAdaptersWithoutNvml)
{
    // Any value but 0 stands for a failed init.
    test::ScopedEnv init("FAKE_NVML_INIT_RESULT", "3");
    const LibraryCopy lib;
    for (const Json &gpu : lib.fetch().at("gpus")) {
        EXPECT_EQ(gpu.at("has_nvml_support"), false);
        EXPECT_EQ(gpu.at("bandwidth_from_nvml"), false);
    }
    // The fetch makes two report calls, yet init was tried once and no device was asked for: a
    // failed binding is not retried.
    EXPECT_EQ(nvml_calls(), "init\n");
}

TEST_F(WindowsProbesTest, VersionAnswersWhileAReportIsUnderWay)
{
    test::ScopedEnv init("FAKE_NVML_INIT_RESULT", "0");
    test::ScopedEnv devices("FAKE_NVML_DEVICES", "405:10501:192");
    const LibraryCopy lib;
    lib.fetch(); // NVML is now bound: the fake is the loaded nvml.dll
    // Loading the same path again yields the module already in the process, so the three hooks
    // below act on the very instance the library calls.
    DynamicLibrary nvml(system_nvml().string());
    const auto hold = reinterpret_cast<void (*)()>(nvml.symbol("fake_nvml_hold_calls"));
    const auto waitHeld = reinterpret_cast<void (*)()>(nvml.symbol("fake_nvml_wait_until_held"));
    const auto release = reinterpret_cast<void (*)()>(nvml.symbol("fake_nvml_release_calls"));
    // Without an NVIDIA adapter no report asks for a handle, so the wait below would not end. The
    // check therefore has to come before the calls are held.
    if (nvml_calls().find("handle") == std::string::npos) {
        GTEST_SKIP() << "the emulated adapter is not an NVIDIA one";
    }

    hold();
    std::thread caller([&lib] { lib.report(nullptr, 0); });
    // Returns once the other thread is stuck inside NVML, which guarantees that the report is
    // unfinished when the version is asked for. If the version call waited for the report, the
    // test would hang on the next line rather than fail.
    waitHeld();
    EXPECT_STREQ(lib.version(), "1.0.0");
    // Has to precede the join, since the held thread cannot finish before it.
    release();
    caller.join();
}

} // namespace
} // namespace nuv::sysinfo
