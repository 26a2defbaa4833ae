// The status screen's parsers and row texts, fed with what the tools and the
// kernel files may hold, good or hostile.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "StrToHex_test.h"

namespace {

// Checks the two halves of each status row separately: parsers that turn tool output or a kernel
// file into numbers, and formatters that turn numbers into row text. Parsers return 0 or -1 and
// hand the value back through a pointer, so the tests preset that value to tell a stored result
// from an untouched one. Only the CPU test chains the two, formatting the load it has just parsed.
// Formatters write into 32-byte buffers and are also tried with extreme values.
struct SampleCase {
    const char *text;
    int result;
    float tx, rx;
};

class InterfaceSample : public testing::TestWithParam<SampleCase> {};

TEST_P(InterfaceSample, LaterRatesCount)
{
    const SampleCase &c = GetParam();
    // No successful case expects -1, so a rate still at -1 after a failure shows that the parser
    // stored nothing there.
    InterfaceRates rates = {-1.0f, -1.0f};
    EXPECT_EQ(parse_interface_sample(c.text, &rates), c.result);
    if (c.result == 0) {
        EXPECT_FLOAT_EQ(rates.tx, c.tx);
        EXPECT_FLOAT_EQ(rates.rx, c.rx);
    } else {
        EXPECT_EQ(rates.tx, -1.0f) << "a failed parse leaves the rates alone";
    }
}

// A text needs two samples of name, tx and rx, and only the second is returned: in the first case
// 10.00 and 20.00 are read past and 1500.50 and 3000.25 come back. Negative figures are accepted
// as they stand.
INSTANTIATE_TEST_SUITE_P(
    Texts, InterfaceSample,
    testing::Values(
        SampleCase{"rmnet_mhi0.1 10.00 20.00 rmnet_mhi0.1 1500.50 3000.25\n", 0, 1500.50f, 3000.25f},
        SampleCase{"eth1 0 0 eth1 7 9", 0, 7.0f, 9.0f},
        SampleCase{"", -1, 0, 0},                         // bmon missing
        SampleCase{"\n", -1, 0, 0},                       // no such interface
        SampleCase{"eth1 1 2\n", -1, 0, 0},               // one sample only
        SampleCase{"eth1 1 2 eth1 3 x", -1, 0, 0},        // not a number
        // Names far longer than any interface name stay within the scratch
        // space: the rest of the name is not a number, so nothing counts.
        SampleCase{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 1 2 b 3 4", -1, 0, 0},
        SampleCase{"e 1 2 e -3 -4", 0, -3.0f, -4.0f}));

TEST(InterfaceSample, NonFiniteRatesParse)
{
    InterfaceRates rates;
    // A result of 0 does not promise finite rates, so whatever formats them has to cope with nan
    // and inf.
    ASSERT_EQ(parse_interface_sample("e nan inf e nan -inf", &rates), 0);
    // NaN compares unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(rates.tx));
    EXPECT_TRUE(std::isinf(rates.rx));
}

struct CpuCase {
    const char *text;
    int result;
    // 100 less the last of the six figures, held within 0 to 100: 99.25 gives 0.75, and nan gives
    // 0.
    double load;
    const char *row;  // with a temperature of 45
};

class CpuLoad : public testing::TestWithParam<CpuCase> {};

TEST_P(CpuLoad, LoadAndRow)
{
    const CpuCase &c = GetParam();
    double load = -1;
    EXPECT_EQ(parse_cpu_load(c.text, &load), c.result);
    // A failed parse yields no load to format, and those cases carry an empty row.
    if (c.result != 0)
        return;
    // This comparison allows only a few units in the last place, so the load itself must already
    // be rounded to two decimals; 0.0299988 would not pass for 0.03.
    EXPECT_DOUBLE_EQ(load, c.load);
    char row[32];
    format_cpu_row(row, sizeof row, load, 45);
    EXPECT_STREQ(row, c.row);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CpuLoad,
    testing::Values(
        CpuCase{"Average:        all      0.50      0.00      0.25      0.00      0.00     99.25\n", 0, 0.75, "CPU:0.75%   Temp:45"},
        CpuCase{"Average: all 0 0 0 0 0 100.00", 0, 0.0, "CPU:0.00%   Temp:45"},
        CpuCase{"Average: all 50 0 30 0 0 12.34", 0, 87.66, "CPU:87.66%   Temp:45"},
        // 100 - 99.97 is 0.0299988 in single precision: rounded, not cut.
        CpuCase{"Average: all 0 0 0 0 0 99.97", 0, 0.03, "CPU:0.03%   Temp:45"},
        CpuCase{"Average: all 0 0 0 0 0 0", 0, 100.0, "CPU:100.00%   Temp:45"},
        // Figures sar never prints stay within 0 .. 100.
        CpuCase{"Average: all 0 0 0 0 0 -1e30", 0, 100.0, "CPU:100.00%   Temp:45"},
        CpuCase{"Average: all 0 0 0 0 0 1e30", 0, 0.0, "CPU:0.00%   Temp:45"},
        CpuCase{"Average: all 0 0 0 0 0 nan", 0, 0.0, "CPU:0.00%   Temp:45"},
        CpuCase{"Average: all 0 0 0 0 0 -inf", 0, 100.0, "CPU:100.00%   Temp:45"},
        CpuCase{"", -1, 0, ""},
        CpuCase{"Average: all 1 2 3 4 5", -1, 0, ""},
        // A translated sar (decimal commas) does not parse.
        CpuCase{"Durchschn.:    all      0,48      0,00      0,25      0,00      0,00     99,27", -1, 0, ""}));

TEST(CpuRow, StaysWithin31Characters)
{
    char row[32];
    // The widest load with the longest int: 11 characters for the load, 3 spaces, 5 for the label
    // and 11 for the temperature make 30, which with the terminator fits the 32 bytes.
    format_cpu_row(row, sizeof row, 100.0, -2147483647 - 1);
    EXPECT_STREQ(row, "CPU:100.00%   Temp:-2147483648");
}

struct KernelCase {
    const char *content;
    int result;
    int value;
};

class KernelInteger : public testing::TestWithParam<KernelCase> {};

TEST_P(KernelInteger, FirstIntegerOfTheFile)
{
    const KernelCase &c = GetParam();
    std::string content = c.content;
    // The stream reads straight from content's storage, so content must outlive it. The size
    // counts the terminating NUL and so is 1, not 0, for an empty text.
    FILE *fp = fmemopen(content.empty() ? nullptr : &content[0], content.size() + 1, "r");
    ASSERT_NE(fp, nullptr);
    int value = -7;
    EXPECT_EQ(read_kernel_integer(fp, &value), c.result);
    // No case expects -7, so finding it after a failure shows that value was left alone.
    EXPECT_EQ(value, c.result == 0 ? c.value : -7);
    fclose(fp);
}

// Leading blanks and newlines are skipped and reading stops at the first character that is no
// digit, so 90061.42 gives 90061. Numbers beyond the range of int are refused, not wrapped or
// clamped: 2147483647 parses and 2147483648 fails.
INSTANTIATE_TEST_SUITE_P(
    Contents, KernelInteger,
    testing::Values(KernelCase{"90061.42 180000.00\n", 0, 90061}, KernelCase{"45678\n", 0, 45678},
                    KernelCase{"-5500\n", 0, -5500}, KernelCase{"  12\n", 0, 12},
                    KernelCase{"\n45678\n", 0, 45678},
                    KernelCase{"                                                             12345\n", 0, 12345},
                    KernelCase{"", -1, 0}, KernelCase{"\n", -1, 0}, KernelCase{"abc\n", -1, 0},
                    KernelCase{"99999999999999999999\n", -1, 0}, KernelCase{"2147483648\n", -1, 0},
                    KernelCase{"-3000000000\n", -1, 0}, KernelCase{"-2147483649\n", -1, 0},
                    KernelCase{"-2147483648\n", 0, -2147483647 - 1},
                    KernelCase{"2147483647\n", 0, 2147483647}));

struct RuntimeCase {
    int seconds;
    const char *row;
};

class RuntimeRow : public testing::TestWithParam<RuntimeCase> {};

TEST_P(RuntimeRow, DaysHoursMinutes)
{
    char row[32];
    format_runtime_row(row, sizeof row, GetParam().seconds);
    EXPECT_STREQ(row, GetParam().row);
}

// Leftover seconds are dropped: 90061 is 86400 + 3600 + 60 + 1, so one day, one hour and one
// minute. The largest int is 24855 days and 11647 seconds, which leaves 3 hours and 14 minutes.
INSTANTIATE_TEST_SUITE_P(Seconds, RuntimeRow,
                         testing::Values(RuntimeCase{90061, "Runtime:1D 1H 1M"},
                                         RuntimeCase{59, "Runtime:0D 0H 0M"},
                                         RuntimeCase{0, "Runtime:0D 0H 0M"},
                                         RuntimeCase{86399, "Runtime:0D 23H 59M"},
                                         RuntimeCase{2147483647, "Runtime:24855D 3H 14M"}));

TEST(TrafficRow, TotalsAsRateTexts)
{
    char row[32];
    format_traffic_row(row, sizeof row, 0.0f, 0.0f);
    EXPECT_STREQ(row, "Upl:0.0000b   Downl:0.0000b");
    // Upload comes first. 2000 * 8 / 1024 is 15.625K, and 131072 * 8 is exactly 1024 * 1024, the
    // first value shown in M. With seven characters for each rate the row takes 27.
    format_traffic_row(row, sizeof row, 2000.0f, 131072.0f);
    EXPECT_STREQ(row, "Upl:15.625K   Downl:1.0000M");
}

}  // namespace
