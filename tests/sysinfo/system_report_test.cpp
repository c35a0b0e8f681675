#include "sysinfo/system_report.h"

#include "in_process_nvml.h"
#include "sysinfo_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace nuv::sysinfo {
namespace {

constexpr std::uint64_t GiB = kBytesPerGiB;

// Probes that report fixed facts and record the order in which they ran.
class FakeProbes : public SystemProbes {
public:
    std::vector<std::string> calls;
    std::vector<GpuInfo> adapters;

    void probe_cpu(CpuInfo &cpu) override
    {
        calls.push_back("cpu");
        cpu.physical_cores = 8;
        cpu.logical_cores = 16;
        cpu.base_frequency_mhz = 3600;
        cpu.has_avx2 = true;
    }
    void probe_memory(MemoryInfo &memory) override
    {
        calls.push_back("memory");
        memory.total_ram_bytes = 32 * GiB;
        memory.available_ram_bytes = 16 * GiB;
    }
    std::vector<GpuInfo> list_display_adapters(const NvmlLibrary &) override
    {
        calls.push_back("gpus");
        return adapters;
    }
    void probe_storage(std::vector<StorageInfo> &storage) override
    {
        calls.push_back("storage");
        storage.push_back({"C", 30 * GiB, 100 * GiB, true, std::nullopt});
    }
};

TEST(CollectSystemCapabilities, ProbesInOrderThenRanksEstimatesAndJudges)
{
    test::TempFolder folder;
    test::write_file(folder / "t.json",
                     R"({"architectures":{"Ada":{"coefficient":42,"patterns":["RTX 40"]}}})");
    const auto tables = GpuBandwidthEstimator::load({(folder / "t.json").string()});
    test::in_process_nvml() = {};
    test::in_process_nvml().devices[0] = {405, 10501, 192};

    FakeProbes probes;
    probes.adapters = {test::probed_adapter("Intel(R) UHD Graphics 770", kVendorIntel, 128 << 20),
                       test::probed_adapter("NVIDIA GeForce RTX 4070", kVendorNvidia, 12 * GiB),
                       test::probed_adapter("AMD Radeon RX 7900 XTX", kVendorAmd, 24 * GiB)};
    const SystemCapabilities caps = collect_system_capabilities(probes, test::in_process_binding(), tables);

    EXPECT_EQ(probes.calls, (std::vector<std::string>{"cpu", "memory", "gpus", "storage"}));
    ASSERT_EQ(caps.gpus.size(), 3U);
    EXPECT_EQ(caps.gpus[0].name, "AMD Radeon RX 7900 XTX"); // 1270, no table entry: bandwidth 0
    EXPECT_EQ(caps.gpus[1].name, "NVIDIA GeForce RTX 4070");
    EXPECT_EQ(caps.gpus[2].name, "Intel(R) UHD Graphics 770");
    EXPECT_TRUE(caps.gpus[1].bandwidth_from_nvml);
    EXPECT_TRUE(caps.gpus[1].recommended_for_llm);
    EXPECT_EQ(caps.gpus[1].architecture, "Ada");
    EXPECT_EQ(caps.llm_server.best_gpu_index, 1);
    EXPECT_EQ(caps.llm_server.status, CapabilityStatus::ok);
    EXPECT_EQ(caps.transcription.status, CapabilityStatus::ok);
    EXPECT_DOUBLE_EQ(caps.cpu.estimated_flops, 5.76e10);
    EXPECT_EQ(caps.storage.size(), 1U);
}

std::mutex lock;

std::int32_t answer(char *buffer, std::int32_t size)
{
    return answer_capabilities_call(
        lock, [] { return std::string("{\"a\":1}"); }, buffer, size);
}

TEST(AnswerCapabilitiesCall, BufferProtocol)
{
    const std::int32_t needed = 8; // 7 bytes of text and the NUL
    EXPECT_EQ(answer(nullptr, 0), needed);
    EXPECT_EQ(answer(nullptr, 100), needed);

    const struct {
        std::int32_t size;
        std::int32_t result;
        bool filled;
    } cases[] = {{0, needed, false}, {-1, needed, false}, {-100000, needed, false},
                 {7, needed, false}, {8, 7, true},        {100, 7, true}};
    for (const auto &c : cases) {
        std::string buffer(100, '#');
        EXPECT_EQ(answer(buffer.data(), c.size), c.result) << c.size;
        if (c.filled) {
            EXPECT_EQ(buffer.substr(0, 9), std::string("{\"a\":1}\0#", 9)) << c.size;
        } else {
            EXPECT_EQ(buffer, std::string(100, '#')) << c.size;
        }
    }
}

TEST(AnswerCapabilitiesCall, FailureReturnsZeroAndFreesTheLock)
{
    char buffer[16] = {};
    EXPECT_EQ(answer_capabilities_call(
                  lock, []() -> std::string { throw std::runtime_error("probe failed"); }, buffer, 16),
              0);
    EXPECT_EQ(answer_capabilities_call(
                  lock, []() -> std::string { throw 42; }, buffer, 16),
              0);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
    EXPECT_EQ(answer(nullptr, 0), 8);
}

TEST(AnswerCapabilitiesCall, LockIsHeldWhileTheReportIsBuilt)
{
    std::mutex gate;
    std::condition_variable changed;
    bool inside = false, release = false;
    std::thread caller([&] {
        answer_capabilities_call(
            lock,
            [&] {
                std::unique_lock hold(gate);
                inside = true;
                changed.notify_all();
                changed.wait(hold, [&] { return release; });
                return std::string("{}");
            },
            nullptr, 0);
    });
    {
        std::unique_lock hold(gate);
        changed.wait(hold, [&] { return inside; });
        EXPECT_FALSE(lock.try_lock());
        release = true;
        changed.notify_all();
    }
    caller.join();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

} // namespace
} // namespace nuv::sysinfo
