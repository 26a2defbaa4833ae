// Fuzz target: the tools' output and the kernel files through the status
// screen's parsers, the rate texts, the row texts and the frame encoder.
//
// The input is what a command leaves in the daemon's 1024-byte output buffer
// (at most 1023 bytes of text), read as a bmon sample, as sar's average line,
// and, bytes and all, as "/proc/uptime" and the thermal zone file. Every rate
// text is exactly 7 characters with the right unit letter, every row text at
// most 31 characters even when formatted into ample room, every frame well
// formed with a correct checksum, and a parser that fails leaves its output
// as it was.
#include <ctype.h>
#include <math.h>

#include <string>

#include "StrToHex_test.h"
#include "fuzz_check.h"

namespace {

constexpr size_t OUTPUT_TEXT_MAX = 1023;   // the runner's buffer less the terminator
constexpr size_t ROW_TEXT_MAX = 31;
constexpr int SAMPLES_PER_CYCLE = 6 + WAN_IFNAME_MAX + 1;  // modems, WANs, Wi-Fi

void check_frame(const PanelFrame &frame, const char *text, int row)
{
    size_t n = strlen(text);
    if (n > PANEL_TEXT_MAX)
        n = PANEL_TEXT_MAX;
    const unsigned char *b = frame.bytes;
    FUZZ_CHECK(b[0] == 0x7E);
    FUZZ_CHECK(b[1] == n + 8);
    FUZZ_CHECK(b[2] == 0x00 && b[3] == 0x00);
    FUZZ_CHECK(b[4] == 0x80);
    FUZZ_CHECK(b[5] == (row & 0xFF));
    FUZZ_CHECK(b[6] == 0x00);
    FUZZ_CHECK(memcmp(b + 7, text, n) == 0);
    // The checksum: the sum of every byte before it, modulo 256.
    unsigned sum = 0;
    for (size_t i = 0; i < 7 + n; i++)
        sum += b[i];
    FUZZ_CHECK(b[7 + n] == (sum & 0xFF));
    for (size_t i = 8 + n; i < PANEL_FRAME_SIZE; i++)
        FUZZ_CHECK(b[i] == 0x00);
}

void check_row(const char *row, size_t room_used, const char *bounded, int number)
{
    // The text fits the daemon's 32-byte row buffer without being cut.
    FUZZ_CHECK(room_used <= ROW_TEXT_MAX);
    FUZZ_CHECK(strcmp(row, bounded) == 0);
    PanelFrame frame;
    memset(&frame, 0xA5, sizeof frame);
    StringToShow(bounded, &frame, number);
    check_frame(frame, bounded, number);
}

void check_rate_text(float rate)
{
    char *text = static_cast<char *>(malloc(RATE_TEXT_SIZE));   // exact size
    FUZZ_CHECK(bytes_per_sec_to_str(text, rate) == text);
    FUZZ_CHECK(strnlen(text, RATE_TEXT_SIZE) == 7);
    char unit = rate < 128.0f ? 'b' : rate < 131072.0f ? 'K' : rate < 134217728.0f ? 'M' : 'G';
    FUZZ_CHECK(text[6] == unit);
    for (int i = 0; i < 6; i++)
        FUZZ_CHECK(isprint((unsigned char)text[i]));
    free(text);
}

void check_traffic_row(float upload, float download)
{
    check_rate_text(upload);
    check_rate_text(download);
    char ample[256];
    char row[ROW_TEXT_MAX + 1];
    format_traffic_row(ample, sizeof ample, upload, download);
    format_traffic_row(row, sizeof row, upload, download);
    check_row(ample, strlen(ample), row, 3);
}

// A kernel file holding the input's bytes.
int read_kernel_file(const uint8_t *data, size_t size, int *value)
{
    static const uint8_t empty[1] = {0};
    FILE *file = fmemopen(const_cast<uint8_t *>(size ? data : empty), size ? size : 1, "r");
    FUZZ_CHECK(file != nullptr);
    if (size == 0)
        fgetc(file);   // at the end, as an empty file
    int ret = read_kernel_integer(file, value);
    fclose(file);
    return ret;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text = text_of(data, size).substr(0, OUTPUT_TEXT_MAX);

    // bmon samples, summed as a cycle sums its interfaces.
    InterfaceRates rates = {-1.5f, -2.5f};
    if (parse_interface_sample(text.c_str(), &rates) == 0) {
        float upload = 0.0f;
        float download = 0.0f;
        for (int i = 0; i < SAMPLES_PER_CYCLE; i++) {
            upload += rates.tx;
            download += rates.rx;
        }
        check_traffic_row(rates.tx, rates.rx);
        check_traffic_row(upload, download);
    } else {
        FUZZ_CHECK(rates.tx == -1.5f && rates.rx == -2.5f);
        check_traffic_row(0.0f, 0.0f);
    }

    // The kernel files: uptime in seconds, temperature in millidegrees.
    int figure = -7;
    if (read_kernel_file(data, size, &figure) != 0) {
        FUZZ_CHECK(figure == -7);
        figure = 0;
    }
    char ample[256];
    char row[ROW_TEXT_MAX + 1];
    format_runtime_row(ample, sizeof ample, figure);
    format_runtime_row(row, sizeof row, figure);
    check_row(ample, strlen(ample), row, 5);

    // sar's average line.
    double load = -3.0;
    if (parse_cpu_load(text.c_str(), &load) == 0) {
        FUZZ_CHECK(load >= 0.0 && load <= 100.0);
        FUZZ_CHECK(fabs(load * 100.0 - round(load * 100.0)) < 1e-6);
        format_cpu_row(ample, sizeof ample, load, figure / 1000);
        format_cpu_row(row, sizeof row, load, figure / 1000);
        check_row(ample, strlen(ample), row, 7);
    } else {
        FUZZ_CHECK(load == -3.0);
    }

    // The encoder on any text and any row: cut to what the frame holds.
    int row_number = 0;
    if (size > 0)
        memcpy(&row_number, data, size < sizeof row_number ? size : sizeof row_number);
    PanelFrame frame;
    memset(&frame, 0xA5, sizeof frame);
    StringToShow(text.c_str(), &frame, row_number);
    check_frame(frame, text.c_str(), row_number);
    return 0;
}
