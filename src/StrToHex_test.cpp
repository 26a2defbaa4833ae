// panel-statusd: frame encoding, the command runner and rate text, the status
// screen, the WAN interface list, then the panel link and main.
#include "StrToHex_test.h"
#include "panel_port.h"
#include "service_notify.h"

#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Panel frames

enum {
    FRAME_START = 0x7E,
    TEXT_COMMAND = 0x80,
    TEXT_HEADER_SIZE = 7,   // start, length, 0, 0, command, row, 0
    TEXT_FRAME_OVERHEAD = 8 // the header and the checksum
};

void StringToShow(const char *text, PanelFrame *frame, int row)
{
    size_t n = strlen(text);
    if (n > PANEL_TEXT_MAX)
        n = PANEL_TEXT_MAX;

    unsigned char work[PANEL_FRAME_SIZE] = {0};
    work[0] = FRAME_START;
    work[1] = (unsigned char)((n + TEXT_FRAME_OVERHEAD) & 0xFF);
    work[2] = 0x00;
    work[3] = 0x00;
    work[4] = TEXT_COMMAND;
    work[5] = (unsigned char)(row & 0xFF);
    work[6] = 0x00;
    memcpy(work + TEXT_HEADER_SIZE, text, n);

    // Checksum: the sum of every byte before it, modulo 256. The checksum
    // slot and the fill are still zero, so summing all 40 bytes gives it.
    unsigned sum = 0;
    for (unsigned char byte : work)
        sum += byte;
    work[TEXT_HEADER_SIZE + n] = (unsigned char)(sum & 0xFF);

    memcpy(frame->bytes, work, PANEL_FRAME_SIZE);
}

// ---------------------------------------------------------------------------
// Command runner and rate text

int run_cmd_get_output_str(char *str, unsigned n, const char *fmt, ...)
{
    assert(str && (n > 0));

    char cmd[COMMAND_TEXT_SIZE];
    va_list args;
    va_start(args, fmt);
    int ret = vsnprintf(cmd, sizeof cmd, fmt, args);
    va_end(args);
    if (ret < 0 || ret >= (int)sizeof cmd) {
        printf("vsnprintf failed: n %u, format %s, ret %d\n", n, fmt, ret);
        str[0] = '\0';
        return -1;
    }

    FILE *pipe = popen(cmd, "r");
    if (!pipe) {
        printf("popen failed: n %u, format %s, cmd %s\n", n, fmt, cmd);
        str[0] = '\0';
        return -1;
    }
    size_t count = fread(str, 1, n, pipe);
    // Only the output counts; the command's exit status is not looked at.
    pclose(pipe);

    str[count < n ? count : n - 1] = '\0';
    return (int)count;
}

char *bytes_per_sec_to_str(char *buf, float rate)
{
    // Units of 1024^k bit/s; the comparisons are made in single precision
    // like the rate itself, the scaling in double.
    double value;
    char unit;
    if (rate < 128.0f) {
        value = (double)rate * 8;
        unit = 'b';
    } else if (rate < 131072.0f) {
        value = (double)rate / 128;
        unit = 'K';
    } else if (rate < 134217728.0f) {
        value = (double)rate / 131072;
        unit = 'M';
    } else {
        value = (double)rate / 134217728;
        unit = 'G';
    }

    // The first six characters of "%.4f", then the unit letter. Values that
    // print shorter (nan, inf) are padded with blanks so that the text keeps
    // its 7 characters whatever a sample held.
    enum { DIGITS = RATE_TEXT_SIZE - 2 };
    char digits[DIGITS + 1];
    snprintf(digits, sizeof digits, "%.4f", value);
    size_t have = strlen(digits);
    memset(buf, ' ', DIGITS);
    memcpy(buf, digits, have);
    buf[DIGITS] = unit;
    buf[DIGITS + 1] = '\0';
    return buf;
}

// ---------------------------------------------------------------------------
// Status screen

