#ifndef PANEL_SIM_SUPPORT_H
#define PANEL_SIM_SUPPORT_H

/* What the simulator and its fault injections both need: the text of errno
 * for their one-sentence reports, and the time passed on CLOCK_MONOTONIC. */

#include <ctime>
#include <string>

/* strerror(errno) as a string. */
std::string errno_text();

/* Milliseconds from start (CLOCK_MONOTONIC) to now. */
long ms_since(const timespec &start);

#endif
