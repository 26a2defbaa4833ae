// Shared by the two reference receivers that bench/footprint measures beside
// the daemon: the port opened and set up by the daemon's own functions, and
// the dump of what was read.
#ifndef PANEL_BENCH_RECEIVER_PORT_H
#define PANEL_BENCH_RECEIVER_PORT_H

#include <sys/types.h>

#include "panel_port.h"

enum { REFERENCE_READ_SIZE = 100, REFERENCE_PAUSE_US = 1000 };

// Opens PANEL_DEVICE with panel_port_open and sets the line with
// panel_port_configure, as the daemon does. Returns the descriptor, or -1
// with a report on standard error (a line that cannot be set is reported and
// kept, as the daemon keeps it).
int open_reference_port(void);

// Prints a read the way the daemon reports it (nothing for n <= 0).
void report_read(const unsigned char *bytes, ssize_t n);

#endif
