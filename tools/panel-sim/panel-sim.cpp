/*
 * panel-sim: stands in for the appliance's display panel. It reads the byte
 * stream that panel-statusd writes to its serial port (a pseudo-terminal made
 * here, a real serial device, or a recording), decodes every frame, keeps the
 * panel's rows, and reports one machine-readable line per frame and/or draws
 * the panel live in the terminal. It can also answer with given bytes, close
 * the line to play a vanished panel, stop reading for a while, flood the
 * line, and record what it received; those fault injections live in
 * faults.cpp.
 */

#include "faults.h"
#include "frame_decoder.h"
#include "sim_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

const int EXIT_USAGE = 2;
const int EXIT_SETUP = 1;
/* A frame's line is written once its fill is known: the next non-zero byte,
 * or this long without input (the daemon pauses 100 ms after each write). */
const long SILENCE_MS = 50;
const int PANEL_ROWS = 8;
// 40 - 8 = 32, the longest text a frame can carry. frame_text cannot report more than this, so a
// row's buffer holds any decoded text without a further check.
const int TEXT_MAX = PANEL_FRAME_MAX_LENGTH - 8;
// Longer runs of dropped bytes are split: 100 stray bytes in a row give one BAD line of 64 and one
// of 36, and both count as malformed.
const size_t BAD_GROUP_MAX = 64;
const int TEXTS_PER_CYCLE = 4;
const int LIVE_HEIGHT = 8;

// The command line after checking. The pointers refer to argv's strings, which outlive the run.
// reply and flood hold only the wanted settings here; run_link works on its own copies, because
// their progress fields change as bytes go out.
struct Options {
    const char *pty_path_file = nullptr;
    const char *device = nullptr;
    const char *replay = nullptr;
    const char *lines = nullptr;
    const char *record = nullptr;
    const char *times = nullptr;
    const char *reply_hex = nullptr;
    const char *reply_file = nullptr;
    bool live = false;
    unsigned long cycles = 0;      /* 0: no limit */
    unsigned long close_after = 0; /* 0: never */
    unsigned long stall_after = 0; /* 0: never */
    unsigned long stall_ms = 600;
    bool stall_each = false;       /* stall again after every later frame */
    Reply reply;
    Flood flood;
};

// Everything one run has decoded and not yet reported. A frame or a group of dropped bytes stays
// open until its end is known, and its line is printed only then; seq numbers both kinds from one
// counter, so the report's lines can be put in stream order.
struct Sim {
    FILE *lines = nullptr;
    FILE *times = nullptr;         /* --times: each frame's seq and milliseconds */
    bool timing = false;           /* the first frame has come */
    timespec first_frame;
    bool live = false;
    std::string link_name;

    unsigned long seq = 0, frames = 0, cmd = 0, text = 0, bad = 0, cycles = 0, bytes = 0;
    // Goes from -1 to 0 at a command frame, then counts the text frames that follow it. Text
    // frames that arrive at -1 are counted and shown, but belong to no cycle.
    int texts_in_cycle = -1; /* -1: not inside a cycle */

    FrameDecoder decoder;

    /* The last frame, waiting for its trailing fill. */
    bool frame_open = false;
    DecodedFrame open_frame;
    unsigned long open_seq = 0, open_pad = 0;

    /* Dropped bytes, waiting for the end of their run. */
    bool bad_open = false;
    unsigned long bad_seq = 0;
    const char *bad_reason = "";
    unsigned char bad_bytes[BAD_GROUP_MAX];
    size_t bad_count = 0;

    /* A finished reply, logged after the line of the frame that set it off. */
    bool reply_note = false;
    // Kept with the note because the line may be printed some rounds after the write that
    // completed the reply.
    size_t reply_note_bytes = 0;
    unsigned long replies = 0;

    /* Bytes put in the line's buffer by --stall-after, every stall's
     * together; 0 without a stall. */
    size_t stall_bytes = 0;
    bool stalled = false;

    /* The flood's FLOOD line, once it has ended (or the run ends in it). */
    bool flood_noted = false;

    unsigned char rows[PANEL_ROWS][TEXT_MAX];
    size_t row_length[PANEL_ROWS] = {};
};

// The handlers only set these flags; the loops act on them and clear the last two. stop_signal
// stays set, so every loop that tests it ends. Several signals of one kind that arrive before the
// flag is read count as one.
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t window_changed = 0;
volatile sig_atomic_t flood_signal = 0;

void on_stop_signal(int) { stop_signal = 1; }
void on_window_change(int) { window_changed = 1; }
void on_flood_signal(int) { flood_signal = 1; }

/* ---- reports ---- */

void print_line(Sim *sim, const std::string &line)
{
    if (!sim->lines)
        return;
    fputs(line.c_str(), sim->lines);
    fputc('\n', sim->lines);
    // Flushed after each line, so a program that follows the file sees a frame as soon as it is
    // reported.
    fflush(sim->lines);
}

void append_hex(std::string *out, const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        *out += digits[bytes[i] >> 4];
        *out += digits[bytes[i] & 0x0F];
    }
}

void print_reply_note(Sim *sim)
{
    if (!sim->reply_note)
        return;
    // Cleared before printing, so the callers can try at several points and the reply still gets
    // one line.
    sim->reply_note = false;
    print_line(sim, "REPLY bytes=" + std::to_string(sim->reply_note_bytes));
}

