// The writer of a frame to the non-blocking port: one deadline for the whole
// frame, however often the wait for room is cut short or the line takes part
// of it, and a wait cut short by a signal is no reason to drop the frame.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

#include "StrToHex_test.h"

using WriteFunction = ssize_t (*)(int, const void *, size_t);

static WriteFunction real_write()
{
    static WriteFunction real = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    return real;
}

namespace {

// The frame's deadline, and the lateness allowed past it: less than the
// deadline itself (a wait of its own after it), and less than the time a
// part_then_stall writer that gave the rest a fresh deadline would add past
// it (the part at 250 ms and the refill's 40 ms: 290 ms).
enum { DEADLINE_MS = 400, LATE_MS = 200 };

long ms_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

void on_signal(int) {}

// Fills the port's output buffer: in smaller and smaller pieces for 40 ms,
// since the kernel moves part of a full buffer on to the master a moment
// later and keeps small buffers that a large write cannot use.
void fill_line(int port)
{
    static unsigned char filler[4096];
    memset(filler, 0xFF, sizeof filler);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (ms_since(start) < 40) {
        for (size_t piece = sizeof filler; piece > 0; piece /= 8)
            while (real_write()(port, filler, piece) > 0) {
            }
        usleep(2000);
    }
}

// A line that takes part of a frame and then stalls: once armed on a port,
// the first write to it that finds room is cut to `part` bytes, and the
// port's buffer is filled again at once.
int cut_port = -1;
size_t cut_part = 0;

}  // namespace

extern "C" ssize_t write(int fd, const void *bytes, size_t n)
{
    if (fd != cut_port || n <= cut_part)
        return real_write()(fd, bytes, n);
    ssize_t taken = real_write()(fd, bytes, cut_part);
    if (taken > 0) {
        cut_port = -1;
        fill_line(fd);
    }
    return taken;
}

namespace {

// A raw pseudo-terminal whose slave, the port, has its output buffer full.
struct FullLine {
    int master = -1;
    int port = -1;

    FullLine()
    {
        if (openpty(&master, &port, nullptr, nullptr, nullptr) != 0)
            return;
        termios raw;
        tcgetattr(port, &raw);
        cfmakeraw(&raw);
        tcsetattr(port, TCSANOW, &raw);
        fcntl(port, F_SETFL, fcntl(port, F_GETFL) | O_NONBLOCK);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        fill_line(port);
    }
    ~FullLine()
    {
        close(port);
        close(master);
    }
};

struct WriterCase {
    const char *name;
    long signal_every_ms;   // 0: no signal during the waits
    long drain_at_ms;       // when the far end reads the line dry; -1: never
    size_t part;            // >0: the line then takes this much of the frame and stalls
    ssize_t result;
    int error;              // errno after -1
    bool deadline_passed = false;   // the deadline 600 ms before the call
};

void PrintTo(const WriterCase &c, std::ostream *out)
{
    *out << c.name;
}

class FrameWriter : public testing::TestWithParam<WriterCase> {};

TEST_P(FrameWriter, KeepsTheFramesDeadline)
{
    const WriterCase &c = GetParam();
    FullLine line;
    ASSERT_GE(line.port, 0) << strerror(errno);

    struct sigaction action = {};
    action.sa_handler = on_signal;   // no SA_RESTART: poll ends with EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

    // The signals come for 2 s, far past the deadline: a writer that began
    // a fresh wait after each would still be waiting when they stop.
    const pthread_t writer = pthread_self();
    std::atomic<bool> done{false};
    std::string received;
    cut_part = c.part;
    cut_port = c.part > 0 ? line.port : -1;
    std::thread far_end([&] {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        bool drained = false;
        while (!done && ms_since(start) < 2000) {
            usleep(c.signal_every_ms > 0 ? c.signal_every_ms * 1000 : 5000);
            if (c.signal_every_ms > 0)
                pthread_kill(writer, SIGUSR1);
            if (c.drain_at_ms >= 0 && ms_since(start) >= c.drain_at_ms && !(c.part > 0 && drained)) {
                drained = true;
                unsigned char buf[4096];
                ssize_t n;
                while ((n = read(line.master, buf, sizeof buf)) > 0)
                    received.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
            }
        }
    });

    PanelFrame frame;
    StringToShow(MODEL_ROW, &frame, 1);
    timespec start, deadline;
    clock_gettime(CLOCK_MONOTONIC, &start);
    deadline_after_ms(&deadline, DEADLINE_MS);
    if (c.deadline_passed)
        deadline.tv_sec -= 1;
    const long wait_ms = c.deadline_passed ? 0 : DEADLINE_MS;
    errno = 0;
    ssize_t written = write_whole(line.port, frame.bytes, PANEL_FRAME_SIZE, &deadline);
    int error = errno;
    long took = ms_since(start);
    if (written == PANEL_FRAME_SIZE) {
        // Let the far end read what is still on its way.
        usleep(100 * 1000);
    }
    done = true;
    far_end.join();
    signal(SIGUSR1, SIG_DFL);
    cut_port = -1;

    EXPECT_EQ(written, c.result);
    if (c.result != PANEL_FRAME_SIZE) {
        EXPECT_EQ(error, c.error) << strerror(error);
        // Not before the deadline (ms_until counts whole milliseconds), and
        // not a wait of its own after it.
        EXPECT_GE(took, wait_ms - 2);
        EXPECT_LT(took, wait_ms + LATE_MS);
    } else {
        ASSERT_GE(received.size(), size_t(PANEL_FRAME_SIZE));
        EXPECT_EQ(received.substr(received.size() - PANEL_FRAME_SIZE),
                  std::string(reinterpret_cast<char *>(frame.bytes), PANEL_FRAME_SIZE));
        EXPECT_LT(took, wait_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FrameWriter,
    testing::Values(WriterCase{"never_room", 0, -1, 0, -1, ETIMEDOUT},
                    WriterCase{"never_room_waits_cut_by_signals", 20, -1, 0, -1, ETIMEDOUT},
                    WriterCase{"room_after_waits_cut_by_signals", 20, 150, 0, PANEL_FRAME_SIZE, 0},
                    WriterCase{"room_later", 0, 150, 0, PANEL_FRAME_SIZE, 0},
                    // Part of the frame 250 ms into its 400, then no room: a
                    // writer that gave the rest a deadline of its own would
                    // wait to 690 ms or later. The caller learns the bytes sent.
                    WriterCase{"part_then_stall", 0, 250, 10, 10, ETIMEDOUT},
                    // The deadline already passed (600 ms) when the line is full:
                    // no wait at all (poll takes a negative time as no
                    // limit), whatever the far end does after.
                    WriterCase{"deadline_already_passed", 0, 150, 0, -1, ETIMEDOUT, true}),
    [](const testing::TestParamInfo<WriterCase> &info) { return std::string(info.param.name); });

TEST(FrameWriterDeathTest, WantsADeadline)
{
    const unsigned char byte = 0;
    EXPECT_DEATH(write_whole(-1, &byte, 1, nullptr),
                 "src/StrToHex_test\\.cpp:[0-9]+: .*write_whole.*Assertion `bytes && deadline' failed");
}

}  // namespace
