// The panel simulator's frame decoder: byte streams, fed in the reads given,
// against what the decoder makes of them.

#include "frame_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Reads pairs of lower-case hex digits, so "7e 07" gives the two bytes 0x7E and 0x07. Nothing is
// validated: an upper-case 'A' would count as 17, and an odd last digit is dropped.
std::string hex(const char *digits)
{
    std::string bytes;
    // Holds the first digit of a pair, or -1 between pairs. A space leaves it alone, so digits may
    // be grouped in any way.
    int high = -1;
    for (const char *p = digits; *p; p++) {
        if (*p == ' ')
            continue;
        int value = (*p >= 'a') ? *p - 'a' + 10 : *p - '0';
        if (high < 0) {
            high = value;
        } else {
            bytes += static_cast<char>(high << 4 | value);
            high = -1;
        }
    }
    return bytes;
}

// Built by count because a literal with "\0" in it would end at the first zero when turned into a
// string.
std::string zeros(size_t n)
{
    return std::string(n, '\0');
}

std::string hex_of(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// A whole 40-byte text frame as the daemon sends it; the worked example below
// pins the checksum rule independently of this helper.
std::string text_frame(int row, const std::string &text)
{
    // The length byte counts the 7 header bytes, the text and the checksum: 28 bytes of text give
    // 36, or 0x24.
    std::string frame = hex("7e") + static_cast<char>(text.size() + 8) + hex("0000 80") +
                        static_cast<char>(row) + hex("00") + text;
    // The checksum is the low byte of the sum of everything before it, start byte included. For
    // row 1 with no text, 7e + 08 + 80 + 01 = 0x107, so 07 is sent.
    unsigned sum = 0;
    for (unsigned char c : frame)
        sum += c;
    frame += static_cast<char>(sum & 0xFF);
    // The text may have at most 32 bytes, which fill the frame exactly; with more, the unsigned
    // subtraction would wrap to a huge count.
    return frame + zeros(40 - frame.size());
}

// Must stay above the constants built from it, since they are initialised in the order written.
const std::string MODEL = "MODEL:KVR28640-E   Ver:2.3.4";
const std::string WORKED = hex("7e24 0000 80 01 00") + MODEL + hex("f3") + zeros(4);
// The length 7 covers the checksum 06 (7e + 07 + 81 = 0x106) but not the trailing zero, which the
// decoder reports as fill.
const std::string COMMAND = hex("7e07 0000 81 00 06") + zeros(1);
const std::string TEXT32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";

// Feeds the reads as the simulator does and describes what comes out:
// "cmd HEX", "text row=R len=L \"TEXT\"", "fill N", "drop REASON HEX" (runs of
// one reason joined), and "more" where a read is used up.
std::vector<std::string> decode(const std::vector<std::string> &reads)
{
    FrameDecoder dec;
    frame_decoder_init(&dec);
    std::vector<std::string> events;
    // The reason of the run of drops now open, empty when none is. While it is set, the last event
    // must be that run's, because further bytes are appended there.
    std::string drop_reason;
    for (const std::string &read : reads) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(read.data());
        size_t used = 0;
        DecodeStep step;
        do {
            // The decoder may take only part of a read. Draining it before the next feed makes
            // room, and the loop ends only if a drained decoder then accepts at least one byte.
            used += frame_decoder_feed(&dec, bytes + used, read.size() - used);
            while (frame_decoder_next(&dec, &step) != FRAME_NEED_MORE) {
                if (step.result == FRAME_DECODED) {
                    drop_reason.clear();
                    if (frame_is_text(&step.frame)) {
                        size_t n;
                        const unsigned char *text = frame_text(&step.frame, &n);
                        events.push_back("text row=" + std::to_string(frame_text_row(&step.frame)) +
                                         " len=" + std::to_string(step.frame.length) + " \"" +
                                         std::string(reinterpret_cast<const char *>(text), n) + "\"");
                    } else {
                        events.push_back("cmd " + hex_of(step.frame.bytes, step.frame.length));
                    }
                } else if (step.reason == SKIP_FILL) {
                    // Without this, the 80 03 dropped after "fill 2" in the bad checksum case
                    // would be appended to the fill event. Fill steps are not joined, so "fill 4"
                    // means a single step that skipped four bytes.
                    drop_reason.clear();
                    events.push_back("fill " + std::to_string(step.skipped));
                } else {
                    EXPECT_EQ(step.skipped, 1u) << "a resynchronisation drops one byte";
                    std::string reason = frame_skip_reason_name(step.reason);
                    if (reason != drop_reason)
                        events.push_back("drop " + reason + " ");
                    events.back() += hex_of(&step.dropped, 1);
                    drop_reason = reason;
                }
            }
        } while (used < read.size());
        // Ends the run with the read, or a drop in the next one would be appended to "more".
        drop_reason.clear();
        events.push_back("more");
    }
    return events;
}

struct DecodeCase {
    const char *name;
    std::vector<std::string> reads;
    std::vector<std::string> events;
};

const std::string CMD_EVENT = "cmd 7e070000810006";
const std::string MODEL_EVENT = "text row=1 len=36 \"" + MODEL + "\"";