// Writes the line of the open frame and forgets the frame; without one it does nothing, so callers
// need not check first. It must run before on_frame stores the next frame, which would overwrite
// this one unreported. A waiting reply note follows directly, which puts it behind the frame that
// set the reply off.
void close_frame_line(Sim *sim)
{
    if (!sim->frame_open)
        return;
    sim->frame_open = false;
    const DecodedFrame *f = &sim->open_frame;
    std::string line;
    if (frame_is_text(f)) {
        size_t n;
        const unsigned char *text = frame_text(f, &n);
        line = "TEXT seq=" + std::to_string(sim->open_seq) + " row=" +
               std::to_string(frame_text_row(f)) + " len=" + std::to_string(f->length) +
               " pad=" + std::to_string(sim->open_pad) + " text=";
        for (size_t i = 0; i < n; i++) {
            // The backslash is escaped although it is printable: a text byte 5c becomes \x5c, so a
            // backslash in the report can only begin an escape. Bytes outside 20..7e take the same
            // form, which keeps a newline in the text from breaking the line in two.
            if (text[i] >= 0x20 && text[i] <= 0x7E && text[i] != '\\') {
                line += static_cast<char>(text[i]);
            } else {
                line += "\\x";
                append_hex(&line, text + i, 1);
            }
        }
    } else {
        line = "CMD seq=" + std::to_string(sim->open_seq) + " len=" +
               std::to_string(f->length) + " pad=" + std::to_string(sim->open_pad) + " hex=";
        append_hex(&line, f->bytes, f->length);
    }
    print_line(sim, line);
    print_reply_note(sim);
}

void close_bad_group(Sim *sim)
{
    if (!sim->bad_open)
        return;
    sim->bad_open = false;
    std::string line = "BAD seq=" + std::to_string(sim->bad_seq) +
                       " reason=" + sim->bad_reason + " hex=";
    append_hex(&line, sim->bad_bytes, sim->bad_count);
    print_line(sim, line);
}

// At most one of the two is open: a frame closes the group before it, and dropped bytes are added
// only when no frame is open. The order of the calls therefore cannot swap lines.
void close_lines(Sim *sim)
{
    close_frame_line(sim);
    close_bad_group(sim);
}

bool line_waiting(const Sim *sim)
{
    return sim->frame_open || sim->bad_open;
}

/* ---- live view ---- */

void write_terminal(const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(STDOUT_FILENO, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; /* the terminal is gone; nothing sensible to do */
        // A terminal may take only part of the string, so the loop goes on from the first
        // unwritten byte.
        done += static_cast<size_t>(n);
    }
}

/* The box takes the top lines; everything else written to this terminal
 * (the daemon's reports, say) scrolls in the region below it. */
void live_start()
{
    std::string s = "\x1b[2J";
    winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > LIVE_HEIGHT + 2)
        s += "\x1b[" + std::to_string(LIVE_HEIGHT + 1) + ";" + std::to_string(ws.ws_row) + "r";
    // Setting the region moves the cursor to the top left, so it is placed below the box
    // afterwards; other output would otherwise start on top of the box.
    s += "\x1b[" + std::to_string(LIVE_HEIGHT + 1) + ";1H";
    write_terminal(s);
}

// Redraws the whole box from the counters and rows, so it can be called after any change. It
// builds one string and places each line by its number, which must add up to LIVE_HEIGHT: title,
// border, four rows, border and counters make eight.
void live_draw(const Sim *sim)
{
    if (!sim->live)
        return;
    std::string border = "+" + std::string(TEXT_MAX, '-') + "+";
    std::vector<std::string> lines;
    lines.push_back(" panel-sim  " + sim->link_name);
    lines.push_back(border);
    // Only rows 1, 3, 5 and 7 are drawn. Text for an even row is still stored, counted and
    // reported, but does not appear in the box.
    for (int row = 1; row < PANEL_ROWS; row += 2) {
        std::string shown(TEXT_MAX, ' ');
        for (size_t i = 0; i < sim->row_length[row]; i++) {
            unsigned char c = sim->rows[row][i];
            shown[i] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
        }
        lines.push_back("|" + shown + "|  row " + std::to_string(row));
    }
    lines.push_back(border);
    lines.push_back(" frames " + std::to_string(sim->frames) + "  cycles " +
                    std::to_string(sim->cycles) + "  malformed " + std::to_string(sim->bad) +
                    "  bytes " + std::to_string(sim->bytes) + "  replies " +
                    std::to_string(sim->replies));

    // Saves the cursor here and restores it below, so other output in the terminal carries on
    // where it was. The literal is split because a hex escape takes in every hex digit after it,
    // and the 7 would become part of the number.
    std::string s = "\x1b" "7";
    for (size_t i = 0; i < lines.size(); i++)
        s += "\x1b[" + std::to_string(i + 1) + ";1H" + lines[i] + "\x1b[K";
    s += "\x1b" "8";
    write_terminal(s);
}

void live_stop(const Sim *sim)
{
    // Lifting the scrolling region also sends the cursor to the top, hence the save and restore
    // around it. The newline then leaves the next output on a line of its own.
    if (sim->live)
        write_terminal("\x1b" "7" "\x1b[r" "\x1b" "8" "\n");
}

/* ---- decoding ---- */

/* Consecutive dropped bytes make one group, named after the first one's
 * reason. */
void add_dropped(Sim *sim, const char *reason, unsigned char byte)
{
    // A full group is closed before the byte is stored, which keeps bad_count within the array.
    // The byte then opens a new group under its own reason.
    if (sim->bad_open && sim->bad_count == BAD_GROUP_MAX)
        close_bad_group(sim);
    // A dropped byte breaks the cycle under way: after a command and two texts, the next two texts
    // do not complete it. Counting resumes at the next command frame.
    sim->texts_in_cycle = -1;
    if (!sim->bad_open) {
        sim->bad_open = true;
        // The number is taken when the group opens and not when it is printed, so it comes before
        // that of any later frame.
        sim->bad_seq = ++sim->seq;
        sim->bad_reason = reason;
        sim->bad_count = 0;
        sim->bad++;
        live_draw(sim);
    }
    sim->bad_bytes[sim->bad_count++] = byte;
}

