// Stand-in for the programs the shell starts (powershell, reg, xdg-mime,
// update-mime-database): a test links it under those names into a folder on
// PATH. Each run appends {"program": ..., "arguments": [...]} as one line to
// $FAKE_TOOL_LOG, writes $FAKE_TOOL_STDOUT and $FAKE_TOOL_STDERR, and exits
// with $FAKE_TOOL_EXIT (default 0) - only on run number $FAKE_TOOL_FAIL_RUN
// when that is set, counted over all runs in the log.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

int previousRuns(const std::string &log)
{
    std::ifstream in(log);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string log = environment("FAKE_TOOL_LOG");
    const int run = log.empty() ? 1 : previousRuns(log) + 1;
    if (!log.empty()) {
        std::string program = argv[0];
        program = program.substr(program.find_last_of("/\\") + 1);
        nlohmann::json record{{"program", program}, {"arguments", nlohmann::json::array()}};
        for (int i = 1; i < argc; ++i)
            record["arguments"].push_back(argv[i]);
        std::ofstream(log, std::ios::app)
            << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    std::cout << environment("FAKE_TOOL_STDOUT") << std::flush;
    std::cerr << environment("FAKE_TOOL_STDERR") << std::flush;

    const std::string failRun = environment("FAKE_TOOL_FAIL_RUN");
    if (!failRun.empty() && std::atoi(failRun.c_str()) != run)
        return 0;
    return std::atoi(environment("FAKE_TOOL_EXIT").c_str());
}
