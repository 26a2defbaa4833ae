/*
 * Opens the port for a receiver loop, then dumps each non-empty read as hex.
 */
#include "receiver_port.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

int open_reference_port(void)
{
    int fd = panel_port_open();
    if (fd < 0) {
        fprintf(stderr, "cannot open %s: %s\n", PANEL_DEVICE, strerror(errno));
        return -1;
    }
    if (panel_port_configure(fd) != 0)
        fprintf(stderr, "cannot set up %s: %s\n", PANEL_DEVICE, strerror(errno));
    return fd;
}

void report_read(const unsigned char *bytes, ssize_t n)
{
    if (n <= 0)
        return;
    printf("recv success,recv size is %d,data is  \r\n", (int)n);
    for (ssize_t i = 0; i < n; i++)
        printf("%02x ", bytes[i]);
    printf("\n");
    // Output to a pipe or file is fully buffered and the callers never exit their loop, so
    // unflushed reports would lag.
    fflush(stdout);
}