// Takes in a decoded frame: numbers it, counts it, updates the row it writes and leaves it open
// for its trailing fill. Nothing is printed here except to the times file. The caller must have
// closed the frame before.
void on_frame(Sim *sim, const DecodedFrame *f)
{
    sim->frame_open = true;
    // A copy is needed because the step it comes from is gone by the time the line is printed.
    sim->open_frame = *f;
    sim->open_seq = ++sim->seq;
    sim->open_pad = 0;
    sim->frames++;
    if (sim->times) {
        if (!sim->timing) {
            // The clock starts at the first frame, so that frame's entry is about 0 ms and time
            // spent waiting for the sender is left out.
            clock_gettime(CLOCK_MONOTONIC, &sim->first_frame);
            sim->timing = true;
        }
        fprintf(sim->times, "%lu %ld\n", sim->open_seq, ms_since(sim->first_frame));
        fflush(sim->times);
    }
    if (frame_is_text(f)) {
        sim->text++;
        unsigned row = frame_text_row(f);
        // A row number above 7 still gives a TEXT line and counts towards the cycle; its text just
        // has no place to be kept.
        if (row < PANEL_ROWS) {
            size_t n;
            const unsigned char *text = frame_text(f, &n);
            memcpy(sim->rows[row], text, n);
            sim->row_length[row] = n;
        }
        // With a command and four texts the count runs 0, 1, 2, 3, 4, then the cycle is counted
        // and it returns to -1, so a fifth text adds nothing. A command in the middle starts again
        // from 0 and the unfinished cycle is not counted.
        if (sim->texts_in_cycle >= 0 && ++sim->texts_in_cycle == TEXTS_PER_CYCLE) {
            sim->cycles++;
            sim->texts_in_cycle = -1;
        }
    } else {
        sim->cmd++;
        sim->texts_in_cycle = 0;
    }
    live_draw(sim);
}

bool is_fill(const DecodeStep *step)
{
    return step->result == FRAME_SKIP && step->reason == SKIP_FILL;
}

/* The caller has closed the open frame line if step is not fill. */
void on_step(Sim *sim, const DecodeStep *step)
{
    if (is_fill(step)) {
        if (sim->frame_open) {
            // Added up and not set, since one run of fill can arrive in several skips: 3 zeros at
            // the end of one read and 5 at the start of the next give pad=8.
            sim->open_pad += step->skipped;
        } else {
            /* Zeros that do not follow a frame are not fill: stray bytes. */
            for (size_t i = 0; i < step->skipped; i++)
                add_dropped(sim, "fill", 0x00);
        }
        return;
    }
    if (step->result == FRAME_SKIP) {
        add_dropped(sim, frame_skip_reason_name(step->reason), step->dropped);
        return;
    }
    // The group's line goes out before the frame is numbered and opened, so the report stays in
    // stream order.
    close_bad_group(sim);
    on_frame(sim, &step->frame);
}

bool cycles_done(const Sim *sim, unsigned long target)
{
    // The open-frame test holds the run back until the last text frame's fill is known and its
    // line written. Without it, the final line would lack its pad count when the run ends.
    return target != 0 && sim->cycles >= target && !sim->frame_open;
}

/* Decodes n more bytes. Returns true once the wanted number of cycles is
 * complete, with the last line written; the rest of the input is ignored. */
bool decode_bytes(Sim *sim, const unsigned char *bytes, size_t n, unsigned long cycle_target)
{
    // Counts the whole input at once, including bytes that are ignored when the cycle target is
    // reached partway through.
    sim->bytes += n;
    size_t used = 0;
    for (;;) {
        // Input larger than the decoder goes in piece by piece. After FRAME_NEED_MORE at most 39
        // bytes are held back, so each round finds room and used keeps growing until it reaches n.
        used += frame_decoder_feed(&sim->decoder, bytes + used, n - used);
        DecodeStep step;
        while (frame_decoder_next(&sim->decoder, &step) != FRAME_NEED_MORE) {
            /* A non-zero byte: the fill of the frame before is complete. */
            if (!is_fill(&step)) {
                // Done before on_step, which may open the next frame. If this completes the wanted
                // cycles, the step just decoded is discarded and appears in no count.
                close_frame_line(sim);
                if (cycles_done(sim, cycle_target))
                    return true;
            }
            on_step(sim, &step);
        }
        if (used == n)
            break;
    }
    /* A frame has begun: the fill of the one before is complete. */
    if (frame_decoder_pending(&sim->decoder) > 0)
        close_frame_line(sim);
    return cycles_done(sim, cycle_target);
}

/* The FLOOD line, once: what the line took, what it lost, how long. */
void note_flood(Sim *sim, const Flood *flood)
{
    // A replay passes no flood. The noted flag keeps the line to one per flood although the main
    // loop calls this each round after the end; run_link clears it when a signal starts another.
    if (!flood || !flood->started || sim->flood_noted)
        return;
    sim->flood_noted = true;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and the sum is still right: from 1.9 s to 2.1 s
    // gives 1000 - 800 = 200 ms.
    long ms = (now.tv_sec - flood->start.tv_sec) * 1000L +
              (now.tv_nsec - flood->start.tv_nsec) / 1000000L;
    // The end is noticed a little after the time is up; the reported length is capped at the one
    // asked for.
    if (flood->duration_ms != 0 && ms > static_cast<long>(flood->duration_ms))
        ms = static_cast<long>(flood->duration_ms);
    print_line(sim, "FLOOD bytes=" + std::to_string(flood->sent) + " lost=" +
                    std::to_string(flood->lost) + " ms=" + std::to_string(ms));
}

