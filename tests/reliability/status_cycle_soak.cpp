// The long run: the status cycle repeated many times in one process, with
// the network configuration changing from one cycle to the next, while its
// memory is watched.
//
//   status_cycle_soak [--pieces N] [--cycles N] [--config FILE]
//
// --pieces N   N cycles built from the daemon's own pieces without starting
//              any tool: the configuration stored and loaded (every 8th cycle
//              through the file loader, else parsed from its text), the WAN
//              selection and quoting, the sample, sar, uptime and thermal
//              parses, the rows and their frames. Runs anywhere.
// --cycles N   N whole cycles of show_serial, which starts the tools and
//              reads the fixed paths: run it in the sandbox (run-panel, see
//              soak.sh) with FILE bound as the network configuration, the
//              stub tools of soak.sh first on PATH, and the sandbox's default
//              uptime and thermal fixtures.
// --config FILE  where each cycle writes its configuration (in place, so
//              that the bind mount of the sandbox shows it).
// The settings may also come from SOAK_PIECES, SOAK_CYCLES and SOAK_CONFIG in
// the environment, since the sandbox passes no arguments.
//
// The process sets itself up as the daemon's main does (line-buffered
// output, the malloc settings, the C locale), after starting itself again
// with glibc's per-thread malloc cache off (see heap_slack).
//
// Every frame is checked (well formed, rows as expected for the cycle's
// configuration). Memory: the resident set and the heap in use are taken
// after a warm-up (a tenth of the cycles, at least two rounds of the
// configurations) and at the end; any growth of the heap, or of the resident
// set beyond what one loader buffer's pages can account for, fails the run.
// Under AddressSanitizer, whose allocator keeps freed memory in quarantine,
// the figures are only printed, and its leak check at exit takes their
// place. Exit status 0 when all held, 1 otherwise, 2 on a usage error.
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "JSON.h"
#include "StrToHex_test.h"

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_UNDER_ASAN 1
#endif
#endif
#ifndef SOAK_UNDER_ASAN
#define SOAK_UNDER_ASAN 0
#endif

