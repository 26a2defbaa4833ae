/*
 * panel-statusd-show: prints the four rows that the panel shows, decoded from
 * panel-statusd's report lines: by default the service's journal, or a file,
 * or standard input. Every cycle the daemon reports "send data" and then,
 * once the rows are built, one "new:" line per row frame with its 40 bytes
 * in hex. The last cycle with all four of them is decoded with the panel
 * simulator's frame decoder, checksums included, and shown in a box, with
 * the time of its last frame when the lines carry the journal's time stamps.
 *
 * Exit status: 0 when a cycle was shown, 1 when there was none or its frames
 * were corrupt (a sentence on standard error says which), 2 on a usage error.
 */
#include "frame_decoder.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* Enough history for many cycles, even with the panel answering in between:
 * a cycle takes seven lines. */
#define JOURNAL_COMMAND "journalctl -u panel-statusd -o short-iso -n 1000 --no-pager"
#define JOURNAL_FOLLOW_COMMAND JOURNAL_COMMAND " -f"

enum {
    ROWS = 4,
    ROW_TEXT_MAX = 32,
    WIRE_FRAME_SIZE = 40, /* every row frame goes out whole, fill included */
    LINE_MAX_BYTES = 4096,
    TIME_MAX = 64,
    REASON_MAX = 160,
    FOLLOW_PAUSE_US = 500 * 1000,
};

const unsigned PANEL_ROWS[ROWS] = {1, 3, 5, 7};

struct ShownRow {
    char text[ROW_TEXT_MAX + 1];
};

/* The cycle being read: the rows of its "new:" lines so far. */
struct Cycle {
    bool open;       /* a "send data" started it */
    unsigned frames; /* "new:" lines seen since */
    ShownRow rows[ROWS];
    bool corrupt;
    unsigned long corrupt_line;
    char corrupt_reason[REASON_MAX];
    char time[TIME_MAX]; /* of the last frame; empty without time stamps */
};

struct Reader {
    Cycle current;
    Cycle last_whole;
    bool have_whole;
    bool whole_unshown;
    unsigned long line_number;
    char line[LINE_MAX_BYTES];
    size_t line_length;
    bool line_too_long;
};

/* ---- one report line ---- */

/* A journal line in a short output format ("2026-12-16T17:43:20+0000 host
 * panel-statusd[812]: new:7e ...") gives its message and its time, the text
 * before the host; any other line is a message as it stands. */
const char *split_journal_line(const char *line, char *time, size_t time_size)
{
    time[0] = '\0';
    const char *colon = strstr(line, "]: ");
    if (!colon)
        return line;
    const char *p = colon;
    while (p > line && p[-1] >= '0' && p[-1] <= '9')
        p--;
    if (p == colon || p == line || p[-1] != '[')
        return line;
    p--; /* at '[' */
    const char *ident = p;
    while (ident > line && ident[-1] != ' ')
        ident--;
    if (ident == p || ident == line)
        return line;
    const char *host = ident - 1; /* at the blank before the identifier */
    while (host > line && host[-1] != ' ')
        host--;
    if (host == line || host == ident - 1)
        return line;
    size_t n = (size_t)(host - 1 - line);
    if (n >= time_size)
        n = time_size - 1;
    memcpy(time, line, n);
    time[n] = '\0';
    return colon + 3;
}

/* Reads "%02x " pairs; returns the number of bytes, or -1 on anything else. */
int parse_hex_bytes(const char *text, unsigned char *out, size_t room)
{
    size_t n = 0;
    const char *p = text;
    for (;;) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            return (int)n;
        int high = hex_digit(p[0]);
        int low = high < 0 ? -1 : hex_digit(p[1]);
        if (low < 0 || (p[2] != ' ' && p[2] != '\0') || n == room)
            return -1;
        out[n++] = (unsigned char)(high * 16 + low);
        p += 2;
    }
}

