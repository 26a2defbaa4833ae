#include "faults.h"

#include "frame_decoder.h"
#include "sim_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

/* Writes 0xFF bytes into the slave until the kernel takes no more; returns
 * how many it took, or -1 with errno. Smaller and smaller pieces: the kernel
 * keeps a few small buffers aside that a large write cannot use, but a frame
 * can. */
long fill_line(int slave)
{
    static unsigned char filler[4096];
    memset(filler, 0xFF, sizeof filler);
    long written = 0;
    for (size_t piece = sizeof filler; piece > 0; piece /= 8) {
        for (;;) {
            ssize_t n = write(slave, filler, piece);
            if (n > 0) {
                written += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                return -1;
            break;
        }
    }
    return written;
}

} // namespace

std::string parse_hex_bytes(const char *option, const char *text,
                            std::vector<unsigned char> *bytes)
{
    bytes->clear();
    const char *p = text;
    while (*p) {
        if (*p == ' ' || *p == '\t') {
            p++;
            continue;
        }
        int high = hex_digit(p[0]);
        int low = high < 0 ? -1 : hex_digit(p[1]);
        if (low < 0)
            return std::string(option) + " needs pairs of hex digits, such as \"7e0a00\", "
                   "not \"" + text + "\".";
        bytes->push_back(static_cast<unsigned char>(high << 4 | low));
        p += 2;
    }
    if (bytes->empty())
        return std::string(option) + " needs at least one byte, not \"" + text + "\".";
    return "";
}

std::string reply_read_file(const char *path, std::vector<unsigned char> *bytes)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return std::string("cannot open the reply file ") + path + ": " + errno_text() + ".";
    bytes->clear();
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + n);
    bool failed = ferror(f);
    fclose(f);
    if (failed)
        return std::string("cannot read the reply file ") + path + ".";
    if (bytes->empty())
        return std::string("the reply file ") + path + " is empty.";
    return "";
}

bool reply_pending(Reply *reply, unsigned long frames)
{
    if (!reply->bytes.empty() && !reply->started && frames >= reply->after)
        reply->started = true;
    return reply->started && reply->sent < reply->bytes.size();
}

int reply_write(Reply *reply, int fd)
{
    ssize_t n = write(fd, reply->bytes.data() + reply->sent, reply->bytes.size() - reply->sent);
    if (n > 0)
        reply->sent += static_cast<size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
        return -1;
    return reply->sent == reply->bytes.size() ? 1 : 0;
}

/* Waiting for the daemon to fill the line would take hundreds of cycles, so
 * the simulator fills it itself. The kernel moves part of a full buffer on
 * to the master's side a moment later, which would leave room again: the
 * filling is repeated for the first FILLING_MS, well before the daemon's
 * next frame (it pauses 100 ms after each), so that the filler stays one run
 * of bytes. */
std::string stall_line(int slave, unsigned long stall_ms, const sigset_t *wait_mask,
                       const volatile sig_atomic_t *stop, size_t *written)
{
    const long TOP_UP_MS = 2;
    const long FILLING_MS = 40;
    *written = 0;
    int flags = fcntl(slave, F_GETFL);
    if (flags < 0 || fcntl(slave, F_SETFL, flags | O_NONBLOCK) != 0)
        return "cannot make the pseudo-terminal's slave non-blocking: " + errno_text() + ".";
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        long elapsed = ms_since(start);
        long left = static_cast<long>(stall_ms) - elapsed;
        if (*stop || left <= 0)
            return "";
        long pause = left;
        if (elapsed < FILLING_MS) {
            long n = fill_line(slave);
            if (n < 0)
                return "cannot fill the line: " + errno_text() + ".";
            *written += static_cast<size_t>(n);
            pause = left < TOP_UP_MS ? left : TOP_UP_MS;
        }
        timespec wait = {pause / 1000, (pause % 1000) * 1000000L};
        ppoll(nullptr, 0, &wait, wait_mask);
    }
}

/* A frame's checksum may be 0xFF and touch the run, but removing any
 * `filler` bytes of a run of equal bytes leaves the same sequence. */
bool take_filler(std::vector<unsigned char> *held, size_t filler)
{
    size_t run = 0;
    for (size_t i = 0; i < held->size(); i++) {
        run = (*held)[i] == 0xFF ? run + 1 : 0;
        if (run == filler) {
            held->erase(held->begin() + static_cast<long>(i + 1 - filler),
                        held->begin() + static_cast<long>(i + 1));
            return true;
        }
    }
    return false;
}

