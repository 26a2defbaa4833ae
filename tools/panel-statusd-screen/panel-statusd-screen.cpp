// panel-statusd-screen: writes a state screen to the panel and ends, so
// that the panel never shows old figures as if they were current. The
// service unit runs it before the daemon starts ("starting") and after the
// daemon has ended ("stopped"; systemd's SERVICE_RESULT, EXIT_CODE and
// EXIT_STATUS tell a stop from a failure that the unit restarts, and why).
//
// The screen is written as the daemon writes a cycle: the port opened and
// set by the daemon's own functions, the command frame, then rows 1, 3, 5
// and 7 encoded by StringToShow, row 1 the daemon's model row. A start or a
// stop never waits more than one second for it, and a panel that is gone
// costs nothing: the program then ends at once and quietly. It always ends
// with status 0 (2 for a wrong command line), since a screen that cannot be
// written is no reason to keep the service down.
#include "StrToHex_test.h"
#include "panel_port.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define PROGRAM "panel-statusd-screen"

enum {
    ROW_TEXT_SIZE = 32,     // a row of at most 31 bytes and the terminator
    STATE_ROWS = 3,         // rows 3, 5 and 7; row 1 is the model row
    DEADLINE_MS = 1000,     // the longest a start or a stop waits for the panel
    FRAME_PAUSE_MS = 100,   // between frames, as the daemon pauses after a row
    DRAIN_STEP_MS = 5,
    SIGNAL_NAME_MAX = 11,   // "RTMIN+15"; longer names are not shown
    RESULT_NAME_MAX = 23,   // what fits after "Failed: "
};

typedef struct StateScreen {
    char rows[STATE_ROWS][ROW_TEXT_SIZE];
} StateScreen;

static void set_rows(StateScreen *screen, const char *row3, const char *row5, const char *row7)
{
    snprintf(screen->rows[0], ROW_TEXT_SIZE, "%s", row3);
    snprintf(screen->rows[1], ROW_TEXT_SIZE, "%s", row5);
    snprintf(screen->rows[2], ROW_TEXT_SIZE, "%s", row7);
}

static bool is(const char *value, const char *expected)
{
    return value && strcmp(value, expected) == 0;
}

// True when text is 1 to max bytes, each one of allowed. The values come
// from the environment: only what passes is ever shown on the panel.
static bool is_word(const char *text, size_t max, const char *allowed)
{
    size_t n = text ? strlen(text) : 0;
    return n > 0 && n <= max && strspn(text, allowed) == n;
}

static void starting_screen(StateScreen *screen)
{
    set_rows(screen, "panel-statusd starting", "No figures sampled yet", "Please wait");
}

