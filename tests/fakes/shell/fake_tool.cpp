// Stand-in for the programs the shell starts (powershell, reg, xdg-mime,
// update-mime-database): a test links it under those names into a folder on
// PATH. Each run appends {"program": ..., "arguments": [...]} as one line to
// $FAKE_TOOL_LOG, writes $FAKE_TOOL_STDOUT and $FAKE_TOOL_STDERR, and exits
// with $FAKE_TOOL_EXIT (default 0) - only on run number $FAKE_TOOL_FAIL_RUN
// when that is set, counted over all runs in the log. With $FAKE_TOOL_HANG set
// it never ends by itself (for time limits); its process id goes to that file.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <process.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The arguments in UTF-8. On Windows they are read from the UTF-16 command
// line: the narrow argv holds only what the ANSI code page can spell.
std::vector<std::string> arguments(int argc, char **argv)
{
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 0 ? size - 1 : 0, '\0');
        if (size > 1)
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
        result.push_back(std::move(text));
    }
    LocalFree(wide);
    return result;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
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
    const std::vector<std::string> args = arguments(argc, argv);
    if (!log.empty()) {
        std::string program = args.empty() ? std::string() : args.front();
        program = program.substr(program.find_last_of("/\\") + 1);
#ifdef _WIN32
        // The name the test gave the program, without the ".exe" Windows needs.
        if (program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0)
            program.resize(program.size() - 4);
#endif
        nlohmann::json record{{"program", program}, {"arguments", nlohmann::json::array()}};
        for (std::size_t i = 1; i < args.size(); ++i)
            record["arguments"].push_back(args[i]);
        std::ofstream(log, std::ios::app)
            << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    if (const std::string hang = environment("FAKE_TOOL_HANG"); !hang.empty()) {
        std::ofstream(hang) << getpid() << '\n';
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::cout << environment("FAKE_TOOL_STDOUT") << std::flush;
    std::cerr << environment("FAKE_TOOL_STDERR") << std::flush;

    const std::string failRun = environment("FAKE_TOOL_FAIL_RUN");
    if (!failRun.empty() && std::atoi(failRun.c_str()) != run)
        return 0;
    return std::atoi(environment("FAKE_TOOL_EXIT").c_str());
}