namespace {

/* Pieces of at most this many bytes; at full speed, at most FLOOD_PIECES of
 * them at a time, so that the daemon's frames are read in between. */
const size_t FLOOD_PIECE = 4096;
const int FLOOD_PIECES = 16;

long long ns_between(const timespec &start, const timespec &end)
{
    return (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
}

/* Nanoseconds of the flood so far, up to its end. */
long long flood_elapsed_ns(const Flood *flood, const timespec &now)
{
    long long elapsed = ns_between(flood->start, now);
    long long length = static_cast<long long>(flood->duration_ms) * 1000000LL;
    if (flood->duration_ms != 0 && elapsed > length)
        return length;
    return elapsed < 0 ? 0 : elapsed;
}

/* Bytes of the schedule due by now (at the line's rate or a given one). */
unsigned long long flood_due(const Flood *flood, const timespec &now)
{
    return static_cast<unsigned long long>(flood_elapsed_ns(flood, now)) * flood->rate /
           1000000000ULL;
}

/* xorshift64*: noise, not secrets; seeded from the clock. */
unsigned char flood_random_byte(Flood *flood)
{
    uint64_t x = flood->random_state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    flood->random_state = x;
    return static_cast<unsigned char>((x * 0x2545F4914F6CDD1DULL) >> 56);
}

/* The next n bytes of the flood into piece; pattern_at moves on only by
 * what the line takes (see flood_write). */
void flood_fill(Flood *flood, unsigned char *piece, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (flood->pattern.empty())
            piece[i] = flood_random_byte(flood);
        else
            piece[i] = flood->pattern[(flood->pattern_at + i) % flood->pattern.size()];
    }
}

/* Writes up to n bytes; returns what the line took (0 when it had no room),
 * or -1 with errno set. */
long flood_write_piece(Flood *flood, int fd, size_t n)
{
    unsigned char piece[FLOOD_PIECE];
    flood_fill(flood, piece, n);
    for (;;) {
        ssize_t written = write(fd, piece, n);
        if (written >= 0) {
            flood->sent += static_cast<unsigned long long>(written);
            if (!flood->pattern.empty())
                flood->pattern_at = (flood->pattern_at + static_cast<size_t>(written)) %
                                    flood->pattern.size();
            return written;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN ? 0 : -1;
    }
}

} // namespace

std::string flood_parse_rate(const char *text, unsigned long *rate)
{
    if (strcmp(text, "line") == 0) {
        *rate = FLOOD_LINE_RATE;
        return "";
    }
    if (strcmp(text, "full") == 0) {
        *rate = 0;
        return "";
    }
    char *end;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value < 1 ||
        value > 100000000UL)
        return std::string("--flood-rate needs \"line\", \"full\" or a number of bytes a "
                           "second from 1 to 100000000, not \"") + text + "\".";
    *rate = value;
    return "";
}

void flood_start(Flood *flood, const timespec &now)
{
    flood->started = true;
    flood->ended = false;
    flood->start = now;
    flood->due_done = flood->sent = flood->lost = 0;
    flood->pattern_at = 0;
    flood->random_state = (static_cast<uint64_t>(now.tv_sec) << 32 ^
                           static_cast<uint64_t>(now.tv_nsec) ^
                           static_cast<uint64_t>(getpid())) | 1;
}

bool flood_running(Flood *flood, unsigned long frames, const timespec &now)
{
    if (!flood->wanted || flood->ended)
        return false;
    if (!flood->started) {
        if (flood->on_signal || frames < flood->after)
            return false;
        flood_start(flood, now);
    }
    if (flood->duration_ms != 0 &&
        ns_between(flood->start, now) >= static_cast<long long>(flood->duration_ms) * 1000000LL) {
        flood->ended = true;
        return false;
    }
    return true;
}

long flood_wait_ms(const Flood *flood, const timespec &now)
{
    if (flood->rate == 0 || flood_due(flood, now) > flood->due_done)
        return 0;
    /* The next byte of the schedule is due when the elapsed time reaches
     * (due_done + 1) / rate seconds. */
    long long next_ns = static_cast<long long>((flood->due_done + 1) * 1000000000ULL / flood->rate);
    long long wait_ms = (next_ns - flood_elapsed_ns(flood, now) + 999999) / 1000000;
    if (flood->duration_ms != 0) {
        long long end_ms = static_cast<long long>(flood->duration_ms) -
                           ns_between(flood->start, now) / 1000000;
        if (end_ms < wait_ms)
            wait_ms = end_ms;
    }
    return wait_ms < 1 ? 1 : static_cast<long>(wait_ms);
}

int flood_write(Flood *flood, int fd, const timespec &now)
{
    if (flood->rate == 0) {
        for (int i = 0; i < FLOOD_PIECES; i++) {
            long taken = flood_write_piece(flood, fd, FLOOD_PIECE);
            if (taken < 0)
                return -1;
            if (taken < static_cast<long>(FLOOD_PIECE))
                break;
        }
        return 0;
    }
    unsigned long long due = flood_due(flood, now);
    while (flood->due_done < due) {
        unsigned long long left = due - flood->due_done;
        size_t n = left < FLOOD_PIECE ? static_cast<size_t>(left) : FLOOD_PIECE;
        long taken = flood_write_piece(flood, fd, n);
        if (taken < 0)
            return -1;
        flood->due_done += static_cast<unsigned long long>(taken);
        if (static_cast<size_t>(taken) < n) {
            /* No room: the rest of what is due now is lost on the line. */
            flood->lost += due - flood->due_done;
            flood->due_done = due;
        }
    }
    return 0;
}
