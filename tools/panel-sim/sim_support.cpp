/*
 * Turns errno into text and measures elapsed milliseconds.
 */
#include "sim_support.h"

#include <cerrno>
#include <cstring>

std::string errno_text()
{
    return strerror(errno);
}

long ms_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: 1.9 s to 2.1 s gives 1000 - 800 = 200.
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}