/* Writes the remaining lines and the summary. A frame cut off by the end of
 * the input is reported, unless the run ended because it had what it wanted. */
void finish(Sim *sim, const Flood *flood, bool report_cut_frame)
{
    // The order here gives the order of the last lines: the open frame, the cut-off bytes, a
    // waiting reply, the flood, then the summary.
    close_frame_line(sim);
    if (report_cut_frame && frame_decoder_pending(&sim->decoder) > 0) {
        // Closes a group of ordinary dropped bytes first, so the cut-off frame gets its own line
        // with the reason "truncated" and is not joined to it.
        close_bad_group(sim);
        unsigned char rest[FRAME_DECODER_CAPACITY];
        size_t n = frame_decoder_take_pending(&sim->decoder, rest);
        for (size_t i = 0; i < n; i++)
            add_dropped(sim, "truncated", rest[i]);
    }
    close_lines(sim);
    print_reply_note(sim);
    note_flood(sim, flood);
    char summary[200];
    snprintf(summary, sizeof summary,
             "SUMMARY frames=%lu cmd=%lu text=%lu bad=%lu cycles=%lu bytes=%lu",
             sim->frames, sim->cmd, sim->text, sim->bad, sim->cycles, sim->bytes);
    std::string line = summary;
    // Tested by the flag and not by the byte count, so a stall in which the line took no filler
    // still shows as stall=0.
    if (sim->stalled)
        line += " stall=" + std::to_string(sim->stall_bytes);
    if (flood && flood->started)
        line += " flood=" + std::to_string(flood->sent);
    print_line(sim, line);
    live_draw(sim);
    live_stop(sim);
}

/* ---- set-up ---- */

void usage_error(const std::string &sentence)
{
    fprintf(stderr, "panel-sim: %s\n", sentence.c_str());
    exit(EXIT_USAGE);
}

void setup_error(const std::string &sentence)
{
    fprintf(stderr, "panel-sim: %s\n", sentence.c_str());
    exit(EXIT_SETUP);
}

unsigned long parse_count(const char *option, const char *text, unsigned long min)
{
    char *end;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    // The first character must be a digit because strtoul itself accepts blanks and a sign, and
    // would turn "-1" into a huge number. *end refuses "12x" and the empty string has no digit;
    // errno catches a number too large for the type.
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value < min)
        usage_error(std::string(option) + " needs a whole number of at least " +
                    std::to_string(min) + ", not \"" + text + "\".");
    return value;
}

void print_help()
{
    fputs(
        "usage: panel-sim (--pty PATHFILE | --device DEV | --replay FILE) [options]\n"
        "\n"
        "Link (exactly one):\n"
        "  --pty PATHFILE     make a pseudo-terminal; write its path and a newline to PATHFILE\n"
        "  --device DEV       open a serial device (raw, 57600 baud)\n"
        "  --replay FILE      decode a recording made with --record, then exit\n"
        "Output:\n"
        "  --lines FILE       one line per frame, and a summary at exit ('-': standard output)\n"
        "  --live             draw the panel in this terminal\n"
        "  --record FILE      write every byte received to FILE\n"
        "  --times FILE       each frame's seq and milliseconds since the first frame\n"
        "Behaviour:\n"
        "  --reply-hex HEX    send these bytes back once ...\n"
        "  --reply-file FILE  ... or the bytes of this file ...\n"
        "  --reply-after N    ... after N frames (default 1)\n"
        "  --cycles N         exit 0 after N cycles (a command frame and four text frames)\n"
        "  --close-after N    close the line after N frames, then idle until SIGINT/SIGTERM\n"
        "  --stall-after N    after N frames, fill the line's buffer and stop reading ...\n"
        "  --stall-ms MS      ... for MS milliseconds (default 600), then go on\n"
        "  --stall-each       ... and stall again after every later frame\n"
        "  --flood-after N    after N frames, send bytes without pause ...\n"
        "  --flood-ms MS      ... for MS milliseconds (default: until the run ends) ...\n"
        "  --flood-rate R     ... at R: line (5760 bytes/s, the default), full, or bytes/s ...\n"
        "  --flood-hex HEX    ... repeating these bytes (default: random bytes)\n"
        "  --flood-on-signal  ... or start that flood afresh at each SIGUSR1 instead\n",
        stdout);
}

