// The panel's serial port: its open and its line settings.
#include "panel_port.h"

#include <fcntl.h>
#include <string.h>
#include <termios.h>

int panel_port_open(void)
{
    // Close-on-exec: the tools that the cycle starts have no business with
    // the panel's line.
    return open(PANEL_DEVICE, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

int panel_port_configure(int fd)
{
    struct termios settings;
    memset(&settings, 0, sizeof settings);
    settings.c_cflag = CLOCAL | CREAD | CS8;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, B57600);
    cfsetospeed(&settings, B57600);
    // Stale input would only cost a dump line: a failed flush is not fatal.
    tcflush(fd, TCIFLUSH);
    return tcsetattr(fd, TCSANOW, &settings);
}
