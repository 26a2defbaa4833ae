// The shell command runner: bounded output, refused command texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "StrToHex_test.h"

namespace {

// Runs real shell commands through run_cmd_get_output_str and checks both what it returns and what
// it leaves in the caller's buffer. The table covers output that fits, fills or exceeds the
// buffer; the separate tests cover building the command from a format, refusing an overlong one
// and asserting on bad arguments.
enum { OUTPUT_SIZE = 1024 };

struct RunnerCase {
    const char *name;
    const char *command;
    // Bytes captured, capped at the buffer's size: 100000 bytes of output still give 1024.
    int count;
    // One less than count once the buffer is full, since its last byte holds the terminator.
    size_t text_length;
};

class CommandRunner : public testing::TestWithParam<RunnerCase> {};

TEST_P(CommandRunner, CountAndText)
{
    const RunnerCase &c = GetParam();
    char output[OUTPUT_SIZE];
    // If the call left no terminator, strnlen would run through the '#' fill and report 1024,
    // which no case expects.
    memset(output, '#', sizeof output);
    EXPECT_EQ(run_cmd_get_output_str(output, sizeof output, "%s", c.command), c.count);
    EXPECT_EQ(strnlen(output, sizeof output), c.text_length);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CommandRunner,
    testing::Values(
        RunnerCase{"short", "printf 'eth0 1 2'", 8, 8},
        RunnerCase{"exactly_1024", "head -c 1024 /dev/zero | tr '\\0' x", 1024, 1023},
        RunnerCase{"longer", "head -c 100000 /dev/zero | tr '\\0' x", 1024, 1023},
        // A missing tool still runs the shell: its complaint goes to standard
        // error and the captured text is empty.
        RunnerCase{"missing_tool", "no-such-tool-for-panel-statusd 2>/dev/null", 0, 0},
        RunnerCase{"no_output", "true", 0, 0}),
    [](const testing::TestParamInfo<RunnerCase> &info) { return std::string(info.param.name); });

TEST(CommandRunner, FormatsTheCommandFromItsArguments)
{
    char output[64];
    EXPECT_EQ(run_cmd_get_output_str(output, sizeof output, "echo rmnet_mhi%d.1 %s", 5, "x"), 15);
    EXPECT_STREQ(output, "rmnet_mhi5.1 x\n");
}

TEST(CommandRunner, RefusesACommandTextOf256Bytes)
{
    std::string command = "echo " + std::string(251, 'a');  // 256 bytes
    char output[OUTPUT_SIZE] = "old";
    testing::internal::CaptureStdout();
    int count = run_cmd_get_output_str(output, sizeof output, "%s", command.c_str());
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, -1);
    EXPECT_STREQ(output, "");
    EXPECT_EQ(report, "vsnprintf failed: n 1024, format %s, ret 256\n");

    // One byte less is run.
    command.pop_back();
    // The command is now 255 bytes: echo prints 250 letters and a newline, hence 251.
    EXPECT_EQ(run_cmd_get_output_str(output, sizeof output, "%s", command.c_str()), 251);
}

TEST(CommandRunnerDeathTest, AssertsBufferAndCapacity)
{
    char output[4];
    EXPECT_DEATH(run_cmd_get_output_str(nullptr, 4, "true"),
                 "src/StrToHex_test.cpp:.*Assertion `str && \\(n > 0\\)' failed");
    EXPECT_DEATH(run_cmd_get_output_str(output, 0, "true"), "Assertion `str && \\(n > 0\\)' failed");
}

}  // namespace