/* Decodes one "new:" line into row text; 0, or -1 with reason filled in. */
int decode_row_frame(const char *hex, unsigned expected_row, ShownRow *row, char *reason,
                     size_t reason_size)
{
    unsigned char bytes[WIRE_FRAME_SIZE + 1];
    int n = parse_hex_bytes(hex, bytes, sizeof bytes);
    if (n != WIRE_FRAME_SIZE) {
        snprintf(reason, reason_size, "it does not hold the 40 bytes of a row frame in hex");
        return -1;
    }

    FrameDecoder dec;
    frame_decoder_init(&dec);
    frame_decoder_feed(&dec, bytes, WIRE_FRAME_SIZE);
    DecodeStep step;
    if (frame_decoder_next(&dec, &step) != FRAME_DECODED) {
        /* 40 bytes hold every frame that a length byte of 7..40 announces:
         * the decoder has decided, it does not ask for more. */
        assert(step.result == FRAME_SKIP);
        if (step.reason == SKIP_BAD_CHECKSUM)
            snprintf(reason, reason_size, "its checksum does not match");
        else if (step.reason == SKIP_BAD_LENGTH && bytes[1] > PANEL_FRAME_MAX_LENGTH)
            snprintf(reason, reason_size, "its length byte says it is longer than 40 bytes");
        else if (step.reason == SKIP_BAD_LENGTH)
            snprintf(reason, reason_size,
                     "its length byte says it is shorter than 7 bytes, the shortest frame");
        else
            snprintf(reason, reason_size, "it is no frame (bad %s)",
                     frame_skip_reason_name(step.reason));
        return -1;
    }
    const DecodedFrame frame = step.frame;
    if (!frame_is_text(&frame)) {
        snprintf(reason, reason_size, "it is no text frame (command 0x%02x)", frame.bytes[4]);
        return -1;
    }
    /* What follows the frame on the wire is its zero fill. */
    bool fill_only = true;
    while (fill_only && frame_decoder_next(&dec, &step) != FRAME_NEED_MORE)
        fill_only = step.result == FRAME_SKIP && step.reason == SKIP_FILL;
    if (!fill_only || frame_decoder_pending(&dec) != 0) {
        snprintf(reason, reason_size, "bytes other than zero fill follow the frame");
        return -1;
    }
    unsigned got_row = frame_text_row(&frame);
    if (got_row != expected_row) {
        snprintf(reason, reason_size, "it is for row %u where row %u was due", got_row,
                 expected_row);
        return -1;
    }

    size_t length;
    const unsigned char *text = frame_text(&frame, &length);
    /* The panel has no glyphs for control and non-ASCII bytes. */
    for (size_t i = 0; i < length; i++)
        row->text[i] = (text[i] >= 0x20 && text[i] <= 0x7E) ? (char)text[i] : '.';
    row->text[length] = '\0';
    return 0;
}

void take_line(Reader *r, const char *line)
{
    char time[TIME_MAX];
    const char *message = split_journal_line(line, time, sizeof time);

    if (strcmp(message, "send data") == 0) {
        memset(&r->current, 0, sizeof r->current);
        r->current.open = true;
        return;
    }
    if (strncmp(message, "new:", 4) != 0)
        return;
    Cycle *c = &r->current;
    /* Frames without their "send data" (the input began in the middle of a
     * cycle) or beyond the fourth make no whole cycle. */
    if (!c->open || c->frames >= ROWS) {
        c->open = false;
        return;
    }
    if (!c->corrupt &&
        decode_row_frame(message + 4, PANEL_ROWS[c->frames], &c->rows[c->frames],
                         c->corrupt_reason, sizeof c->corrupt_reason) != 0) {
        c->corrupt = true;
        c->corrupt_line = r->line_number;
    }
    c->frames++;
    if (c->frames == ROWS) {
        snprintf(c->time, sizeof c->time, "%s", time);
        r->last_whole = *c;
        r->have_whole = true;
        r->whole_unshown = true;
    }
}

/* Splits what was read into lines; a line too long for the buffer cannot be
 * a report of the daemon and is dropped whole. */
void take_bytes(Reader *r, const char *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char c = bytes[i];
        if (c == '\n') {
            r->line_number++;
            if (!r->line_too_long) {
                while (r->line_length > 0 && r->line[r->line_length - 1] == '\r')
                    r->line_length--;
                r->line[r->line_length] = '\0';
                take_line(r, r->line);
            }
            r->line_length = 0;
            r->line_too_long = false;
        } else if (r->line_length + 1 < sizeof r->line) {
            r->line[r->line_length++] = c;
        } else {
            r->line_too_long = true;
        }
    }
}

/* The end of the input ends its last line too. */
void take_end(Reader *r)
{
    if (r->line_length > 0 || r->line_too_long)
        take_bytes(r, "\n", 1);
}

/* ---- output ---- */

