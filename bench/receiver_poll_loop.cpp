// Reference: the same loop waiting in poll() until the port is readable
// before each read; the read and the 1 ms pause after it are unchanged.
// Usage: receiver_poll_loop. It opens the panel's "/dev/ttyWCH0" as the daemon
// does, so that it runs in the sandbox exactly as the daemon does.
#include <poll.h>
#include <unistd.h>

#include "receiver_port.h"

int main(void)
{
    int fd = open_reference_port();
    if (fd < 0)
        return 1;
    unsigned char buffer[REFERENCE_READ_SIZE];
    for (;;) {
        struct pollfd port = {fd, POLLIN, 0};
        poll(&port, 1, -1);
        report_read(buffer, read(fd, buffer, sizeof buffer));
        usleep(REFERENCE_PAUSE_US);
    }
}