// Collects the options first and checks how they combine only after the loop, so their order on
// the command line makes no difference. Any refusal ends the program; what is returned has exactly
// one link and no conflicting options. The reply file is only named here and is read by main.
Options parse_options(int argc, char **argv)
{
    // The values start at 1 and stay well below the codes of ':' and '?', which getopt_long
    // returns for errors.
    enum { O_PTY = 1, O_DEVICE, O_REPLAY, O_LINES, O_LIVE, O_RECORD, O_TIMES, O_REPLY_HEX,
           O_REPLY_FILE, O_REPLY_AFTER, O_CYCLES, O_CLOSE_AFTER, O_STALL_AFTER, O_STALL_MS,
           O_STALL_EACH, O_FLOOD_AFTER, O_FLOOD_MS, O_FLOOD_RATE, O_FLOOD_HEX, O_FLOOD_ON_SIGNAL, O_HELP };
    static const option long_options[] = {
        {"pty", required_argument, nullptr, O_PTY},
        {"device", required_argument, nullptr, O_DEVICE},
        {"replay", required_argument, nullptr, O_REPLAY},
        {"lines", required_argument, nullptr, O_LINES},
        {"live", no_argument, nullptr, O_LIVE},
        {"record", required_argument, nullptr, O_RECORD},
        {"times", required_argument, nullptr, O_TIMES},
        {"reply-hex", required_argument, nullptr, O_REPLY_HEX},
        {"reply-file", required_argument, nullptr, O_REPLY_FILE},
        {"reply-after", required_argument, nullptr, O_REPLY_AFTER},
        {"cycles", required_argument, nullptr, O_CYCLES},
        {"close-after", required_argument, nullptr, O_CLOSE_AFTER},
        {"stall-after", required_argument, nullptr, O_STALL_AFTER},
        {"stall-ms", required_argument, nullptr, O_STALL_MS},
        {"stall-each", no_argument, nullptr, O_STALL_EACH},
        {"flood-after", required_argument, nullptr, O_FLOOD_AFTER},
        {"flood-ms", required_argument, nullptr, O_FLOOD_MS},
        {"flood-rate", required_argument, nullptr, O_FLOOD_RATE},
        {"flood-hex", required_argument, nullptr, O_FLOOD_HEX},
        {"flood-on-signal", no_argument, nullptr, O_FLOOD_ON_SIGNAL},
        {"help", no_argument, nullptr, O_HELP},
        {nullptr, 0, nullptr, 0},
    };
    Options opt;
    bool reply_after_given = false;
    const char *flood_hex = nullptr, *flood_rate = nullptr;
    bool flood_ms_given = false, flood_after_given = false;
    // With getopt's own messages off and the leading colon in the option string, a missing value
    // comes back as ':' and an unknown option as '?', and both are reported in the program's own
    // form.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":", long_options, nullptr)) != -1) {
        switch (c) {
        case O_PTY: opt.pty_path_file = optarg; break;
        case O_DEVICE: opt.device = optarg; break;
        case O_REPLAY: opt.replay = optarg; break;
        case O_LINES: opt.lines = optarg; break;
        case O_LIVE: opt.live = true; break;
        case O_RECORD: opt.record = optarg; break;
        case O_TIMES: opt.times = optarg; break;
        case O_REPLY_HEX: opt.reply_hex = optarg; break;
        case O_REPLY_FILE: opt.reply_file = optarg; break;
        case O_REPLY_AFTER:
            opt.reply.after = parse_count("--reply-after", optarg, 0);
            reply_after_given = true;
            break;
        case O_CYCLES: opt.cycles = parse_count("--cycles", optarg, 1); break;
        case O_CLOSE_AFTER: opt.close_after = parse_count("--close-after", optarg, 1); break;
        case O_STALL_AFTER: opt.stall_after = parse_count("--stall-after", optarg, 1); break;
        case O_STALL_MS: opt.stall_ms = parse_count("--stall-ms", optarg, 1); break;
        case O_STALL_EACH: opt.stall_each = true; break;
        case O_FLOOD_AFTER:
            opt.flood.after = parse_count("--flood-after", optarg, 0);
            opt.flood.wanted = true;
            flood_after_given = true;
            break;
        case O_FLOOD_MS:
            opt.flood.duration_ms = parse_count("--flood-ms", optarg, 1);
            flood_ms_given = true;
            break;
        case O_FLOOD_ON_SIGNAL:
            opt.flood.on_signal = true;
            opt.flood.wanted = true;
            break;
        case O_FLOOD_RATE: flood_rate = optarg; break;
        case O_FLOOD_HEX: flood_hex = optarg; break;
        case O_HELP: print_help(); exit(0);
        case ':': usage_error(std::string("option ") + argv[optind - 1] + " needs a value."); break;
        default: usage_error(std::string("unknown option ") + argv[optind - 1] + "."); break;
        }
    }
    if (optind < argc)
        usage_error(std::string("unexpected argument \"") + argv[optind] + "\".");

    // Each comparison adds 0 or 1, so both no link and two links fail the test below.
    int links = (opt.pty_path_file != nullptr) + (opt.device != nullptr) + (opt.replay != nullptr);
    if (links != 1)
        usage_error("give exactly one of --pty, --device and --replay.");
    if (opt.reply_hex && opt.reply_file)
        usage_error("give --reply-hex or --reply-file, not both.");
    if (reply_after_given && !opt.reply_hex && !opt.reply_file)
        usage_error("--reply-after needs --reply-hex or --reply-file.");
    // close_after can be tested as a flag because parse_count refuses 0 for it; the same holds for
    // stall_after.
    if (opt.replay && (opt.reply_hex || opt.reply_file || opt.close_after || opt.record))
        usage_error("--replay takes no --reply-*, --close-after or --record.");
    if (opt.stall_each && !opt.stall_after)
        usage_error("--stall-each needs --stall-after.");
    if (opt.stall_after && !opt.pty_path_file)
        usage_error("--stall-after fills the line from the pseudo-terminal's side: it needs --pty.");
    if (opt.live && opt.lines && strcmp(opt.lines, "-") == 0)
        usage_error("--live draws on standard output, so give --lines a file.");
    if (opt.reply_hex) {
        std::string refused = parse_hex_bytes("--reply-hex", opt.reply_hex, &opt.reply.bytes);
        if (!refused.empty())
            usage_error(refused);
    }
    if ((flood_ms_given || flood_rate || flood_hex) && !opt.flood.wanted)
        usage_error("--flood-ms, --flood-rate and --flood-hex need --flood-after or "
                    "--flood-on-signal.");
    if (opt.flood.on_signal && flood_after_given)
        usage_error("give --flood-after or --flood-on-signal, not both.");
    if (opt.flood.wanted && (opt.replay || opt.reply_hex || opt.reply_file))
        usage_error("a flood (--flood-after, --flood-on-signal) sends on a live line and not "
                    "with a reply: it takes no --replay, --reply-hex or --reply-file.");
    if (flood_rate) {
        std::string refused = flood_parse_rate(flood_rate, &opt.flood.rate);
        if (!refused.empty())
            usage_error(refused);
    }
    if (flood_hex) {
        std::string refused = parse_hex_bytes("--flood-hex", flood_hex, &opt.flood.pattern);
        if (!refused.empty())
            usage_error(refused);
    }
    return opt;
}