// The screen after the daemon's end, from what systemd passes to
// ExecStopPost=. Restart=on-failure starts the daemon again after every
// result but "success", so that one alone is a stop. Without SERVICE_RESULT
// (run by hand) the screen is the stopped one too.
static void stopped_screen(StateScreen *screen, const char *result, const char *code,
                           const char *status)
{
    if (!result || is(result, "success")) {
        set_rows(screen, "panel-statusd stopped", "No figures until started",
                 "systemctl start panel-statusd");
        return;
    }

    // systemd's own reasons first: after a watchdog abort or a timeout the
    // signal is the one systemd sent, not the cause.
    char reason[ROW_TEXT_SIZE];
    bool signalled = is(code, "killed") || is(code, "dumped");
    if (is(result, "watchdog"))
        snprintf(reason, sizeof reason, "Cycle hung, ended by watchdog");
    else if (is(result, "timeout"))
        snprintf(reason, sizeof reason, "Start or stop timed out");
    else if (is(result, "oom-kill"))
        snprintf(reason, sizeof reason, "Out of memory");
    else if (is(code, "exited") && is(status, "255"))
        snprintf(reason, sizeof reason, "Data source failed (status 255)");
    else if (signalled && is_word(status, SIGNAL_NAME_MAX, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+"))
        snprintf(reason, sizeof reason, "%s SIG%s", is(code, "dumped") ? "Crashed with" : "Killed by",
                 status);
    else if (signalled)
        snprintf(reason, sizeof reason, "Ended by a signal");
    else if (is(code, "exited") && is_word(status, 3, "0123456789"))
        snprintf(reason, sizeof reason, "Exited with status %s", status);
    else if (is_word(result, RESULT_NAME_MAX, "abcdefghijklmnopqrstuvwxyz-"))
        snprintf(reason, sizeof reason, "Failed: %s", result);
    else
        snprintf(reason, sizeof reason, "The service failed");
    set_rows(screen, "panel-statusd restarting", reason, "journalctl -u panel-statusd");
}

// ---------------------------------------------------------------------------
// Writing within the deadline

// Errors that mean the panel is not there (any more): unplugged, or its
// node left behind without a device.
static bool panel_gone(int error)
{
    return error == ENOENT || error == ENXIO || error == ENODEV || error == EIO;
}

// The daemon's writer, bound by the deadline: 0 once the bytes are all
// written, or -1 with errno set.
static int write_by(int fd, const unsigned char *bytes, size_t len, const struct timespec *deadline)
{
    return write_whole(fd, bytes, len, deadline) == (ssize_t)len ? 0 : -1;
}

static void pause_by(long ms, const struct timespec *deadline)
{
    long left = ms_until(deadline);
    if (left > 0)
        poll(NULL, 0, (int)(ms < left ? ms : left));
}

// The command frame and the four rows, paced as the daemon paces its rows,
// then the wait until the line has sent them. 0, or -1 with errno set.
static int write_screen(int fd, const StateScreen *screen, const struct timespec *deadline)
{
    PanelFrame rows[1 + STATE_ROWS];
    StringToShow(MODEL_ROW, &rows[0], 1);
    for (int i = 0; i < STATE_ROWS; i++)
        StringToShow(screen->rows[i], &rows[1 + i], 3 + 2 * i);

    if (write_by(fd, COMMAND_FRAME, COMMAND_FRAME_SIZE, deadline) != 0)
        return -1;
    for (const PanelFrame &row : rows) {
        pause_by(FRAME_PAUSE_MS, deadline);
        if (write_by(fd, row.bytes, PANEL_FRAME_SIZE, deadline) != 0)
            return -1;
    }
    // The driver may still hold the last frames: wait until it has sent
    // them. (A port that is no terminal has no queue: TIOCOUTQ fails.)
    int queued;
    while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        if (ms_until(deadline) <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pause_by(DRAIN_STEP_MS, deadline);
    }
    return 0;
}

static void usage(FILE *out)
{
    fprintf(out,
            "Usage: " PROGRAM " starting|stopped\n"
            "Writes the state screen to the panel on " PANEL_DEVICE " and ends.\n"
            "\"stopped\" tells a stop from a failure by SERVICE_RESULT, EXIT_CODE and\n"
            "EXIT_STATUS, as systemd sets them for ExecStopPost=.\n");
}

int main(int argc, char **argv)
{
    StateScreen screen;
    if (argc == 2 && (is(argv[1], "-h") || is(argv[1], "--help"))) {
        usage(stdout);
        return 0;
    }
    if (argc == 2 && is(argv[1], "starting")) {
        starting_screen(&screen);
    } else if (argc == 2 && is(argv[1], "stopped")) {
        stopped_screen(&screen, getenv("SERVICE_RESULT"), getenv("EXIT_CODE"),
                       getenv("EXIT_STATUS"));
    } else {
        usage(stderr);
        return 2;
    }

    // One deadline for everything from here on.
    struct timespec deadline;
    deadline_after_ms(&deadline, DEADLINE_MS);

    int fd = panel_port_open();
    if (fd < 0) {
        if (!panel_gone(errno))
            fprintf(stderr, PROGRAM ": cannot open " PANEL_DEVICE ": %s\n", strerror(errno));
        return 0;
    }
    int failed = 0;
    const char *step = "";
    if (panel_port_configure(fd) != 0) {
        // As the daemon does: go on with the line's current settings.
        failed = errno;
        step = "set the line of";
    }
    if (!panel_gone(failed) && write_screen(fd, &screen, &deadline) != 0) {
        failed = errno;
        step = "write the screen to";
        // Drop what the line has not sent: close would wait for it up to
        // the port's closing_wait (30 s by default). After a whole screen
        // nothing is left to drop; on a pseudo-terminal a flush would even
        // drop what the other side has not read yet.
        tcflush(fd, TCOFLUSH);
    }
    if (failed && !panel_gone(failed))
        fprintf(stderr, PROGRAM ": cannot %s " PANEL_DEVICE ": %s\n", step,
                failed == ETIMEDOUT ? "the panel did not take the screen within 1 s"
                                    : strerror(failed));
    close(fd);
    return 0;
}