// In the bad checksum case the sum is 0x18e, so 8f is one too high. Only the 7e is dropped, and
// the bytes behind it are scanned again one at a time. The nonzero header cases carry correct
// checksums, so only the header check can reject them.
std::vector<DecodeCase> decode_cases()
{
    // In the cut frame case, length 0x24 claims 36 bytes: the 10 that arrived, the 8 of COMMAND
    // and the first 18 of WORKED. Dropping all 36 would lose both good frames.
    return {
        {"worked_model_row", {WORKED}, {MODEL_EVENT, "fill 4", "more"}},
        {"command_frame_and_its_trailing_zero", {COMMAND}, {CMD_EVENT, "fill 1", "more"}},
        {"empty_text", {hex("7e08 0000 80 01 00 07") + zeros(32)},
         {"text row=1 len=8 \"\"", "fill 32", "more"}},
        {"text_of_32_bytes_leaves_no_fill", {hex("7e28 0000 80 07 00") + TEXT32 + hex("3b")},
         {"text row=7 len=40 \"" + TEXT32 + "\"", "more"}},
        {"bad_checksum_drops_one_byte_and_finds_the_next_frame",
         {hex("7e0a 0000 80 03 00 4142 8f") + COMMAND},
         {"drop checksum 7e", "drop start 0a", "fill 2", "drop start 8003", "fill 1",
          "drop start 41428f", CMD_EVENT, "fill 1", "more"}},
        {"length_below_7_and_above_40", {hex("7e06 7e29") + COMMAND},
         {"drop length 7e", "drop start 06", "drop length 7e", "drop start 29", CMD_EVENT,
          "fill 1", "more"}},
        {"nonzero_header_bytes", {hex("7e07 0100 81 00 07")},
         {"drop header 7e", "drop start 0701", "fill 1", "drop start 81", "fill 1",
          "drop start 07", "more"}},
        {"nonzero_header_byte_3", {hex("7e07 0001 81 00 07")},
         {"drop header 7e", "drop start 07", "fill 1", "drop start 0181", "fill 1",
          "drop start 07", "more"}},
        {"garbage_before_a_frame", {hex("4142 ff") + COMMAND},
         {"drop start 4142ff", CMD_EVENT, "fill 1", "more"}},
        {"frame_split_across_two_reads", {WORKED.substr(0, 20), WORKED.substr(20)},
         {"more", MODEL_EVENT, "fill 4", "more"}},
        {"header_split_byte_by_byte", {hex("7e"), hex("07"), hex("0000"), hex("81 00 06 00")},
         {"more", "more", "more", CMD_EVENT, "fill 1", "more"}},
        // The cut frame's length reaches into the frames behind it; they must
        // still be found once its checksum fails.
        {"cut_frame_does_not_swallow_the_next_ones",
         {hex("7e24 0000 80 01 00") + "MOD" + COMMAND + WORKED},
         {"drop checksum 7e", "drop start 24", "fill 2", "drop start 8001", "fill 1",
          "drop start 4d4f44", CMD_EVENT, "fill 1", MODEL_EVENT, "fill 4", "more"}},
        {"whole_cycle_in_one_read_larger_than_the_decoder",
         {COMMAND + text_frame(1, MODEL) + text_frame(3, "UP:1.2345K DOWN:15.625K") +
          text_frame(5, "Runtime:1D 1H 1M") + text_frame(7, "CPU:3% Temp:45")},
         {CMD_EVENT, "fill 1", MODEL_EVENT, "fill 4",
          "text row=3 len=31 \"UP:1.2345K DOWN:15.625K\"", "fill 9",
          "text row=5 len=24 \"Runtime:1D 1H 1M\"", "fill 16",
          "text row=7 len=22 \"CPU:3% Temp:45\"", "fill 18", "more"}},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. Failures then show the name instead of raw bytes.
void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class FrameDecoderTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(FrameDecoderTest, DecodesStream)
{
    EXPECT_EQ(decode(GetParam().reads), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameDecoderTest, testing::ValuesIn(decode_cases()),
                         [](const testing::TestParamInfo<DecodeCase> &info) {
                             // Becomes part of the test's name, so each case name must be unique
                             // and use only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// The daemon writes lower-case digits; a frame typed by hand (the
// simulator's --reply-hex) may use either case.
TEST(FrameDecoder, HexDigitsInEitherCase)
{
    // The rejected characters include the direct neighbours of each digit range: '/' and ':'
    // around 0 to 9, '`' and 'g' around a to f, '@' and 'G' around A to F.
    const struct {
        char c;
        int value;
    } cases[] = {
        {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
        {'/', -1}, {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {' ', -1}, {'\0', -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hex_digit(c.c), c.value) << "'" << c.c << "'";
}

TEST(FrameDecoder, HoldsBackACutFrameUntilAskedForIt)
{
    FrameDecoder dec;
    frame_decoder_init(&dec);
    // The 7 header bytes and "MO", out of the 36 that the length byte announces.
    std::string cut = WORKED.substr(0, 9);
    frame_decoder_feed(&dec, reinterpret_cast<const unsigned char *>(cut.data()), cut.size());
    DecodeStep step;
    EXPECT_EQ(frame_decoder_next(&dec, &step), FRAME_NEED_MORE);
    EXPECT_EQ(frame_decoder_pending(&dec), 9u);

    unsigned char rest[FRAME_DECODER_CAPACITY];
    // Fatal on a mismatch, because the next check reads 9 bytes of the uninitialised buffer.
    ASSERT_EQ(frame_decoder_take_pending(&dec, rest), 9u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rest), 9), cut);
    EXPECT_EQ(frame_decoder_pending(&dec), 0u);
}

} // namespace