#define UPTIME_PATH "/proc/uptime"
#define THERMAL_PATH "/sys/class/thermal/thermal_zone0/temp"

// bmon prints one line per rate interval with the name and the transmit and
// receive rates in bytes per second; echo joins the lines, so the captured
// text holds two samples on one line. Two blanks stand before the name.
#define BMON_SAMPLE_COMMAND(interface)                                                   \
    "echo $(timeout 2 bmon -o format:fmt='$(element:name) $(attr:txrate:bytes) "          \
    "$(attr:rxrate:bytes)\n' -p  " interface ")"
#define MODEM_SAMPLE_COMMAND BMON_SAMPLE_COMMAND("rmnet_mhi%d.1")
#define WIFI_SAMPLE_COMMAND BMON_SAMPLE_COMMAND("wlp182s0")
#define WAN_SAMPLE_COMMAND BMON_SAMPLE_COMMAND("%s")
#define CPU_COMMAND "sar -u 1 2 |grep Average:"

enum {
    MODEM_COUNT = 6,
    COMMAND_OUTPUT_SIZE = 1024,
    ROW_TEXT_SIZE = 32,         // 31 characters and the terminator
    FATAL_STATUS = 255,
};

int parse_interface_sample(const char *text, InterfaceRates *rates)
{
    // Scratch space for the names, which are not used: bmon prints interface
    // names of at most 15 characters; the width keeps any text in bounds.
    char earlier_name[64];
    char later_name[64];
    float earlier_tx, earlier_rx, later_tx, later_rx;
    if (sscanf(text, "%63s %f %f %63s %f %f", earlier_name, &earlier_tx, &earlier_rx,
               later_name, &later_tx, &later_rx) < 6)
        return -1;
    rates->tx = later_tx;
    rates->rx = later_rx;
    return 0;
}

int parse_cpu_load(const char *text, double *load)
{
    float user, nice, system, iowait, steal, idle;
    if (sscanf(text, "Average: all %f %f %f %f %f %f", &user, &nice, &system, &iowait, &steal,
               &idle) < 6)
        return -1;

    float busy = 100.0f - idle;
    // sar's idle figure lies within 0 .. 100. Keep whatever else it may
    // print there (nan, inf, garbage) from the integer conversion below,
    // which would be undefined, and from overflowing the row.
    if (!(busy >= 0.0f))
        busy = 0.0f;
    if (busy > 100.0f)
        busy = 100.0f;
    *load = (int)(100.0 * (busy + 0.005)) / 100.0;
    return 0;
}

