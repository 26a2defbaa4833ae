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

// The reference programs' command line, "PROGRAM [DEVICE]": opens DEVICE,
// or REFERENCE_DEVICE without one, as open_reference_port does. Returns the
// descriptor, or -1 with a report on standard error; a wrong command line
// ends the program with status 2.
int open_reference_port_from_args(int argc, char **argv);

// Prints a read the way the daemon reports it (nothing for n <= 0).
void report_read(const unsigned char *bytes, ssize_t n);

#endif
