#pragma once

#include <gtest/gtest.h>

#include <string>

namespace nuv::test {

// Gives each test its own lock and pipe names: on POSIX a fresh private
// runtime folder (XDG_RUNTIME_DIR, inherited by peers), on Windows names that
// carry the process id.
class NativeShellTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string uniqueName(const std::string &prefix) const;

private:
    std::string runtimeRoot_;
};

} // namespace nuv::test
