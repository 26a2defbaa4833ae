#ifndef PANEL_SIM_FAULTS_H
#define PANEL_SIM_FAULTS_H

/*
 * The panel simulator's fault injections, kept apart from its decoding and
 * display: the panel answering (a reply sent once), going away (the line
 * closed after a number of frames, see the simulator's --close-after) and
 * stopping reading for a while (the line's buffer filled with filler bytes,
 * which are taken out of what is read afterwards) and flooding the line
 * (bytes without pause for a while, at the line's rate or as fast as the
 * line takes them). The functions work on the
 * link's descriptors and on the bytes read; a failure comes back as the
 * sentence that the simulator reports after its name, or as -1 with errno.
 */

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

/* A reply: sent once, as the line has room, once enough frames came. */
struct Reply {
    std::vector<unsigned char> bytes; /* empty: the panel never answers */
    unsigned long after = 1;          /* frames decoded before it starts */
    bool started = false;
    size_t sent = 0;
};

/* Hex digit pairs (blanks and tabs between them allowed) into *bytes; option
 * names the option that gave the text, for the reason. Returns "" or the
 * reason the text is refused. */
std::string parse_hex_bytes(const char *option, const char *text,
                            std::vector<unsigned char> *bytes);

/* Every byte of the file at path into *bytes. Returns "" or the reason. */
std::string reply_read_file(const char *path, std::vector<unsigned char> *bytes);

/* Starts the reply once frames reach reply->after; true while some of it is
 * still to be written (the caller then waits for room on the line). */
bool reply_pending(Reply *reply, unsigned long frames);

/* Writes as much of the reply as the line takes. Returns 1 when this write
 * completed it, 0 when some is left (or the line had no room), -1 with
 * errno set when the write failed. */
int reply_write(Reply *reply, int fd);

/* Plays a panel that stops reading: fills the line's buffer from the
 * pseudo-terminal's slave (the daemon's end) with 0xFF bytes and reads
 * nothing for stall_ms milliseconds, or until *stop is set (a signal, which
 * only comes through while waiting with wait_mask). Stores the number of
 * filler bytes written in *written. Returns "" or the reason it failed. */
std::string stall_line(int slave, unsigned long stall_ms, const sigset_t *wait_mask,
                       const volatile sig_atomic_t *stop, size_t *written);

/* Takes the filler out of the bytes read after a stall: the first run of
 * `filler` 0xFF bytes in *held. The daemon's bytes before the filler
 * (written before the stall) and after it stay in order. Returns true once
 * the run was found and removed. */
bool take_filler(std::vector<unsigned char> *held, size_t filler);

/* 57600 baud, 8N1: ten bit times a byte. */
const unsigned long FLOOD_LINE_RATE = 5760;

/* A flood: from `after` frames on, bytes without pause for duration_ms, at
 * `rate` bytes a second (0: as fast as the line takes them). A byte that is
 * due while the line has no room is lost, as on a serial line whose far end
 * does not keep up: the schedule does not wait for it. */
struct Flood {
    bool wanted = false;
    unsigned long after = 1;         /* frames decoded before it starts */
    bool on_signal = false;          /* started by flood_start only, not by frames */
    unsigned long duration_ms = 0;   /* 0: until the run ends */
    unsigned long rate = FLOOD_LINE_RATE;
    std::vector<unsigned char> pattern; /* repeated; empty: random bytes */

    bool started = false, ended = false;
    timespec start = {};
    unsigned long long due_done = 0; /* bytes of the schedule written or lost */
    unsigned long long sent = 0;     /* bytes the line took */
    unsigned long long lost = 0;     /* bytes due while the line was full */
    uint64_t random_state = 0;
    size_t pattern_at = 0;
};

/* "line" (FLOOD_LINE_RATE), "full" (0) or a number of bytes a second of at
 * least 1 into *rate. Returns "" or the reason the text is refused. */
std::string flood_parse_rate(const char *text, unsigned long *rate);

/* Starts the flood now, afresh: its time and its counts from zero. */
void flood_start(Flood *flood, const timespec &now);

/* Starts the flood once frames reach flood->after (unless it starts on a
 * signal), ends it once its time is up; true while it runs. */
bool flood_running(Flood *flood, unsigned long frames, const timespec &now);

/* Milliseconds until the running flood has a byte due or ends (at least 1
 * while none is due, 0 when some is due now). */
long flood_wait_ms(const Flood *flood, const timespec &now);

/* Writes the bytes due by now (at full speed: as many as the line takes);
 * the part of them the line does not take is lost. Returns 0, or -1 with
 * errno set when the write failed. */
int flood_write(Flood *flood, int fd, const timespec &now);

#endif