int read_kernel_integer(FILE *fp, int *value)
{
    // The first word, leading blanks and line ends skipped as "%d" would;
    // strtol then reports overflow where a scanf conversion would be
    // undefined. A word cut at the buffer's end is too long for an int.
    char word[64];
    if (fscanf(fp, "%63s", word) != 1)
        return -1;
    errno = 0;
    char *end;
    long number = strtol(word, &end, 10);
    if (end == word || errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return -1;
    *value = (int)number;
    return 0;
}

void format_traffic_row(char *row, size_t size, float upload, float download)
{
    char upload_text[RATE_TEXT_SIZE];
    char download_text[RATE_TEXT_SIZE];
    snprintf(row, size, "Upl:%s   Downl:%s", bytes_per_sec_to_str(upload_text, upload),
             bytes_per_sec_to_str(download_text, download));
}

void format_runtime_row(char *row, size_t size, int uptime_seconds)
{
    int days = uptime_seconds / 86400;
    int hours = (uptime_seconds / 3600) % 24;
    int minutes = (uptime_seconds % 3600) / 60;
    snprintf(row, size, "Runtime:%dD %dH %dM", days, hours, minutes);
}

void format_cpu_row(char *row, size_t size, double load, int temperature)
{
    snprintf(row, size, "CPU:%.2lf%%   Temp:%d", load, temperature);
}

// Adds the later rates of one sample to the totals; a sample that does not
// parse counts as zero.
static void add_sample(const char *output, const char *parse_error, float *upload,
                       float *download)
{
    InterfaceRates rates;
    if (parse_interface_sample(output, &rates) != 0) {
        printf("%s\n", parse_error);
        return;
    }
    *upload += rates.tx;
    *download += rates.rx;
}

// Reads one integer of a kernel file; 0 when the file cannot be opened or
// holds no number, so that the row shows zeros.
static int read_kernel_figure(const char *path, const char *open_error, const char *parse_error)
{
    int value = 0;
    FILE *fp = fopen(path, "r");
    if (!fp) {
        perror(open_error);
        return 0;
    }
    if (read_kernel_integer(fp, &value) != 0) {
        printf("%s\n", parse_error);
        value = 0;
    }
    fclose(fp);
    return value;
}

static void sample_wan_interfaces(char *output, unsigned size, float *upload, float *download)
{
    WanList wans;
    wans_ifname_init(&wans);
    for (int i = 0; i < wans.count; i++) {
        // The name comes from the configuration file: it reaches bmon as
        // one literal argument, never as shell text. Every name of the list
        // fits quoted, so the quoting cannot fail.
        char quoted[QUOTED_IFNAME_SIZE];
        static_assert(sizeof quoted >= 2 + 4 * (sizeof wans.names[0] - 1) + 1,
                      "a list's longest name, all single quotes, fits quoted");
        int quoting = shell_quote(quoted, sizeof quoted, wans.names[i]);
        assert(quoting == 0);
        (void)quoting;
        if (run_cmd_get_output_str(output, size, WAN_SAMPLE_COMMAND, quoted) < 0) {
            printf("wan ret < 0 is error\n");
            exit(FATAL_STATUS);
        }
        add_sample(output, "wan_sscanf is error ", upload, download);
    }
}

void show_serial(PanelFrame *frame1, PanelFrame *frame3, PanelFrame *frame5, PanelFrame *frame7)
{
    char output[COMMAND_OUTPUT_SIZE];
    char row[ROW_TEXT_SIZE];

    StringToShow(MODEL_ROW, frame1, 1);

    float upload = 0.0f;
    float download = 0.0f;
    for (int i = 0; i < MODEM_COUNT; i++) {
        if (run_cmd_get_output_str(output, sizeof output, MODEM_SAMPLE_COMMAND, i) < 0) {
            printf("sim ret is error\n");
            exit(FATAL_STATUS);
        }
        add_sample(output, "sim sscanf is error", &upload, &download);
    }
    sample_wan_interfaces(output, sizeof output, &upload, &download);
    if (run_cmd_get_output_str(output, sizeof output, WIFI_SAMPLE_COMMAND) < 0)
        exit(FATAL_STATUS);
    add_sample(output, "wifi_sscanf is error ", &upload, &download);
    format_traffic_row(row, sizeof row, upload, download);
    StringToShow(row, frame3, 3);

    int uptime = read_kernel_figure(UPTIME_PATH, "uptime_fp open failed \n", "uptime is error");
    format_runtime_row(row, sizeof row, uptime);
    StringToShow(row, frame5, 5);

    double load;
    if (run_cmd_get_output_str(output, sizeof output, CPU_COMMAND) < 0)
        exit(FATAL_STATUS);
    if (parse_cpu_load(output, &load) != 0) {
        printf("Average is error\n");
        exit(FATAL_STATUS);
    }
    int temperature =
        read_kernel_figure(THERMAL_PATH, "temp_fp open failed \n", "temp is error") / 1000;
    format_cpu_row(row, sizeof row, load, temperature);
    StringToShow(row, frame7, 7);
}

// ---------------------------------------------------------------------------
// WAN interface list

#define NETWORK_CONFIG_PATH "/etc/kvrnet/kvrnet.json"

enum { IS_WAN_TEXT_SIZE = 10 };

// True when the entry's "is_wan" is the JSON value true: its printed text
// begins with "true" (a string prints with its quotes, so it does not count).
static bool entry_is_wan(const cJSON *entry)
{
    const cJSON *is_wan = json_object_get(entry, "is_wan");
    if (!is_wan)
        return false;
    // Cleared before every print: a print that does not fit leaves it
    // empty, never with the text of an earlier entry.
    char text[IS_WAN_TEXT_SIZE] = "";
    json_print(is_wan, text, sizeof text);
    return strncmp(text, "true", 4) == 0;
}

// Whether the entry that a lookup of key finds in "ethernets" is WAN; an
// empty key, which no lookup takes, is not.
static bool key_finds_wan_entry(const cJSON *ethernets, const char *key)
{
    if (key[0] == '\0')
        return false;
    const cJSON *entry = json_object_get(ethernets, key);
    return json_is_object(entry) && entry_is_wan(entry);
}

// A member of "ethernets" in the index that tells, for every key, the entry
// that a lookup of that key finds.
typedef struct EthernetMember {
    const char *key;
    const cJSON *entry;
    uint32_t position;  // in document order
} EthernetMember;

// Keys as a lookup matches them, then document order.
static int compare_ethernet_members(const void *a, const void *b)
{
    const EthernetMember *x = (const EthernetMember *)a;
    const EthernetMember *y = (const EthernetMember *)b;
    int order = json_key_compare(x->key, y->key);
    if (order != 0)
        return order;
    return x->position < y->position ? -1 : x->position > y->position;
}

// Whether each member, by position, counts as WAN: its key looked up in
// "ethernets" (json_object_get, any letter case) finds the first member of
// that key, and that entry is an object whose "is_wan" is true. Looking each
// key up from the first member would cost n * n / 2 key comparisons, seconds
// per cycle for a file near the loader's limit (bench/wan_config_cost);
// sorting the keys costs n log n and judges each entry once. A member with
// an empty key, which no lookup takes, is not WAN.
static void judge_ethernet_members(const cJSON *ethernets, EthernetMember *members,
                                   uint32_t count, bool *is_wan)
{
    uint32_t position = 0;
    for (json_object_iter it = json_object_iter_begin(ethernets); it.key;
         it = json_object_iter_next(it)) {
        members[position].key = it.key;
        members[position].entry = it.item;
        members[position].position = position;
        is_wan[position] = false;
        position++;
    }
    qsort(members, count, sizeof *members, compare_ethernet_members);
    for (uint32_t first = 0; first < count;) {
        uint32_t end = first + 1;
        while (end < count && json_key_compare(members[first].key, members[end].key) == 0)
            end++;
        bool wan = members[first].key[0] != '\0' && json_is_object(members[first].entry) &&
                   entry_is_wan(members[first].entry);
        for (uint32_t i = first; i < end; i++)
            is_wan[members[i].position] = wan;
        first = end;
    }
}

int wans_ifname_select(const cJSON *doc, WanList *list)
{
    list->count = 0;
    // The file comes from other software: test every shape before a lookup,
    // which must only ever be made on an object.
    if (!json_is_object(doc))
        return 0;
    const cJSON *network = json_object_get(doc, "network");
    if (!json_is_object(network))
        return 0;
    const cJSON *ethernets = json_object_get(network, "ethernets");
    if (!json_is_object(ethernets))
        return 0;

    uint32_t count = 0;
    for (json_object_iter it = json_object_iter_begin(ethernets); it.key;
         it = json_object_iter_next(it))
        count++;
    if (count == 0)
        return 0;
    // The members' index, then their verdicts, in one block for this call.
    // Without memory for it each member is looked up on its own: the same
    // names, at the lookup's cost.
    EthernetMember *members =
        (EthernetMember *)malloc((size_t)count * (sizeof(EthernetMember) + sizeof(bool)));
    bool *is_wan = members ? (bool *)(members + count) : NULL;
    if (members)
        judge_ethernet_members(ethernets, members, count, is_wan);

    // Reported once per cycle: a file full of long names must not flood
    // the log.
    bool long_name_reported = false;
    uint32_t position = 0;
    for (json_object_iter it = json_object_iter_begin(ethernets); it.key;
         it = json_object_iter_next(it), position++) {
        if (is_wan ? !is_wan[position] : !key_finds_wan_entry(ethernets, it.key))
            continue;
        if (strlen(it.key) >= WAN_IFNAME_SIZE) {
            if (!long_name_reported)
                printf("wans_ifname_init: wan ifname longer than %d bytes is skipped\n",
                       WAN_IFNAME_SIZE - 1);
            long_name_reported = true;
            continue;
        }
        if (list->count == WAN_IFNAME_MAX) {
            printf("wans_ifname_init: more than %d wan ifnames, the rest are skipped\n",
                   WAN_IFNAME_MAX);
            break;
        }
        // The name as written in the file, not the key of the entry judged.
        strcpy(list->names[list->count], it.key);
        list->count++;
    }
    free(members);
    return list->count;
}

int wans_ifname_init(WanList *list)
{
    list->count = 0;
    cJSON *doc = json_parse_from_file(NETWORK_CONFIG_PATH);
    if (!doc) {
        printf("wans_ifname_init: json_parse_from_file is error\n");
        return 0;
    }
    wans_ifname_select(doc, list);
    json_delete(doc);
    return list->count;
}

int shell_quote(char *quoted, size_t size, const char *name)
{
    size_t used = 0;
    if (size < 3)
        return -1;
    quoted[used++] = '\'';
    for (const char *c = name; *c; c++) {
        // A quote cannot stand inside single quotes: close, escape, reopen.
        const char *piece = *c == '\'' ? "'\\''" : c;
        size_t len = *c == '\'' ? 4 : 1;
        if (used + len + 2 > size)  // room for the closing quote and terminator
            return -1;
        memcpy(quoted + used, piece, len);
        used += len;
    }
    quoted[used++] = '\'';
    quoted[used] = '\0';
    return 0;
}

// ---------------------------------------------------------------------------
// Panel link

enum {
    ROW_COUNT = 4,
    STAGING_PAUSE_US = 10 * 1000,
    ROW_PAUSE_US = 100 * 1000,
    RECEIVE_PAUSE_US = 1000,
    CYCLE_SLEEP_S = 3,
    FRAME_DEADLINE_MS = 1000,   // longest a frame may take to go out, waits included
};

extern const unsigned char COMMAND_FRAME[COMMAND_FRAME_SIZE] = {
    0x7E, 0x07, 0x00, 0x00, 0x81, 0x00, 0x06, 0x00,
};

// Prints head, then every byte as "%02x ", then a newline, as one piece of
// standard output, so that the two threads' reports never mix within a line.
static void print_bytes(const char *head, const unsigned char *bytes, size_t n)
{
    flockfile(stdout);
    fputs(head, stdout);
    for (size_t i = 0; i < n; i++)
        printf("%02x ", bytes[i]);
    putchar('\n');
    funlockfile(stdout);
}

long ms_until(const struct timespec *deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline->tv_sec - now.tv_sec) * 1000 + (deadline->tv_nsec - now.tv_nsec) / 1000000;
}

