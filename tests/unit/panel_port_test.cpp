// The port's set-up: the raw line, whatever the settings before (the
// kernel's defaults, with echo and canonical input, on a newly plugged
// adapter), with the panel's bytes from before it dropped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <ostream>

#include "panel_port.h"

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

    ASSERT_EQ(panel_port_configure(port), 0) << strerror(errno);

    char buf[64];
    // VMIN = VTIME = 0: a read with nothing there returns 0 at once.
    EXPECT_EQ(read(port, buf, sizeof buf), 0) << "input from before the set-up was kept";
    ASSERT_EQ(tcgetattr(port, &settings), 0);
    EXPECT_EQ(settings.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(settings.c_iflag, 0u);
    EXPECT_EQ(settings.c_oflag, 0u);
    EXPECT_EQ(settings.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B57600));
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