// Goes on after a short or interrupted write until all n bytes are out; any other failure ends the
// program. It is meant for files, since EAGAIN from a non-blocking descriptor would count as a
// failure.
void write_all_or_die(int fd, const unsigned char *bytes, size_t n, const char *what)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, bytes + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            setup_error(std::string("cannot write ") + what + ": " + errno_text() + ".");
        done += static_cast<size_t>(w);
    }
}

/* Publishes the slave's path in one step, so that a reader never sees half
 * of it. */
void write_path_file(const char *path_file, const std::string &slave_path)
{
    // The temporary name only adds a suffix, so both names are in the same directory and rename
    // can replace the target in one step. The rename comes after a successful close, so a failed
    // write leaves any earlier file as it was.
    std::string tmp = std::string(path_file) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        setup_error("cannot create " + tmp + ": " + errno_text() + ".");
    std::string text = slave_path + "\n";
    write_all_or_die(fd, reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                     tmp.c_str());
    if (close(fd) != 0 || rename(tmp.c_str(), path_file) != 0)
        setup_error(std::string("cannot write ") + path_file + ": " + errno_text() + ".");
}

/* Returns the master; *slave stays open for the life of the link so that the
 * master never reads end-of-file or EIO while the daemon is not connected. */
int open_pty(int *slave, std::string *slave_path)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        setup_error("cannot create a pseudo-terminal: " + errno_text() + ".");
    // Both calls must succeed before the slave is opened; a locked slave refuses to open.
    if (grantpt(master) != 0 || unlockpt(master) != 0)
        setup_error("cannot unlock the pseudo-terminal: " + errno_text() + ".");
    const char *name = ptsname(master);
    if (!name)
        setup_error("cannot name the pseudo-terminal: " + errno_text() + ".");
    *slave_path = name;
    *slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*slave < 0)
        setup_error("cannot open " + *slave_path + ": " + errno_text() + ".");
    termios tio;
    if (tcgetattr(*slave, &tio) != 0)
        setup_error("cannot read the settings of " + *slave_path + ": " + errno_text() + ".");
    // Raw mode keeps the terminal layer from echoing bytes back, translating newlines or holding
    // input until a line is complete, any of which would change or delay the frames.
    cfmakeraw(&tio);
    if (tcsetattr(*slave, TCSANOW, &tio) != 0)
        setup_error("cannot make " + *slave_path + " raw: " + errno_text() + ".");
    // Floods and replies are written to the master from the main loop, and a full line must not
    // block it there.
    if (fcntl(master, F_SETFL, O_NONBLOCK) != 0)
        setup_error("cannot make the pseudo-terminal non-blocking: " + errno_text() + ".");
    return master;
}

int open_device(const char *device)
{
    // Non-blocking from the start, so the open does not wait for a carrier signal. O_NOCTTY keeps
    // the device from becoming the program's controlling terminal.
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        setup_error(std::string("cannot open ") + device + ": " + errno_text() + ".");
    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        setup_error(std::string(device) + " is not a serial device: " + errno_text() + ".");
    cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines, so a cable without them works; CREAD turns the
    // receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, B57600) != 0 || cfsetospeed(&tio, B57600) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0)
        setup_error(std::string("cannot set ") + device + " to raw 57600 baud: " +
                    errno_text() + ".");
    return fd;
}

// No path gives a null stream, which print_line takes as reporting switched off. main also uses
// this for the times file, so "-" means standard output there as well.
FILE *open_lines(const char *path)
{
    if (!path)
        return nullptr;
    if (strcmp(path, "-") == 0)
        return stdout;
    FILE *f = fopen(path, "w");
    if (!f)
        setup_error(std::string("cannot create the lines file ") + path + ": " +
                    errno_text() + ".");
    return f;
}

/* ---- running ---- */

int run_replay(Sim *sim, const Options &opt)
{
    FILE *f = fopen(opt.replay, "rb");
    if (!f)
        setup_error(std::string("cannot open the recording ") + opt.replay + ": " +
                    errno_text() + ".");
    unsigned char chunk[4096];
    size_t n;
    bool done = false;
    // The target and the signal are tested before the read, so no further chunk is taken once
    // either holds. Signals are not blocked in a replay, and a stop takes effect between chunks.
    while (!done && !stop_signal && (n = fread(chunk, 1, sizeof chunk, f)) > 0)
        done = decode_bytes(sim, chunk, n, opt.cycles);
    bool failed = ferror(f);
    fclose(f);
    if (failed)
        setup_error(std::string("cannot read the recording ") + opt.replay + ".");
    // A frame cut off at the end of the recording or by a signal is reported. After the cycle
    // target, the bytes left in the decoder are simply unwanted.
    finish(sim, nullptr, !done);
    return 0;
}