void deadline_after_ms(struct timespec *deadline, long ms)
{
    clock_gettime(CLOCK_MONOTONIC, deadline);
    deadline->tv_sec += ms / 1000;
    deadline->tv_nsec += (ms % 1000) * 1000000;
    if (deadline->tv_nsec >= 1000000000) {
        deadline->tv_sec++;
        deadline->tv_nsec -= 1000000000;
    }
}

// The port is non-blocking, so a write may take only part of a frame when
// the line's output buffer is full: wait for room rather than cut a frame on
// the wire. The deadline bounds the whole frame, not each wait: a line that
// takes a byte now and then would otherwise hold a frame for as long as it
// likes.
ssize_t write_whole(int fd, const unsigned char *bytes, size_t len, const struct timespec *deadline)
{
    assert(bytes && deadline);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, bytes + done, len - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            long wait_ms = ms_until(deadline);
            struct pollfd port = {fd, POLLOUT, 0};
            int ready = wait_ms > 0 ? poll(&port, 1, (int)wait_ms) : 0;
            if (ready > 0 && (port.revents & POLLOUT))
                continue;
            if (ready < 0 && errno == EINTR)
                continue;   // the deadline still holds: the next wait is shorter
            if (ready >= 0)
                errno = ready > 0 ? EIO : ETIMEDOUT;
        }
        break;
    }
    return done > 0 ? (ssize_t)done : -1;
}

