// The port's set-up: the raw line, whatever the settings before (the
// kernel's defaults, with echo and canonical input, on a newly plugged
// adapter), with the panel's bytes from before it dropped.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <ostream>

#include "panel_port.h"

// The settings the port's set-up hands to the kernel, caught on their way:
// a pseudo-terminal holds CS8 and CREAD and drops parity whatever it is
// told, where a real adapter's driver keeps what it gets (and without CREAD
// receives nothing).
static termios handed_to_kernel;
static int tcsetattr_calls;

extern "C" int tcsetattr(int fd, int when, const struct termios *settings)
{
    using Real = int (*)(int, int, const struct termios *);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    handed_to_kernel = *settings;
    tcsetattr_calls++;
    return real(fd, when, settings);
}

namespace {

struct PortCase {
    const char *name;
    bool echo_before;           // the port's settings before: the kernel's default, or raw
};

void PrintTo(const PortCase &c, std::ostream *out)
{
    *out << c.name;
}

bool readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

class PanelPortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PanelPortTest, SetsTheRawLineAndDropsStaleInput)
{
    const PortCase &c = GetParam();
    int panel = -1, port = -1;
    ASSERT_EQ(openpty(&panel, &port, nullptr, nullptr, nullptr), 0) << strerror(errno);
    termios settings;
    ASSERT_EQ(tcgetattr(port, &settings), 0);
    if (c.echo_before)
        settings.c_lflag |= ECHO;
    else
        cfmakeraw(&settings);
    ASSERT_EQ(tcsetattr(port, TCSANOW, &settings), 0);
    fcntl(port, F_SETFL, fcntl(port, F_GETFL) | O_NONBLOCK);

    // The panel talks before the set-up; the kernel handles its bytes (and
    // echoes them where it does) by the time the port can read them.
    const char sent[] = "hello\n";
    ASSERT_EQ(write(panel, sent, strlen(sent)), static_cast<ssize_t>(strlen(sent)));
    ASSERT_TRUE(readable(port, 1000) || readable(panel, 1000)) << "the panel's bytes never arrived";
    usleep(50 * 1000);

    tcsetattr_calls = 0;
    ASSERT_EQ(panel_port_configure(port), 0) << strerror(errno);
    ASSERT_EQ(tcsetattr_calls, 1);
    // The receiver on, the modem lines ignored, 8 data bits, no parity, one
    // stop bit, no hardware flow control, no hang-up on the last close.
    EXPECT_EQ(handed_to_kernel.c_cflag & (CREAD | CLOCAL | CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL),
              static_cast<tcflag_t>(CREAD | CLOCAL | CS8));

    char buf[64];
    // VMIN = VTIME = 0: a read with nothing there returns 0 at once.
    EXPECT_EQ(read(port, buf, sizeof buf), 0) << "input from before the set-up was kept";
    ASSERT_EQ(tcgetattr(port, &settings), 0);
    EXPECT_EQ(settings.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(settings.c_iflag, 0u);
    EXPECT_EQ(settings.c_oflag, 0u);
    // Read back as the kernel holds them (CS8 and CREAD always come back
    // from a pseudo-terminal: the check of what was handed over catches those).
    EXPECT_EQ(settings.c_cflag & (CREAD | CLOCAL | CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL),
              static_cast<tcflag_t>(CREAD | CLOCAL | CS8));
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B57600));
    EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B57600));
    close(port);
    close(panel);
}

const PortCase PORT_CASES[] = {
    {"default_settings_before", true},
    {"raw_before", false},
};

INSTANTIATE_TEST_SUITE_P(PortSetUp, PanelPortTest, ::testing::ValuesIn(PORT_CASES),
                         [](const ::testing::TestParamInfo<PortCase> &info) { return info.param.name; });

} // namespace
