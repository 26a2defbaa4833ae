// Shared by the two reference receivers that bench/footprint measures beside
// the daemon: the port opened and set up as the daemon does it, and the dump
// of what was read.
#ifndef PANEL_BENCH_RECEIVER_PORT_H
#define PANEL_BENCH_RECEIVER_PORT_H

#include <sys/types.h>

#define REFERENCE_DEVICE "/dev/ttyWCH0"

enum { REFERENCE_READ_SIZE = 100, REFERENCE_PAUSE_US = 1000 };

// Opens device read-write, non-blocking, without making it the controlling
// terminal, and sets the raw 57600 baud line with VMIN = VTIME = 0. Returns
// the descriptor, or -1 with a report on standard error.
int open_reference_port(const char *device);

// Prints a read the way the daemon reports it (nothing for n <= 0).
void report_read(const unsigned char *bytes, ssize_t n);

#endif
