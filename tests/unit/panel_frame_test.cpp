// Text frames as the panel decodes them: header, text, checksum, zero fill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StrToHex_test.h"

namespace {

std::vector<unsigned char> frame_bytes(const PanelFrame &frame)
{
    return std::vector<unsigned char>(frame.bytes, frame.bytes + PANEL_FRAME_SIZE);
}

struct FrameCase {
    const char *name;
    std::string text;
    int row;
    unsigned char length;
    unsigned char checksum;
};

class TextFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(TextFrame, HeaderTextChecksumAndFill)
{
    const FrameCase &c = GetParam();
    PanelFrame frame;
    memset(frame.bytes, 0xAA, sizeof frame.bytes);  // the frame is wholly overwritten
    StringToShow(c.text.c_str(), &frame, c.row);

    std::vector<unsigned char> expected = {0x7E, c.length, 0x00, 0x00, 0x80,
                                           (unsigned char)(c.row & 0xFF), 0x00};
    for (char byte : c.text)
        expected.push_back((unsigned char)byte);
    expected.push_back(c.checksum);
    expected.resize(PANEL_FRAME_SIZE, 0x00);
    EXPECT_EQ(frame_bytes(frame), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TextFrame,
    testing::Values(
        FrameCase{"model_row", "MODEL:KVR28640-E   Ver:2.3.4", 1, 0x24, 0xF3},
        FrameCase{"empty_text", "", 1, 0x08, 0x07},
        // 32 bytes: the checksum takes the last byte and no fill is left.
        FrameCase{"longest_text", std::string(32, 'z'), 7, 0x28, (unsigned char)(0x7E + 0x28 + 0x80 + 7 + 32 * 'z')},
        // The checksum keeps only the low 8 bits of the sum.
        FrameCase{"checksum_wraps", "\xff\xff\xff", 3, 0x0B, (unsigned char)(0x7E + 0x0B + 0x80 + 3 + 3 * 0xFF)},
        // The row is the low byte of the argument.
        FrameCase{"row_low_byte", "A", 0x105, 0x09, (unsigned char)(0x7E + 0x09 + 0x80 + 0x05 + 'A')}),
    [](const testing::TestParamInfo<FrameCase> &info) { return std::string(info.param.name); });

TEST(TextFrame, TextLongerThan32BytesIsCutToFit)
{
    PanelFrame cut, exact;
    StringToShow(std::string(40, 'q').c_str(), &cut, 5);
    StringToShow(std::string(32, 'q').c_str(), &exact, 5);
    EXPECT_EQ(frame_bytes(cut), frame_bytes(exact));
}

}  // namespace
