// panel-statusd: the status daemon of the appliance's text panel.
//
// Every cycle the sender thread writes the command frame and four text rows
// to the panel on "/dev/ttyWCH0": model and version, the summed upload and
// download rates of the uplinks (sampled with bmon), the time since boot, and
// the CPU load (sar) with the temperature of thermal zone 0. The receiver
// thread dumps, in hex, whatever the panel sends back. Reports go to standard
// output; a data source that fails fatally ends the process with status 255.
//
// This header declares the module's functions in the order of the data flow:
// frame encoding, the command runner and rate text, the status screen, the
// WAN interface list, then the panel link.
#ifndef PANEL_STATUSD_STRTOHEX_TEST_H
#define PANEL_STATUSD_STRTOHEX_TEST_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "JSON.h"

// ---------------------------------------------------------------------------
// Panel frames
//
// A frame: 0x7E, length L (start byte through checksum), 0x00, 0x00, command,
// parameters, checksum (sum of all bytes before it, modulo 256).

enum {
    PANEL_FRAME_SIZE = 40,      // a text frame is always transmitted whole
    PANEL_TEXT_MAX = 32,        // longest text whose checksum fits the frame
    COMMAND_FRAME_SIZE = 8,     // the 7-byte command frame and one 0x00
};

// One text frame for the panel, zero-filled after the checksum.
typedef struct PanelFrame {
    unsigned char bytes[PANEL_FRAME_SIZE];
} PanelFrame;

// Encodes text on a row (the row's low byte) as a text frame, overwriting the
// whole frame. A text longer than PANEL_TEXT_MAX bytes is cut to that length.
void StringToShow(const char *text, PanelFrame *frame, int row);

// The command frame that opens every cycle: 7E 07 00 00 81 00 06 and 0x00.
extern const unsigned char COMMAND_FRAME[COMMAND_FRAME_SIZE];

// ---------------------------------------------------------------------------
// Command runner and rate text

enum { COMMAND_TEXT_SIZE = 256 };   // a command must format to fewer bytes