/* After the line has been closed on purpose: nothing to do but wait. */
int idle_until_signal(Sim *sim, const Flood *flood, const sigset_t *wait_mask)
{
    while (!stop_signal) {
        // With no descriptors and no timeout this sleeps until a signal arrives, and the mask lets
        // the signals through only here.
        ppoll(nullptr, 0, nullptr, wait_mask);
        if (window_changed) {
            window_changed = 0;
            live_start();
            live_draw(sim);
        }
    }
    finish(sim, flood, false);
    return 0;
}

// Runs the live link until a signal, the cycle target, a lost line or --close-after. Each round
// handles flags and stalls, works out the flood and how long to wait, sleeps in one ppoll, then
// reads and writes what is ready. The early continues lead back to the top, where signals and the
// silence are checked again. slave is -1 for a real device, record_fd is -1 when nothing is
// recorded.
int run_link(Sim *sim, const Options &opt, int fd, int slave, int record_fd,
             const sigset_t *wait_mask)
{
    Reply reply = opt.reply;
    Flood flood = opt.flood;
    timespec last_input;
    clock_gettime(CLOCK_MONOTONIC, &last_input);
    size_t filler_left = 0;            /* filler bytes still to take out */
    unsigned long next_stall = opt.stall_after; /* 0: no more stalls */
    std::vector<unsigned char> held;   /* read after a stall, before the filler was found */

    for (;;) {
        if (stop_signal) {
            finish(sim, &flood, true);
            return 0;
        }
        /* A stall begins once the last one's filler is out of the way. */
        if (next_stall && filler_left == 0 && sim->frames >= next_stall) {
            sim->stalled = true;
            size_t written;
            std::string failed = stall_line(slave, opt.stall_ms, wait_mask, &stop_signal,
                                            &written);
            if (!failed.empty())
                setup_error(failed);
            sim->stall_bytes += written;
            // If the line took no filler this is 0, and later reads go straight to the decoder.
            filler_left = written;
            // With --stall-after 3 --stall-each the line stalls at frame 3, then once frame 4 has
            // come, and so on. Frames that arrive in one read share a single stall.
            next_stall = opt.stall_each ? sim->frames + 1 : 0;
            /* The silence that tells a frame's fill complete starts now. */
            clock_gettime(CLOCK_MONOTONIC, &last_input);
            continue;
        }
        if (window_changed) {
            window_changed = 0;
            live_start();
            live_draw(sim);
        }
        /* A flood at a rate is written by the clock, whether or not the
         * line has room (what it does not take is lost); at full speed, as
         * the line has room. */
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (flood_signal) {
            // The flag is cleared even when the flood is not started by signals, so a stray
            // SIGUSR1 has no effect.
            flood_signal = 0;
            if (flood.on_signal) {
                /* The flood under way, if any, is reported up to here. */
                note_flood(sim, &flood);
                flood_start(&flood, now);
                // Lets the new flood print its own line; flood_start has already set its counts
                // back to zero.
                sim->flood_noted = false;
            }
        }
        // Can start or end the flood as a side effect, so it runs once per round, and before the
        // wait is worked out.
        bool flooding = flood_running(&flood, sim->frames, now);
        if (flood.ended)
            note_flood(sim, &flood);
        // A negative value means no limit. The flood and the silence below each shorten it, and
        // the nearest deadline wins.
        long wait_ms = -1;
        if (flooding && flood.rate != 0) {
            // Writing brings the schedule up to now, so the second flood_wait_ms answers at least
            // 1 and the loop sleeps instead of spinning.
            if (flood_wait_ms(&flood, now) == 0 && flood_write(&flood, fd, now) != 0)
                setup_error("cannot flood the line: " + errno_text() + ".");
            wait_ms = flood_wait_ms(&flood, now);
        } else if (flooding && flood.duration_ms != 0) {
            // A full-speed flood is driven by room on the line, which may not come. This wakes the
            // loop at the flood's end all the same.
            wait_ms = static_cast<long>(flood.duration_ms) - ms_since(flood.start);
            if (wait_ms < 1)
                wait_ms = 1;
        }
        /* The reply is written as the line has room, see POLLOUT. */
        bool writing = reply_pending(&reply, sim->frames);
        bool flooding_full = flooding && flood.rate == 0;
        // Room is asked about only while there is something to send. An idle line nearly always
        // has room, and ppoll would otherwise return at once, round after round.
        pollfd pfd = {fd, static_cast<short>(POLLIN | (writing || flooding_full ? POLLOUT : 0)), 0};
        if (line_waiting(sim)) {
            // With input 20 ms ago, 30 ms are left. A flood byte due in 8 ms then shortens the
            // wait to 8, while one due in 100 ms leaves it at 30.
            long left = SILENCE_MS - ms_since(last_input);
            if (left <= 0) {
                close_lines(sim);
                // The last frame of the last cycle may have nothing after it, so this silence is
                // what completes the run.
                if (cycles_done(sim, opt.cycles)) {
                    finish(sim, &flood, false);
                    return 0;
                }
                continue;
            }
            if (wait_ms < 0 || left < wait_ms)
                wait_ms = left;
        }
        timespec timeout, *wait_for = nullptr;
        if (wait_ms >= 0) {
            timeout.tv_sec = wait_ms / 1000;
            // For example, 1250 ms become 1 s and 250000000 ns; tv_nsec has to stay below one
            // second.
            timeout.tv_nsec = (wait_ms % 1000) * 1000000L;
            wait_for = &timeout;
        }
        int ready = ppoll(&pfd, 1, wait_for, wait_mask);
        if (ready < 0) {
            // A signal woke the wait; its flag is handled at the top of the loop.
            if (errno == EINTR)
                continue;
            setup_error("cannot wait for the serial line: " + errno_text() + ".");
        }
        if (ready == 0)
            continue; /* the silence is handled at the top */

        if (pfd.revents & POLLIN) {
            unsigned char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                clock_gettime(CLOCK_MONOTONIC, &last_input);
                const unsigned char *bytes = buf;
                size_t count = static_cast<size_t>(n);
                if (filler_left > 0) {
                    // Until the whole filler run has arrived, nothing read is recorded or decoded.
                    // The bytes before and after it are then passed on together, in order, so a
                    // frame that the filler cut in two is whole again.
                    held.insert(held.end(), buf, buf + n);
                    if (!take_filler(&held, filler_left))
                        continue;
                    filler_left = 0;
                    // bytes now points into held, so held may be cleared only after the decoding
                    // below.
                    bytes = held.data();
                    count = held.size();
                }
                // Written after the filler is removed, so the recording holds only what the other
                // end sent, and a replay needs to know nothing of the stall.
                if (record_fd >= 0)
                    write_all_or_die(record_fd, bytes, count, "the record file");
                bool done = decode_bytes(sim, bytes, count, opt.cycles);
                held.clear();
                if (done) {
                    finish(sim, &flood, false);
                    return 0;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The remaining lines and the summary go out first, because setup_error ends the
                // program with status 1.
                finish(sim, &flood, true);
                setup_error("the serial line went away" +
                            (n < 0 ? ": " + errno_text() : std::string()) + ".");
            }
        } else if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Reached only when there is nothing to read, so bytes that arrived before the hang-up
            // are still decoded in earlier rounds.
            finish(sim, &flood, true);
            setup_error("the serial line went away.");
        }

        if (flooding_full && (pfd.revents & POLLOUT)) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (flood_write(&flood, fd, now) != 0)
                setup_error("cannot flood the line: " + errno_text() + ".");
        }
        if (writing && (pfd.revents & POLLOUT)) {
            int written = reply_write(&reply, fd);
            if (written < 0)
                setup_error("cannot send the reply: " + errno_text() + ".");
            // Happens once per run: with all bytes sent, reply_pending is false from then on.
            if (written == 1) {
                sim->replies++;
                sim->reply_note = true;
                sim->reply_note_bytes = reply.bytes.size();
                // With a frame still open the note waits for close_frame_line, so the REPLY line
                // cannot come before the frame that triggered it.
                if (!sim->frame_open)
                    print_reply_note(sim);
                live_draw(sim);
            }
        }
        // Compared with >= because one read can bring several frames and step past the exact
        // number.
        if (opt.close_after && sim->frames >= opt.close_after) {
            close_lines(sim);
            close(fd);
            // The simulator holds the slave open as well; both of its descriptors go, so that
            // nothing here keeps the pseudo-terminal alive.
            if (slave >= 0)
                close(slave);
            return idle_until_signal(sim, &flood, wait_mask);
        }
    }
}

} // namespace