/* 0 when the cycle was shown, 1 when its frames were corrupt. */
int show_cycle(const Cycle *c, const char *source, bool clear_screen)
{
    if (c->corrupt) {
        fprintf(stderr,
                "panel-statusd-show: the last whole cycle in %s has a corrupt row frame "
                "at line %lu: %s.\n",
                source, c->corrupt_line, c->corrupt_reason);
        return 1;
    }
    if (clear_screen)
        fputs("\x1b[H\x1b[2J", stdout);
    if (c->time[0] != '\0')
        printf("panel-statusd panel, rows sent at %s\n", c->time);
    else
        printf("panel-statusd panel, rows of the last whole cycle\n");
    char border[ROW_TEXT_MAX + 3];
    border[0] = '+';
    memset(border + 1, '-', ROW_TEXT_MAX);
    border[ROW_TEXT_MAX + 1] = '+';
    border[ROW_TEXT_MAX + 2] = '\0';
    printf("%s\n", border);
    for (unsigned i = 0; i < ROWS; i++)
        printf("|%-*s|\n", ROW_TEXT_MAX, c->rows[i].text);
    printf("%s\n", border);
    fflush(stdout);
    return 0;
}

void usage(FILE *to)
{
    fputs("Usage: panel-statusd-show [--follow] [FILE | -]\n"
          "Shows the rows of panel-statusd's panel, decoded from its report lines:\n"
          "from the journal (" JOURNAL_COMMAND ")\n"
          "without FILE, from FILE, or from standard input with -.\n"
          "  -f, --follow   keep reading and show every new whole cycle\n"
          "  -h, --help     show this text\n",
          to);
}

bool readable_now(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool follow = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "-f") == 0 || strcmp(arg, "--follow") == 0) {
            follow = true;
        } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            fprintf(stderr, "panel-statusd-show: unknown option %s (see --help).\n", arg);
            return 2;
        } else if (path) {
            fprintf(stderr, "panel-statusd-show: give one input at most (see --help).\n");
            return 2;
        } else {
            path = arg;
        }
    }

    FILE *journal = nullptr;
    int fd;
    char source[256];
    bool regular_file = false;
    if (!path) {
        journal = popen(follow ? JOURNAL_FOLLOW_COMMAND : JOURNAL_COMMAND, "r");
        if (!journal) {
            perror("panel-statusd-show: journalctl");
            return 1;
        }
        fd = fileno(journal);
        snprintf(source, sizeof source, "the journal of panel-statusd (last 1000 lines)");
    } else if (strcmp(path, "-") == 0) {
        fd = STDIN_FILENO;
        snprintf(source, sizeof source, "standard input");
    } else {
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "panel-statusd-show: %s: %s\n", path, strerror(errno));
            return 1;
        }
        regular_file = true;
        snprintf(source, sizeof source, "%s", path);
    }

    static Reader reader;
    bool clear_screen = follow && isatty(STDOUT_FILENO);
    bool shown_any = false;
    int status = 0;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "panel-statusd-show: reading %s: %s\n", source, strerror(errno));
            status = 1;
            break;
        }
        if (n == 0) {
            /* A growing file is followed like tail -f; a pipe's end is the
             * end of the input. */
            if (follow && regular_file) {
                if (reader.whole_unshown) {
                    reader.whole_unshown = false;
                    shown_any |= show_cycle(&reader.last_whole, source, clear_screen) == 0;
                }
                usleep(FOLLOW_PAUSE_US);
                continue;
            }
            take_end(&reader);
            break;
        }
        take_bytes(&reader, buffer, (size_t)n);
        /* Following, show a cycle once the lines that came at once are all
         * read, so that the history read at the start shows only its last. */
        if (follow && reader.whole_unshown && !readable_now(fd)) {
            reader.whole_unshown = false;
            shown_any |= show_cycle(&reader.last_whole, source, clear_screen) == 0;
        }
    }

    if (journal) {
        int journal_status = pclose(journal);
        if (journal_status != 0 && !reader.have_whole) {
            fprintf(stderr, "panel-statusd-show: journalctl failed (status %d).\n",
                    WIFEXITED(journal_status) ? WEXITSTATUS(journal_status) : journal_status);
            return 1;
        }
    } else if (regular_file) {
        close(fd);
    }
    if (status != 0)
        return status;
    if (!reader.have_whole) {
        fprintf(stderr,
                "panel-statusd-show: no whole cycle in %s: no \"send data\" line followed by "
                "the four \"new:\" lines of rows 1, 3, 5 and 7.\n",
                source);
        return 1;
    }
    if (reader.whole_unshown || !follow)
        return show_cycle(&reader.last_whole, source, clear_screen);
    return shown_any ? 0 : 1;
}