// Runs through the shell the command formatted from fmt and copies its
// standard output into str (capacity n bytes) as a NUL-terminated text.
// Returns the number of bytes read (0 .. n; when it is n, the text keeps the
// first n - 1), or -1 with str empty when the command cannot be formatted or
// started (reported on standard output). Asserts str && n > 0.
int run_cmd_get_output_str(char *str, unsigned n, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

enum { RATE_TEXT_SIZE = 8 };        // 7 characters and the terminator

// Writes the 7-character text of a rate in bytes per second into buf (at
// least RATE_TEXT_SIZE bytes): six characters of the value in bit/s, Kibit/s,
// Mibit/s or Gibit/s and the unit letter b, K, M or G. Returns buf.
char *bytes_per_sec_to_str(char *buf, float rate);

// ---------------------------------------------------------------------------
// Status screen

// Row 1 of every screen: the model and the version.
#define MODEL_ROW "MODEL:KVR28640-E   Ver:2.3.4"

// One sample of an interface as the sampling command prints it: the earlier
// and the later rates; only the later ones count.
typedef struct InterfaceRates {
    float tx;   // bytes per second
    float rx;
} InterfaceRates;

// Parses the captured text of a sampling command ("%s %f %f %s %f %f").
// 0 with the later rates, or -1 when fewer than six fields convert.
int parse_interface_sample(const char *text, InterfaceRates *rates);

// Parses the output of "sar -u 1 2 |grep Average:" into the CPU load in
// percent (100 minus the idle figure, kept within 0 .. 100 and rounded to
// two decimals). 0, or -1 when the six figures do not convert.
int parse_cpu_load(const char *text, double *load);

// Reads the first decimal integer of a small kernel file such as
// "/proc/uptime" (whole seconds) or the thermal zone (millidegrees).
// 0 with the value; -1 when the file holds no number that fits an int. The
// file must already be open; the caller closes it.
int read_kernel_integer(FILE *fp, int *value);

// The row texts, each at most 31 characters.
void format_traffic_row(char *row, size_t size, float upload, float download);
void format_runtime_row(char *row, size_t size, int uptime_seconds);
void format_cpu_row(char *row, size_t size, double load, int temperature);

// Gathers the figures of one cycle and fills the frames of rows 1, 3, 5 and
// 7. Ends the process with status 255 when a data source fails fatally.
void show_serial(PanelFrame *frame1, PanelFrame *frame3, PanelFrame *frame5, PanelFrame *frame7);

// ---------------------------------------------------------------------------
// WAN interface list

enum {
    WAN_IFNAME_MAX = 6,         // names kept per cycle
    WAN_IFNAME_SIZE = 32,       // 31 bytes and the terminator
};

typedef struct WanList {
    int count;
    char names[WAN_IFNAME_MAX][WAN_IFNAME_SIZE];
} WanList;

// Selects, in document order, the members of "network"/"ethernets" whose
// key, looked up in "ethernets" without regard to letter case, finds an
// entry whose "is_wan" is the JSON value true: the first member of that key,
// so keys that differ only in case, or repeat, all follow the first of them;
// each name is the member's key as written. A document, "network",
// "ethernets" or an entry that is missing or not an object gives no names;
// an empty name is skipped; names longer than 31 bytes and names beyond the
// sixth are skipped with one report each per call. Returns the number of
// names.
int wans_ifname_select(const cJSON *doc, WanList *list);

// Reads "/etc/kvrnet/kvrnet.json" and selects its WAN interfaces; an empty
// list, with a report, when the file cannot be loaded. Returns the count.
int wans_ifname_init(WanList *list);

// Writes into quoted the name single-quoted for the shell, any single quote
// inside it written as '\''. -1 when it does not fit in size bytes.
int shell_quote(char *quoted, size_t size, const char *name);

// Room for any name of a WanList quoted: WAN_IFNAME_SIZE - 1 single quotes,
// each written as 4 bytes, between two quotes, and the terminator.
enum { QUOTED_IFNAME_SIZE = 4 * (WAN_IFNAME_SIZE - 1) + 2 + 1 };

// ---------------------------------------------------------------------------
// Panel link

enum { PORT_BUFFER_SIZE = 100 };    // the receiver reads at most this much

// One record per thread, owned by main for the life of the process. The
// sender's buffer holds the command frame; the receiver's is its read buffer.
typedef struct PortContext {
    unsigned char buffer[PORT_BUFFER_SIZE];
    int fd;
} PortContext;

// Milliseconds from now to deadline on CLOCK_MONOTONIC; 0 or less once it
// has passed.
long ms_until(const struct timespec *deadline);

// Sets deadline to ms milliseconds from now on CLOCK_MONOTONIC.
void deadline_after_ms(struct timespec *deadline, long ms);

// Writes len bytes to the non-blocking port fd whole, waiting while the
// line's output buffer is full, as often as it takes but never past deadline
// (CLOCK_MONOTONIC): the deadline bounds the whole write, however the line
// hands out its room. The daemon gives each frame 1 s from its start.
// Returns the bytes written; fewer than len, or -1 when none could be
// written, with errno set (ETIMEDOUT when the line had no room in time, EIO
// when it hung up while full). Asserts bytes && deadline.
ssize_t write_whole(int fd, const unsigned char *bytes, size_t len, const struct timespec *deadline);

// One screen refresh: builds the four rows and writes them to ctx->fd.
void Write_main_serial(PortContext *ctx);

// The receiver's dump budget. Every read from the panel is dumped whole, up
// to RECEIVE_DUMP_READS reads in a window of RECEIVE_DUMP_WINDOW_MS that
// opens with the first read; a panel that sends more than that (a noisy
// line, a wrong device on the port) has the window's further reads counted
// instead of dumped, and one report line, when the window ends, says how
// many bytes were left out. Each dumped read is two lines on standard
// output, which the journal takes: a flood must not take the journal, nor
// the sender's reports that wait on the same stream.
enum {
    RECEIVE_DUMP_READS = 200,
    RECEIVE_DUMP_WINDOW_MS = 60 * 1000,
    RECEIVE_REPORT_SIZE = 128,
};

typedef struct ReceiveBudget {
    bool window_open;
    long long window_end_ms;    // CLOCK_MONOTONIC milliseconds
    int reads_dumped;           // in the open window
    unsigned long reads_left_out;
    unsigned long long bytes_left_out;
} ReceiveBudget;                // all zero: no window open

// Counts a read of n bytes at now_ms, opening a window when none is open.
// true when the read is to be dumped; false when it is left out (and
// counted). Call receive_budget_close first, so that an ended window's
// count is reported before a new window opens.
bool receive_budget_take(ReceiveBudget *budget, size_t n, long long now_ms);

// Closes the window once it has ended by now_ms. true when reads were left
// out in it: report (size bytes, RECEIVE_REPORT_SIZE is enough) then holds
// the line that says how many, "recv flood, ..." and a newline.
bool receive_budget_close(ReceiveBudget *budget, long long now_ms, char *report, size_t size);

// Milliseconds from now_ms until the open window ends when it has reads
// left out to report (0 once it has ended), or -1 when there is nothing to
// report: the receiver's poll timeout.
int receive_budget_wait_ms(const ReceiveBudget *budget, long long now_ms);

// The daemon's entry point: main in its source, named so in the library
// that the daemon, the state screen program and the tests share (see
// CMakeLists.txt). Returns -1 only when the port cannot be opened.
int panel_statusd_main(int argc, char **argv);

// Thread bodies; they never return. The sender sends the service manager
// WATCHDOG=1 after each whole cycle (nothing without NOTIFY_SOCKET). The
// receiver dumps what the panel sends within its budget (ReceiveBudget) and
// idles for good once the line has hung up and been read dry.
void *sersend(void *ctx);
void *serrecv(void *ctx);

#endif