// Checks the options and the reply file before it creates anything, then installs the handlers and
// either replays a recording or opens the link. Output files are opened before the link, so a path
// that cannot be created stops the run before another program can connect.
int main(int argc, char **argv)
{
    Options opt = parse_options(argc, argv);
    if (opt.reply_file) {
        std::string failed = reply_read_file(opt.reply_file, &opt.reply.bytes);
        if (!failed.empty())
            setup_error(failed);
    }
    // Static storage starts zeroed, so the members without an initialiser, such as the row texts,
    // begin at zero.
    static Sim sim;
    frame_decoder_init(&sim.decoder);
    sim.lines = open_lines(opt.lines);
    if (opt.times)
        sim.times = open_lines(opt.times);
    sim.live = opt.live;

    // No flags are set, so system calls are not restarted after a signal; the reading and writing
    // code expects EINTR.
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_window_change;
    sigaction(SIGWINCH, &sa, nullptr);
    sa.sa_handler = on_flood_signal;
    sigaction(SIGUSR1, &sa, nullptr);

    if (opt.replay) {
        sim.link_name = std::string("replay of ") + opt.replay;
        if (sim.live) {
            live_start();
            live_draw(&sim);
        }
        return run_replay(&sim, opt);
    }

    /* On the link, the signals only come through while waiting in ppoll, so
     * that none can slip in between the check of the flags and the wait. */
    sigset_t blocked, wait_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGWINCH);
    sigaddset(&blocked, SIGUSR1);
    // Also stores the earlier mask, which ppoll puts in place for the length of each wait.
    sigprocmask(SIG_BLOCK, &blocked, &wait_mask);

    int record_fd = -1;
    if (opt.record) {
        record_fd = open(opt.record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (record_fd < 0)
            setup_error(std::string("cannot create the record file ") + opt.record + ": " +
                        errno_text() + ".");
    }

    int fd, slave = -1;
    if (opt.pty_path_file) {
        fd = open_pty(&slave, &sim.link_name);
        // Written only once the pseudo-terminal is unlocked, raw and held open, so whoever reads
        // the path can use it at once.
        write_path_file(opt.pty_path_file, sim.link_name);
    } else {
        fd = open_device(opt.device);
        sim.link_name = opt.device;
    }
    if (sim.live) {
        live_start();
        live_draw(&sim);
    }
    return run_link(&sim, opt, fd, slave, record_fd, &wait_mask);
}
