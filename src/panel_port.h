// The panel's serial port: opened and set up the one way that the daemon,
// panel-statusd-screen and the reference receivers of the benchmarks share.
#ifndef PANEL_STATUSD_PANEL_PORT_H
#define PANEL_STATUSD_PANEL_PORT_H

#define PANEL_DEVICE "/dev/ttyWCH0"

// Opens PANEL_DEVICE for reading and writing, non-blocking, close-on-exec,
// not as the controlling terminal. The descriptor, or -1 with errno set.
int panel_port_open(void);

// Sets the raw line: 57600 baud, 8 data bits, no parity, one stop bit, no
// echo, no canonical input, no translation, reads that return at once; and
// discards pending input. 0, or -1 with errno set when the settings cannot
// be applied (the line keeps its current ones).
int panel_port_configure(int fd);

#endif