void Write_main_serial(PortContext *ctx)
{
    unsigned char staging[ROW_COUNT * PANEL_FRAME_SIZE];
    memset(staging, 0, sizeof staging);

    PanelFrame rows[ROW_COUNT];
    show_serial(&rows[0], &rows[1], &rows[2], &rows[3]);
    for (int i = 0; i < ROW_COUNT; i++) {
        memcpy(staging + i * PANEL_FRAME_SIZE, rows[i].bytes, PANEL_FRAME_SIZE);
        if (i < ROW_COUNT - 1)
            usleep(STAGING_PAUSE_US);
    }

    for (int i = 0; i < ROW_COUNT; i++) {
        const unsigned char *frame = staging + i * PANEL_FRAME_SIZE;
        print_bytes("new:", frame, PANEL_FRAME_SIZE);
        // A lost row is redrawn next cycle; nothing to report.
        struct timespec deadline;
        deadline_after_ms(&deadline, FRAME_DEADLINE_MS);
        write_whole(ctx->fd, frame, PANEL_FRAME_SIZE, &deadline);
        usleep(ROW_PAUSE_US);
    }
}

// Tells the service manager STATE. A message that cannot be sent is
// reported; the daemon goes on, and the manager's own timeouts deal with the
// silence.
static void notify_manager(const char *state)
{
    if (notify_service_manager(state) != 0)
        fprintf(stderr, "sd_notify %s failed: %s\n", state, strerror(errno));
}