namespace {

int failures;

void fail(long cycle, const std::string &what)
{
    // Print the first few; the count tells the rest.
    if (failures++ < 20)
        fprintf(stderr, "status_cycle_soak: cycle %ld: %s\n", cycle, what.c_str());
}

// ---------------------------------------------------------------------------
// The changing network configuration

struct ConfigVariant {
    const char *what;
    std::string text;
    int wans;
};

std::string ethernets(const std::string &members)
{
    return "{\"network\": {\"ethernets\": {" + members + "}}}";
}

std::string wan(const std::string &name, const char *is_wan = "true")
{
    return "\"" + name + "\": {\"is_wan\": " + is_wan + "}";
}

std::string deep_arrays(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

const ConfigVariant *config_variants(size_t *count)
{
    static const ConfigVariant variants[] = {
        {"no ethernets", ethernets(""), 0},
        {"one WAN", ethernets(wan("eth0")), 1},
        {"second of three",
         ethernets(wan("eth0", "false") + "," + wan("eth1") + ",\"eth2\": {}"), 1},
        {"eight WANs", ethernets(wan("e1") + "," + wan("e2") + "," + wan("e3") + "," + wan("e4") +
                                 "," + wan("e5") + "," + wan("e6") + "," + wan("e7") + "," +
                                 wan("e8")),
         6},
        {"garbage", "not JSON at all {\"network\":", 0},
        {"empty file", "", 0},
        {"names the shell would read", ethernets(wan("it's") + "," + wan("$(reboot)")), 2},
        {"names of 32 and 31 bytes",
         ethernets(wan(std::string(32, 'x')) + "," + wan(std::string(31, 'y'))), 1},
        {"deep arrays", deep_arrays(900), 0},
        {"ethernets an array", "{\"network\": {\"ethernets\": [" + wan("eth0") + "]}}", 0},
        {"half a megabyte",
         "{\"padding\": \"" + std::string(512 * 1024, 'p') + "\", \"network\": {\"ethernets\": {" +
             wan("eth0") + "," + wan("eth1") + "}}}",
         2},
        {"binary", std::string("\x7e\x00\xff{\"network\"", 13), 0},
    };
    *count = sizeof variants / sizeof variants[0];
    return variants;
}

bool write_file(const char *path, const std::string &bytes)
{
    FILE *file = fopen(path, "w");
    if (!file)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

// ---------------------------------------------------------------------------
// Rows and frames

// The rate text of n Kibit/s, n whole: the stub tools' rates make every
// total a whole number of them.
std::string whole_kibit_text(int n)
{
    char text[16];
    snprintf(text, sizeof text, n < 10 ? "%d.0000K" : "%d.000K", n);
    return text;
}

// Each interface sample of the stubs: 128 B/s up, 256 B/s down, i.e. 1 and 2
// Kibit/s; the cycle counts 6 modems, the WANs and the Wi-Fi interface.
std::string expected_traffic_row(int wans)
{
    int interfaces = 6 + wans + 1;
    return "Upl:" + whole_kibit_text(interfaces) + "   Downl:" + whole_kibit_text(2 * interfaces);
}

// The text of a well-formed text frame of the row, or "" (with a failure).
std::string frame_text(long cycle, const PanelFrame &frame, int row)
{
    const unsigned char *b = frame.bytes;
    size_t n = (size_t)b[1] - 8;
    if (b[0] != 0x7E || b[1] < 8 || n > 31 || b[2] || b[3] || b[4] != 0x80 || b[5] != row ||
        b[6]) {
        fail(cycle, "row " + std::to_string(row) + ": bad frame header");
        return "";
    }
    unsigned sum = 0;
    for (size_t i = 0; i < 7 + n; i++)
        sum += b[i];
    if (b[7 + n] != (sum & 0xFF))
        fail(cycle, "row " + std::to_string(row) + ": bad checksum");
    for (size_t i = 8 + n; i < PANEL_FRAME_SIZE; i++)
        if (b[i] != 0)
            fail(cycle, "row " + std::to_string(row) + ": fill not zero");
    return std::string(reinterpret_cast<const char *>(b + 7), n);
}

void expect_row(long cycle, const PanelFrame &frame, int row, const std::string &expected)
{
    std::string text = frame_text(cycle, frame, row);
    if (text != expected)
        fail(cycle, "row " + std::to_string(row) + " reads \"" + text + "\", not \"" + expected +
                        "\"");
}

// ---------------------------------------------------------------------------
// Memory

struct Memory {
    long rss_kib;
    size_t heap_in_use;   // bytes handed out by malloc, small and mapped
};

Memory memory_now()
{
    Memory m = {-1, 0};
    FILE *status = fopen("/proc/self/status", "r");
    if (status) {
        char line[256];
        while (fgets(line, sizeof line, status))
            if (sscanf(line, "VmRSS: %ld kB", &m.rss_kib) == 1)
                break;
        fclose(status);
    }
    struct mallinfo2 info = mallinfo2();
    m.heap_in_use = info.uordblks + info.hblkhd;
    return m;
}

// One loader buffer and its neighbours may stay paged in or not, depending
// on where the allocator last placed it.
constexpr long RSS_SLACK_KIB = 2 * JSON_FILE_BUFFER_SIZE / 1024;

// The heap figure counts the chunks that glibc keeps in its per-thread cache
// as in use, so with the cache on it wobbles by some hundred bytes from one
// cycle to the next; main turns the cache off, and then the figure is exact.
// Should that fail, growth within this much is let pass.
size_t heap_slack = 0;
constexpr size_t HEAP_SLACK_WITH_CACHE = 64 * 1024;

void report_memory(const char *mode, long cycles, const Memory &warm, const Memory &end)
{
    printf("%s: %ld cycles; after warm-up: rss %ld KiB, heap in use %zu B; at the end: rss %ld "
           "KiB, heap in use %zu B%s\n",
           mode, cycles, warm.rss_kib, warm.heap_in_use, end.rss_kib, end.heap_in_use,
           SOAK_UNDER_ASAN ? " (AddressSanitizer build: figures not judged)" : "");
    if (SOAK_UNDER_ASAN)
        return;
    if (end.heap_in_use > warm.heap_in_use + heap_slack)
        fail(cycles, "the heap in use grew by " +
                         std::to_string(end.heap_in_use - warm.heap_in_use) + " bytes");
    if (end.rss_kib > warm.rss_kib + RSS_SLACK_KIB)
        fail(cycles, "the resident set grew by " + std::to_string(end.rss_kib - warm.rss_kib) +
                         " KiB");
}

// A tenth of the cycles, but at least two rounds of the configurations, so
// that whatever the C library sets up once on first use is in place.
long warm_up_of(long cycles)
{
    size_t variant_count;
    config_variants(&variant_count);
    long warm = cycles / 10;
    if (warm < 2 * (long)variant_count)
        warm = 2 * (long)variant_count;
    return warm < cycles ? warm : cycles - 1;
}

// ---------------------------------------------------------------------------
// Pieces

// What the tools and kernel files hold, changing from cycle to cycle, with
// the row each gives.
struct ToolVariant {
    const char *bmon;
    bool bmon_parses;       // as 1 and 2 Kibit/s per interface
    const char *sar;
    const char *cpu_row_start;
    const char *uptime;
    const char *runtime_row;
    const char *temp;
    int temperature;
};

const ToolVariant tool_variants[] = {
    {"x 1 2 x 128 256\n", true, "Average: all 0.50 0.00 0.25 0.00 0.00 99.25\n", "CPU:0.75%",
     "90061.42 1\n", "Runtime:1D 1H 1M", "45678\n", 45},
    {"", false, "Average: all 1 2 3 4 5 nan\n", "CPU:0.00%", "", "Runtime:0D 0H 0M", "", 0},
    {"x 1 2 x 3", false, "Average: all 1 2 3 4 5 -250\n", "CPU:100.00%", "abc\n",
     "Runtime:0D 0H 0M", "-5500\n", -5},
    {"\x01\xff\x7e binary", false, "Average: all 1 2 3 4 5 inf\n", "CPU:0.00%",
     "99999999999999999999\n", "Runtime:0D 0H 0M", "2147483647\n", 2147483},
};

// One cycle of the daemon without its tools: every piece that show_serial
// strings together, on texts that change from cycle to cycle.
void piece_cycle(long cycle, const char *config_path)
{
    size_t variant_count;
    const ConfigVariant *variants = config_variants(&variant_count);
    const ConfigVariant &config = variants[cycle % variant_count];
    const size_t tool_count = sizeof tool_variants / sizeof tool_variants[0];
    const ToolVariant &tools = tool_variants[cycle % tool_count];

    // The loader clears and releases a 1 MiB buffer each time, which under
    // AddressSanitizer costs a fresh mapping: load through the file in every
    // 8th cycle, parse the same text in the others.
    cJSON *doc;
    if (cycle % 8 == 0) {
        if (!write_file(config_path, config.text)) {
            fail(cycle, std::string("cannot write ") + config_path);
            return;
        }
        doc = json_parse_from_file(config_path);
    } else {
        doc = json_parse(config.text.c_str());
    }
    WanList wans;
    int count = wans_ifname_select(doc, &wans);
    json_delete(doc);
    if (count != config.wans)
        fail(cycle, std::string(config.what) + ": " + std::to_string(count) + " WANs, not " +
                        std::to_string(config.wans));
    for (int i = 0; i < count; i++) {
        char quoted[4 * WAN_IFNAME_SIZE + 2];
        if (shell_quote(quoted, sizeof quoted, wans.names[i]) != 0)
            fail(cycle, std::string("cannot quote ") + wans.names[i]);
    }

    PanelFrame frames[4];
    char row[32];
    StringToShow("MODEL:KVR28640-E   Ver:2.3.4", &frames[0], 1);

    float upload = 0.0f;
    float download = 0.0f;
    for (int i = 0; i < 6 + count + 1; i++) {
        InterfaceRates rates;
        if (parse_interface_sample(tools.bmon, &rates) == 0) {
            upload += rates.tx;
            download += rates.rx;
        }
    }
    format_traffic_row(row, sizeof row, upload, download);
    StringToShow(row, &frames[1], 3);

    int uptime = 0;
    FILE *file = fmemopen(const_cast<char *>(tools.uptime), strlen(tools.uptime) + 1, "r");
    if (file) {
        if (read_kernel_integer(file, &uptime) != 0)
            uptime = 0;
        fclose(file);
    }
    format_runtime_row(row, sizeof row, uptime);
    StringToShow(row, &frames[2], 5);

    double load = -1.0;
    if (parse_cpu_load(tools.sar, &load) != 0)
        fail(cycle, "sar text does not parse");
    int temperature = 0;
    file = fmemopen(const_cast<char *>(tools.temp), strlen(tools.temp) + 1, "r");
    if (file) {
        if (read_kernel_integer(file, &temperature) != 0)
            temperature = 0;
        fclose(file);
    }
    format_cpu_row(row, sizeof row, load, temperature / 1000);
    StringToShow(row, &frames[3], 7);

    expect_row(cycle, frames[0], 1, "MODEL:KVR28640-E   Ver:2.3.4");
    expect_row(cycle, frames[1], 3,
               tools.bmon_parses ? expected_traffic_row(count) : "Upl:0.0000b   Downl:0.0000b");
    expect_row(cycle, frames[2], 5, tools.runtime_row);
    expect_row(cycle, frames[3], 7,
               std::string(tools.cpu_row_start) + "   Temp:" + std::to_string(tools.temperature));
}

void run_pieces(long cycles, const char *config_path)
{
    Memory warm = {-1, 0};
    for (long cycle = 0; cycle < cycles; cycle++) {
        if (cycle == warm_up_of(cycles))
            warm = memory_now();
        piece_cycle(cycle, config_path);
    }
    report_memory("pieces", cycles, warm, memory_now());
}

// ---------------------------------------------------------------------------
// Whole cycles

void run_cycles(long cycles, const char *config_path)
{
    size_t variant_count;
    const ConfigVariant *variants = config_variants(&variant_count);
    Memory warm = {-1, 0};
    for (long cycle = 0; cycle < cycles; cycle++) {
        if (cycle == warm_up_of(cycles))
            warm = memory_now();
        const ConfigVariant &config = variants[cycle % variant_count];
        if (!write_file(config_path, config.text)) {
            fail(cycle, std::string("cannot write ") + config_path);
            break;
        }
        PanelFrame frames[4];
        memset(frames, 0xA5, sizeof frames);
        show_serial(&frames[0], &frames[1], &frames[2], &frames[3]);
        expect_row(cycle, frames[0], 1, "MODEL:KVR28640-E   Ver:2.3.4");
        expect_row(cycle, frames[1], 3, expected_traffic_row(config.wans));
        expect_row(cycle, frames[2], 5, "Runtime:1D 1H 1M");
        expect_row(cycle, frames[3], 7, "CPU:0.75%   Temp:45");
    }
    report_memory("cycles", cycles, warm, memory_now());
}

long count_setting(const char *value, const char *name)
{
    char *end;
    long n = value ? strtol(value, &end, 10) : 0;
    if (value && (*value == '\0' || *end != '\0' || n < 0)) {
        fprintf(stderr, "status_cycle_soak: %s needs a count, not \"%s\"\n", name, value);
        exit(2);
    }
    return n;
}

// Starts the program again with glibc's per-thread cache of freed chunks
// turned off (see heap_slack). Returns only when that cannot be done.
void restart_without_malloc_cache(char **argv)
{
    if (getenv("SOAK_MALLOC_CACHE_OFF"))
        return;
    std::string tunables = "glibc.malloc.tcache_count=0";
    const char *others = getenv("GLIBC_TUNABLES");
    if (others && *others)
        tunables = std::string(others) + ":" + tunables;
    setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
    setenv("SOAK_MALLOC_CACHE_OFF", "1", 1);
    execv("/proc/self/exe", argv);
    perror("status_cycle_soak: cannot start again without the malloc cache");
    heap_slack = HEAP_SLACK_WITH_CACHE;
}

}  // namespace

int main(int argc, char **argv)
{
    restart_without_malloc_cache(argv);
    const char *pieces = getenv("SOAK_PIECES");
    const char *cycles = getenv("SOAK_CYCLES");
    const char *config = getenv("SOAK_CONFIG");
    for (int i = 1; i < argc; i++) {
        const char *option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) {
            fprintf(stderr, "status_cycle_soak: %s needs a value\n", option);
            return 2;
        }
        if (strcmp(option, "--pieces") == 0)
            pieces = value;
        else if (strcmp(option, "--cycles") == 0)
            cycles = value;
        else if (strcmp(option, "--config") == 0)
            config = value;
        else {
            fprintf(stderr, "usage: status_cycle_soak [--pieces N] [--cycles N] [--config FILE]\n");
            return 2;
        }
        i++;
    }
    long piece_count = count_setting(pieces, "--pieces");
    long cycle_count = count_setting(cycles, "--cycles");
    if (piece_count == 0 && cycle_count == 0) {
        fprintf(stderr, "status_cycle_soak: nothing to do; give --pieces N or --cycles N\n");
        return 2;
    }
    if (cycle_count > 0 && !config) {
        fprintf(stderr, "status_cycle_soak: --cycles needs --config FILE, the file bound as "
                        "the network configuration\n");
        return 2;
    }

    // The process set up as the daemon's main sets itself up: reports line
    // by line, the loader's buffer mapped and returned each time, the tools
    // in the C locale.
    setvbuf(stdout, NULL, _IOLBF, 0);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    setenv("LC_ALL", "C", 1);

    std::string scratch;
    if (piece_count > 0) {
        const char *dir = getenv("TMPDIR");
        scratch = std::string(dir && *dir ? dir : "/tmp") + "/status_cycle_soak." +
                  std::to_string((long)getpid()) + ".json";
        run_pieces(piece_count, scratch.c_str());
        remove(scratch.c_str());
    }
    if (cycle_count > 0)
        run_cycles(cycle_count, config);

    if (failures > 0) {
        fprintf(stderr, "status_cycle_soak: %d checks failed\n", failures);
        return 1;
    }
    printf("status_cycle_soak: all checks held\n");
    return 0;
}
