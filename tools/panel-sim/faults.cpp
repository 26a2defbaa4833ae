#include "faults.h"

#include "frame_decoder.h"
#include "sim_support.h"

#include <cerrno>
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

std::string reply_parse_hex(const char *text, std::vector<unsigned char> *bytes)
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
            return std::string("--reply-hex needs pairs of hex digits, such as \"7e0a00\", "
                               "not \"") + text + "\".";
        bytes->push_back(static_cast<unsigned char>(high << 4 | low));
        p += 2;
    }
    if (bytes->empty())
        return std::string("--reply-hex needs at least one byte, not \"") + text + "\".";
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