void *sersend(void *arg)
{
    PortContext *ctx = (PortContext *)arg;
    for (;;) {
        print_bytes("send data\n", ctx->buffer, COMMAND_FRAME_SIZE);
        struct timespec deadline;
        deadline_after_ms(&deadline, FRAME_DEADLINE_MS);
        if (write_whole(ctx->fd, ctx->buffer, COMMAND_FRAME_SIZE, &deadline) < 1)
            printf("send error!\r\n");
        else
            printf("send success, data is  %s\r\n", (const char *)ctx->buffer);
        Write_main_serial(ctx);
        sleep(CYCLE_SLEEP_S);
        // Only a whole cycle counts as a sign of life: a tool that never
        // returns must let the watchdog fire.
        notify_manager("WATCHDOG=1");
    }
    return NULL;
}

bool receive_budget_take(ReceiveBudget *budget, size_t n, long long now_ms)
{
    // The receiver closes ended windows before it waits, not after: a
    // window that ended during the wait with nothing to report gives way
    // here.
    const bool window_ended = budget->window_open && now_ms >= budget->window_end_ms;
    if (!budget->window_open || (window_ended && budget->reads_left_out == 0)) {
        budget->window_open = true;
        budget->window_end_ms = now_ms + RECEIVE_DUMP_WINDOW_MS;
        budget->reads_dumped = 0;
    }
    if (budget->reads_dumped < RECEIVE_DUMP_READS) {
        budget->reads_dumped++;
        return true;
    }
    budget->reads_left_out++;
    budget->bytes_left_out += n;
    return false;
}

bool receive_budget_close(ReceiveBudget *budget, long long now_ms, char *report, size_t size)
{
    if (!budget->window_open || now_ms < budget->window_end_ms)
        return false;
    budget->window_open = false;
    if (budget->reads_left_out == 0)
        return false;
    snprintf(report, size, "recv flood, %llu bytes in %lu reads not shown (over %d reads in %d s)\n",
             budget->bytes_left_out, budget->reads_left_out, RECEIVE_DUMP_READS,
             RECEIVE_DUMP_WINDOW_MS / 1000);
    budget->reads_left_out = 0;
    budget->bytes_left_out = 0;
    return true;
}

