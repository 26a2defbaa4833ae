// Checks of the fuzz targets. A failed check names the file, the line and the
// expression and aborts, in libFuzzer (which then keeps the input as a crash)
// and in the replay programs of the test suite alike.
#ifndef PANEL_STATUSD_FUZZ_CHECK_H
#define PANEL_STATUSD_FUZZ_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define FUZZ_CHECK(condition)                                                             \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

// Defined by the replay program only: there every check runs on every input,
// while the fuzzer may run the slowest checks on a share of its inputs.
extern "C" bool fuzz_replaying(void) __attribute__((weak));

inline bool fuzz_every_check(void)
{
    return fuzz_replaying && fuzz_replaying();
}

// A cheap, stable digest of an input, to pick that share.
inline uint32_t fuzz_input_digest(const uint8_t *data, size_t size)
{
    uint32_t digest = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < size; i++)
        digest = (digest ^ data[i]) * 16777619u;
    return digest;
}

// The input as the daemon's readers see a file or a command's output: a text
// that ends at the first zero byte.
inline std::string text_of(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    return std::string(bytes, strnlen(bytes, size));
}

// Everything after the first zero byte: the parameters of targets that take
// more than a text. Empty when the input holds no zero byte.
inline std::string parameters_of(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    size_t text = strnlen(bytes, size);
    return text < size ? std::string(bytes + text + 1, size - text - 1) : std::string();
}

#endif
