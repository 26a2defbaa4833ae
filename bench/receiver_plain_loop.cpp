// Reference: the receiver loop as first designed. A non-blocking read of up
// to 100 bytes, then a 1 ms pause, for ever, whether anything arrived or not.
// Usage: receiver_plain_loop. It opens the panel's "/dev/ttyWCH0" as the daemon
// does, so that it runs in the sandbox exactly as the daemon does.
#include <unistd.h>

#include "receiver_port.h"

int main(void)
{
    int fd = open_reference_port();
    if (fd < 0)
        return 1;
    unsigned char buffer[REFERENCE_READ_SIZE];
    for (;;) {
        report_read(buffer, read(fd, buffer, sizeof buffer));
        usleep(REFERENCE_PAUSE_US);
    }
}
