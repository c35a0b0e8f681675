#include "native_test_support.h"

#include <atomic>
#include <filesystem>

#ifdef _WIN32
#include <process.h>
#else
#include <cstdlib>
#include <unistd.h>
#endif

namespace nuv::test {

void NativeShellTest::SetUp()
{
#ifndef _WIN32
    char pattern[] = "/tmp/nuv-shell-native-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    runtimeRoot_ = pattern;
    setenv("XDG_RUNTIME_DIR", runtimeRoot_.c_str(), 1);
#endif
}

void NativeShellTest::TearDown()
{
    if (!runtimeRoot_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeRoot_, ignored);
    }
}

std::string NativeShellTest::uniqueName(const std::string &prefix) const
{
    static std::atomic<int> counter{0};
    return prefix + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

} // namespace nuv::test
