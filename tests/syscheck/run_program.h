#pragma once

#include <filesystem>

namespace nuv::syscheck::test {

// Runs `program` with one ignored argument in `working_folder`, waits for it
// and returns its exit code; -1 when it cannot be started.
int run_program(const std::filesystem::path &program, const std::filesystem::path &working_folder);

} // namespace nuv::syscheck::test
