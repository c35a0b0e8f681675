#include "syscheck/report_check.h"

#include <gtest/gtest.h>

namespace nuv::syscheck {
namespace {

// A report with the given llm_server object and storage array (raw JSON).
std::string report(const std::string &llm, const std::string &storage)
{
    return R"({"capabilities":{"llm_server":)" + llm + R"(,"transcription":{"status":"ok","warnings":[]}},)"
           + R"("cpu":{},"gpus":[],"memory":{},"storage":)" + storage + "}";
}

const std::string kEnough = R"([{"drive_letter":"C","free_space_bytes":10737418240},)"
                            R"({"drive_letter":"D","free_space_bytes":32212254720}])";
const std::string kShort = R"([{"drive_letter":"C","free_space_bytes":22548578303}])";

TEST(StatusExitCode, StatusWords)
{
    EXPECT_EQ(status_exit_code("ok"), 0);
    EXPECT_EQ(status_exit_code("minimal"), 2);
    EXPECT_EQ(status_exit_code("none"), 1);
    EXPECT_EQ(status_exit_code("OK"), 1);
    EXPECT_EQ(status_exit_code(""), 1);
}

TEST(EvaluateReport, StatusWarningsAndFreeSpace)
{
    const std::string noDrive = kNoDriveLine;
    const struct {
        std::string text;
        CheckOutcome outcome;
    } cases[] = {
        {report(R"({"status":"ok","warnings":[]})", kEnough), {0, {}}},
        {report(R"({"status":"ok","warnings":["w"]})", kEnough), {0, {}}},
        {report(R"({"status":"ok","warnings":[]})", kShort), {1, {noDrive}}},
        {report(R"({"status":"minimal","warnings":["Ожидаемая скорость"]})", kEnough),
         {2, {"Ожидаемая скорость"}}},
        {report(R"({"status":"minimal","warnings":[]})", kEnough), {2, {}}},
        {report(R"({"status":"none","warnings":["a","b"]})", kEnough), {1, {"a", "b"}}},
        {report(R"({"status":"none","warnings":["a","b"]})", "[]"), {1, {"a", "b", noDrive}}},
        {report(R"({"status":"minimal","warnings":["a"]})", kShort), {1, {"a", noDrive}}},
        {report(R"({"status":"ok","warnings":[]})", R"([{"free_space_bytes":22548578304}])"), {0, {}}},
        {report(R"({"status":"minimal","warnings":[1,"text",null,["x"]]})", kEnough), {2, {"text"}}},
        {report(R"({"status":"minimal","warnings":"text"})", kEnough), {2, {}}},
        {report(R"({"warnings":["w"]})", kEnough), {1, {"w"}}},
        {report(R"({"status":"unknown"})", kEnough), {1, {}}},
        {report(R"({"status":"ok"})", R"({"C":1})"), {1, {noDrive}}},
        {R"({"capabilities":{"llm_server":{"status":"ok"}}})", {1, {noDrive}}},
        // A negative free space counts as none, not as a huge unsigned number.
        {report(R"({"status":"ok"})", R"([{"free_space_bytes":-1}])"), {1, {noDrive}}},
        {report(R"({"status":"ok"})", R"([{"free_space_bytes":-1.5e12}])"), {1, {noDrive}}},
        {report(R"({"status":"ok"})", R"([{"free_space_bytes":3.0e10}])"), {0, {}}},
        // Beyond the unsigned 64-bit range (JSON gives such integers as real
        // numbers): unusable, like a negative count.
        {report(R"({"status":"ok"})", R"([{"free_space_bytes":18446744073709551616}])"), {1, {noDrive}}},
        {report(R"({"status":"ok"})", R"([{"free_space_bytes":1e30},{"free_space_bytes":-1e300}])"),
         {1, {noDrive}}},
        {report(R"({"status":"ok"})", R"([{"free_space_bytes":1e30},{"free_space_bytes":3.0e10}])"), {0, {}}},
        {report(R"({"status":"ok"})", R"([{"free_space_bytes":18446744073709551615}])"), {0, {}}},
        {report(R"({"status":"ok"})", R"([{"free_space_bytes":1.8446744073709550e19}])"), {0, {}}},
        {report(R"({"status":"ok"})", R"([{"drive_letter":"C"},{"free_space_bytes":30000000000}])"), {0, {}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(evaluate_report(c.text), c.outcome) << c.text;
    }
}

TEST(EvaluateReport, FailuresGiveOneLineWithTheLibraryMessage)
{
    const std::string prefix = kReportFailurePrefix;
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"",
         prefix
             + "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
               "value - unexpected end of input; expected '[', '{', or a literal"},
        {R"({"capabilities":{}} x)",
         prefix
             + "[json.exception.parse_error.101] parse error at line 1, column 21: "
               "syntax error while parsing value - invalid literal; last read: "
               "'\"capabilities\":{}} x'; "
               "expected end of input"},
        {R"({"storage":[]})", prefix + "[json.exception.type_error.306] cannot use value() with null"},
        {R"({"capabilities":[]})",
         prefix
             + "[json.exception.type_error.305] cannot use operator[] with a string "
               "argument with array"},
        {R"({"capabilities":{"llm_server":"ok"}})",
         prefix
             + "[json.exception.type_error.306] cannot use value() "
               "with string"},
        {R"({"capabilities":{"llm_server":{"status":2}}})",
         prefix
             + "[json.exception.type_error.302] type must be "
               "string, but is number"},
        {R"([1])",
         prefix + "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        {report(R"({"status":"ok"})", R"([5])"),
         prefix
             + "[json.exception.type_error.306] cannot use value() with "
               "number"},
        {report(R"({"status":"ok"})", R"([{"free_space_bytes":"big"}])"),
         prefix + "[json.exception.type_error.302] type must be number, but is string"},
    };
    for (const auto &c : cases) {
        const CheckOutcome outcome = evaluate_report(c.text);
        EXPECT_EQ(outcome.exit_code, 1) << c.text;
        EXPECT_EQ(outcome.lines, std::vector<std::string>{c.line}) << c.text;
    }
}

} // namespace
} // namespace nuv::syscheck