int receive_budget_wait_ms(const ReceiveBudget *budget, long long now_ms)
{
    if (!budget->window_open || budget->reads_left_out == 0)
        return -1;
    long long left = budget->window_end_ms - now_ms;
    return left > 0 ? (int)left : 0;
}

static long long monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void *serrecv(void *arg)
{
    PortContext *ctx = (PortContext *)arg;
    ReceiveBudget budget;
    memset(&budget, 0, sizeof budget);
    char report[RECEIVE_REPORT_SIZE];
    for (;;) {
        if (receive_budget_close(&budget, monotonic_ms(), report, sizeof report))
            fputs(report, stdout);
        // Wait for the panel to send something instead of polling the port
        // every millisecond; with reads left out, no longer than the end of
        // their window, whose report must not wait for the panel's next byte.
        struct pollfd port = {ctx->fd, POLLIN, 0};
        if (poll(&port, 1, receive_budget_wait_ms(&budget, monotonic_ms())) == 0)
            continue;
        ssize_t n = read(ctx->fd, ctx->buffer, PORT_BUFFER_SIZE);
        if (n > 0) {
            if (receive_budget_take(&budget, (size_t)n, monotonic_ms())) {
                char head[64];
                snprintf(head, sizeof head, "recv success,recv size is %d,data is  \r\n", (int)n);
                print_bytes(head, ctx->buffer, (size_t)n);
            }
        } else if (port.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Read dry and hung up for good: with CLOCAL set, a hang-up means
            // the device went away (an unplugged bridge, a closed
            // pseudo-terminal), never a carrier that could come back, and
            // poll would return at once for ever. Report what was left out
            // now, since no window will end any more, and idle without a
            // wake-up; the sender goes on with its cycles.
            if (receive_budget_close(&budget, LLONG_MAX, report, sizeof report))
                fputs(report, stdout);
            for (;;)
                pause();
        }
        usleep(RECEIVE_PAUSE_US);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;

    // Every report reaches a pipe or the journal when it happens.
    setvbuf(stdout, NULL, _IOLBF, 0);
    // The network configuration is loaded every cycle through a buffer the
    // size of the file and its terminator (of the whole 1 MiB limit for a
    // file that does not tell its size, such as a pipe): a fixed threshold
    // keeps a large one mapped and returned, where glibc's sliding one would
    // keep it resident for good.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Under other locales sar translates "Average:" and prints decimal
    // commas; the tools must print what the parsers read.
    setenv("LC_ALL", "C", 1);
    fflush(stdout);

    int fd = panel_port_open();
    if (fd < 0) {
        // The report keeps its fixed text; the reason (missing device or no
        // permission) follows on standard error, as the status screen's
        // failed opens do.
        int open_errno = errno;
        printf("%s open faild\r\n", PANEL_DEVICE);
        errno = open_errno;
        perror(PANEL_DEVICE);
        return -1;
    }
    if (panel_port_configure(fd) != 0)
        printf("com set error!\r\n");

    static PortContext sender;
    static PortContext receiver;
    memcpy(sender.buffer, COMMAND_FRAME, COMMAND_FRAME_SIZE);
    sender.fd = fd;
    receiver.fd = fd;

    // Without both threads the daemon would only look alive: end it so that
    // its supervisor can start it again.
    pthread_t thread;
    int failed = pthread_create(&thread, NULL, sersend, &sender);
    if (failed == 0)
        failed = pthread_create(&thread, NULL, serrecv, &receiver);
    if (failed != 0) {
        fprintf(stderr, "pthread_create failed: %s\n", strerror(failed));
        exit(FATAL_STATUS);
    }
    notify_manager("READY=1");

    // The threads do all the work and never end; nothing here needs to wake.
    for (;;)
        pause();
}
