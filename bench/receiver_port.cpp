#include "receiver_port.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

int open_reference_port(const char *device)
{
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "cannot open %s: %s\n", device, strerror(errno));
        return -1;
    }
    struct termios settings;
    memset(&settings, 0, sizeof settings);
    settings.c_cflag = CLOCAL | CREAD | CS8;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, B57600);
    cfsetospeed(&settings, B57600);
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &settings) != 0)
        fprintf(stderr, "cannot set up %s: %s\n", device, strerror(errno));
    return fd;
}

int open_reference_port_from_args(int argc, char **argv)
{
    if (argc > 2) {
        fprintf(stderr, "usage: %s [DEVICE]\n", argv[0]);
        exit(2);
    }
    return open_reference_port(argc == 2 ? argv[1] : REFERENCE_DEVICE);
}

void report_read(const unsigned char *bytes, ssize_t n)
{
    if (n <= 0)
        return;
    printf("recv success,recv size is %d,data is  \r\n", (int)n);
    for (ssize_t i = 0; i < n; i++)
        printf("%02x ", bytes[i]);
    printf("\n");
    fflush(stdout);
}
