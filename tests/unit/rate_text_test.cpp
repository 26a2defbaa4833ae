// Rate texts: always 7 characters, six of the value and the unit letter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "StrToHex_test.h"

namespace {

// Feeds byte rates to bytes_per_sec_to_str and compares the whole text, which gives the rate in
// bits, scaled by 1024 to b, K, M or G.
struct RateCase {
    float rate;
    const char *text;
};

class RateText : public testing::TestWithParam<RateCase> {};

TEST_P(RateText, SevenCharacters)
{
    char buf[RATE_TEXT_SIZE + 8];
    // The '#' fill marks bytes the call must leave alone; the eight spare bytes keep a small
    // overrun inside the array, where the last check sees it.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(bytes_per_sec_to_str(buf, GetParam().rate), buf);
    EXPECT_STREQ(buf, GetParam().text);
    EXPECT_EQ(buf[RATE_TEXT_SIZE], '#') << "wrote past the 8-byte buffer";
}

const float inf = std::numeric_limits<float>::infinity();
const float nan_value = std::numeric_limits<float>::quiet_NaN();

// Digits are cut, not rounded: 131071 * 8 / 1024 is 1023.99, shown as 1023.9K. G is the last unit,
// and negative rates stay in b.
INSTANTIATE_TEST_SUITE_P(
    Units, RateText,
    testing::Values(RateCase{0.0f, "0.0000b"}, RateCase{100.0f, "800.00b"},
                    RateCase{127.99f, "1023.9b"}, RateCase{128.0f, "1.0000K"},
                    RateCase{2000.0f, "15.625K"}, RateCase{131071.0f, "1023.9K"},
                    RateCase{131072.0f, "1.0000M"}, RateCase{134217720.0f, "1023.9M"},
                    RateCase{134217728.0f, "1.0000G"}, RateCase{1.342177e12f, "9999.9G"},
                    // Whatever a sample parse can produce stays 7 characters.
                    RateCase{-5.0f, "-40.00b"}, RateCase{1e38f, "745058G"},
                    RateCase{-1e38f, "-79999b"}, RateCase{inf, "inf   G"},
                    RateCase{-inf, "-inf  b"}, RateCase{nan_value, "nan   G"}));

}  // namespace
