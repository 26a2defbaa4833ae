#ifndef PANEL_SIM_FAULTS_H
#define PANEL_SIM_FAULTS_H

/*
 * The panel simulator's fault injections, kept apart from its decoding and
 * display: the panel answering (a reply sent once), going away (the line
 * closed after a number of frames, see the simulator's --close-after) and
 * stopping reading for a while (the line's buffer filled with filler bytes,
 * which are taken out of what is read afterwards). The functions work on the
 * link's descriptors and on the bytes read; a failure comes back as the
 * sentence that the simulator reports after its name, or as -1 with errno.
 */

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

/* A reply: sent once, as the line has room, once enough frames came. */
struct Reply {
    std::vector<unsigned char> bytes; /* empty: the panel never answers */
    unsigned long after = 1;          /* frames decoded before it starts */
    bool started = false;
    size_t sent = 0;
};

/* Hex digit pairs (blanks and tabs between them allowed) into *bytes.
 * Returns "" or the reason the text is refused. */
std::string reply_parse_hex(const char *text, std::vector<unsigned char> *bytes);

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

#endif
