// Tests of the JSON layer's typed field converters.
#include "JSON.h"

#include <arpa/inet.h>
#include <fenv.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assertion_pattern.h"

namespace {

// A unique_ptr skips its deleter when it holds null, so json_delete is not called for the empty
// item that a null text gives.
struct JsonDeleter {
    void operator()(cJSON *json) const { json_delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// An item from its JSON text; "nan", "inf" and "-inf" stand for numbers
// that no JSON text holds, and a null text for no item at all.
Json item(const char *text)
{
    // The null case must come first, because strcmp below needs a real text. The empty pointer's
    // get() then hands a converter a null item.
    if (!text) {
        return nullptr;
    }
    // These three words are caught before the parser sees them, since JSON has no spelling for
    // them. The number item is built directly instead.
    if (strcmp(text, "nan") == 0) {
        return Json(cJSON_CreateNumber(NAN));
    }
    if (strcmp(text, "inf") == 0) {
        return Json(cJSON_CreateNumber(INFINITY));
    }
    if (strcmp(text, "-inf") == 0) {
        return Json(cJSON_CreateNumber(-INFINITY));
    }
    // The expectation is not fatal: after a parse failure the test goes on with a null item. A
    // converter that asserts on null then ends the program, and the text printed here tells which
    // row was at fault.
    Json json(json_parse(text));
    EXPECT_NE(json, nullptr) << text;
    return json;
}

// The explicit size keeps zero bytes in the string, so a comparison covers the whole memory block
// and not just the part before the first zero.
std::string bytes_of(const void *data, size_t size)
{
    return std::string(static_cast<const char *>(data), size);
}

// Reasons are written into a buffer prefilled with this byte; on success it
// must be left as it was.
const char untouched = '#';
// Large enough for the longest reason in the tables with its terminator, so only the short-buffer
// test sees a reason cut off.
enum { ERROR_ROOM = 96 };

// One row type serves both widths: bounds and result are held as 32 bits and narrowed to T by
// check_number_row. On a failing row stored is a mere filler, because the output is then compared
// with the sentinel.
struct NumberRow {
    const char *item;
    uint32_t min, max;
    int result;
    uint32_t stored;
    const char *reason;  // null on success
};

// Both readers of one width on one row.
template <typename T>
void check_number_row(const NumberRow &row, int (*plain)(T *, T, T, const cJSON *),
                      int (*with_error)(T *, T, T, const cJSON *, char *, uint32_t))
{
    // The item text goes straight into a std::string, so a row for this function must not have a
    // null item.
    SCOPED_TRACE(std::string(row.item) + " in [" +
                 std::to_string(row.min) + ", " + std::to_string(row.max) + "]");
    Json json = item(row.item);
    // For uint16_t the cast leaves 0xA5A5. No row may expect the sentinel as its stored value, or
    // a reader that stored nothing would pass as one that stored the right number.
    const T sentinel = T(0xA5A5A5A5u);
    const T expected = row.result == 0 ? T(row.stored) : sentinel;

    T out = sentinel;
    char error[ERROR_ROOM];
    memset(error, untouched, sizeof(error));
    EXPECT_EQ(with_error(&out, T(row.min), T(row.max), json.get(), error, sizeof(error)),
              row.result);
    EXPECT_EQ(out, expected);
    if (row.reason) {
        EXPECT_STREQ(error, row.reason);
    } else {
        // All the bytes are compared, so even a lone terminator written at the front on success is
        // caught.
        EXPECT_EQ(bytes_of(error, sizeof(error)), std::string(sizeof(error), untouched));
    }

    // Without this reset the value left by the first reader would satisfy the check of the second,
    // even if that one stored nothing.
    out = sentinel;
    EXPECT_EQ(plain(&out, T(row.min), T(row.max), json.get()), row.result);
    EXPECT_EQ(out, expected);
}

// With 0 as the lower bound this makes a range that shuts out no value of the type, so a refusal
// in such a row comes from the item's type, from lround or from the overflow check.
const uint32_t U32_TOP = 4294967295u;
const uint32_t U16_TOP = 65535;

TEST(U32FromJson, RoundsAndChecksRangeAndType)
{
    // Halves round away from zero: 2.5 gives 3 and -0.5 gives -1, while -0.4 gives 0 and is
    // accepted. Range and overflow are judged on the rounded number, and the reason quotes it:
    // 10.5 in [0, 10] is reported as 11, and 0.4 in [1, 100] as 0. A negative result is an
    // overflow, not a range error, even when the range starts at 0.
    const NumberRow rows[] = {
        {"2.5", 0, 10, 0, 3, nullptr},
        {"0.5", 0, 10, 0, 1, nullptr},
        {"-0.4", 0, 10, 0, 0, nullptr},
        {"-0.5", 0, 10, -1, 0, "overflow -1"},
        {"-2.5", 0, 10, -1, 0, "overflow -3"},
        {"10.4", 0, 10, 0, 10, nullptr},
        {"10.5", 0, 10, -1, 0, "out of range 11, [0, 10]"},
        {"0", 0, U32_TOP, 0, 0, nullptr},
        {"4294967295.4", 0, U32_TOP, 0, U32_TOP, nullptr},
        {"4294967295.5", 0, U32_TOP, -1, 0, "overflow 4294967296"},
        {"4294967296", 0, U32_TOP, -1, 0, "overflow 4294967296"},
        {"200", 1, 100, -1, 0, "out of range 200, [1, 100]"},
        {"0.4", 1, 100, -1, 0, "out of range 0, [1, 100]"},
        {"100", 1, 100, 0, 100, nullptr},
        {"1", 1, 100, 0, 1, nullptr},
        {"7", 7, 7, 0, 7, nullptr},
        // Beyond what lround can give: the largest double below 2^63 still
        // rounds, 2^63 does not.
        {"9223372036854774784", 0, U32_TOP, -1, 0, "overflow 9223372036854774784"},
        {"9223372036854775808", 0, U32_TOP, -1, 0,
         "lround failed: 9223372036854775808.000000, FE_INVALID"},
        {"1e19", 0, U32_TOP, -1, 0, "lround failed: 10000000000000000000.000000, FE_INVALID"},
        {"-1e19", 0, U32_TOP, -1, 0, "lround failed: -10000000000000000000.000000, FE_INVALID"},
        {"nan", 0, U32_TOP, -1, 0, "lround failed: nan, FE_INVALID"},
        {"inf", 0, U32_TOP, -1, 0, "lround failed: inf, FE_INVALID"},
        {"-inf", 0, U32_TOP, -1, 0, "lround failed: -inf, FE_INVALID"},
        {"\"42\"", 0, U32_TOP, -1, 0, "expected JSON number"},
        {"true", 0, U32_TOP, -1, 0, "expected JSON number"},
        {"null", 0, U32_TOP, -1, 0, "expected JSON number"},
        {"[1]", 0, U32_TOP, -1, 0, "expected JSON number"},
    };
    for (const NumberRow &row : rows) {
        check_number_row<uint32_t>(row, u32_from_json, u32_from_json_with_error);
    }
}

TEST(U16FromJson, RoundsAndChecksRangeAndType)
{
    // The overflow check has to come before the value is narrowed to 16 bits. 4294967295 cut to 16
    // bits would be 65535, and 70000 would be 4464; both lie within [0, 65535] and would pass the
    // range check as valid numbers.
    const NumberRow rows[] = {
        {"2.5", 0, 10, 0, 3, nullptr},
        {"-0.4", 0, 10, 0, 0, nullptr},
        {"-0.5", 0, 10, -1, 0, "overflow -1"},
        {"65535.4", 0, U16_TOP, 0, U16_TOP, nullptr},
        {"65535.5", 0, U16_TOP, -1, 0, "overflow 65536"},
        {"-1", 0, U16_TOP, -1, 0, "overflow -1"},
        {"70000", 0, U16_TOP, -1, 0, "overflow 70000"},
        {"4294967295", 0, U16_TOP, -1, 0, "overflow 4294967295"},
        {"200", 1, 100, -1, 0, "out of range 200, [1, 100]"},
        {"99.5", 1, 100, 0, 100, nullptr},
        {"1e19", 0, U16_TOP, -1, 0, "lround failed: 10000000000000000000.000000, FE_INVALID"},
        {"nan", 0, U16_TOP, -1, 0, "lround failed: nan, FE_INVALID"},
        {"\"80\"", 0, U16_TOP, -1, 0, "expected JSON number"},
        {"false", 0, U16_TOP, -1, 0, "expected JSON number"},
    };
    for (const NumberRow &row : rows) {
        check_number_row<uint16_t>(row, u16_from_json, u16_from_json_with_error);
    }
}

// 258 is 0x0102, so its bytes must lie in memory as 01 02, and 8080 is 0x1F90, so 1F 90. These two
// rows show a missing byte swap; 0 and 65535 look the same in either order.
TEST(PortFromJson, StoresNetworkOrderOverTheFullRange)
{
    struct Row {
        const char *item;
        int result;
        // A row with a zero byte needs the std::string constructor with a length, since one made
        // from the plain literal would end at the first zero.
        std::string stored;  // the two bytes as they lie in memory
        const char *reason;
    };
    // The two bytes differ, so a failing reader that merely swapped the old value would be noticed
    // too.
    const std::string sentinel("\xA5\x5A", 2);
    const Row rows[] = {
        {"258", 0, std::string("\x01\x02", 2), nullptr},
        {"0", 0, std::string("\x00\x00", 2), nullptr},
        {"65535", 0, "\xFF\xFF", nullptr},
        {"8080.4", 0, std::string("\x1F\x90", 2), nullptr},
        {"65536", -1, sentinel, "overflow 65536"},
        {"65535.5", -1, sentinel, "overflow 65536"},
        {"-0.5", -1, sentinel, "overflow -1"},
        {"1e19", -1, sentinel, "lround failed: 10000000000000000000.000000, FE_INVALID"},
        {"-inf", -1, sentinel, "lround failed: -inf, FE_INVALID"},
        {"\"80\"", -1, sentinel, "expected JSON number"},
        {"null", -1, sentinel, "expected JSON number"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.item);
        Json json = item(row.item);
        uint16_t port;
        // The port is filled and compared as bytes, never as a number, so the expected values hold
        // on a host of either byte order.
        memcpy(&port, sentinel.data(), 2);
        char error[ERROR_ROOM];
        memset(error, untouched, sizeof(error));
        EXPECT_EQ(port_from_json_with_error(&port, json.get(), error, sizeof(error)), row.result);
        EXPECT_EQ(bytes_of(&port, 2), row.stored);
        if (row.reason) {
            EXPECT_STREQ(error, row.reason);
        } else {
            EXPECT_EQ(bytes_of(error, sizeof(error)), std::string(sizeof(error), untouched));
        }
        // The sentinel is put back so that the reader without a reason is judged on its own store.
        memcpy(&port, sentinel.data(), 2);
        EXPECT_EQ(port_from_json(&port, json.get()), row.result);
        EXPECT_EQ(bytes_of(&port, 2), row.stored);
    }
}

// The failure reasons name FE_INVALID, a floating-point exception flag. Such flags stay set until
// someone clears them, so a reader that did not clear them first would take an old flag for a
// failure of its own and refuse a plain 42.
TEST(NumberReadersWithError, ClearFlagsRaisedBeforeTheCall)
{
    Json json = item("42");
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint16_t port = 0;
    char error[ERROR_ROOM];
    feraiseexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(u32_from_json_with_error(&u32, 0, 100, json.get(), error, sizeof(error)), 0);
    // Raised anew before each call, because the reader before may have cleared the flags, and the
    // next one would then start from a clean state and prove nothing.
    feraiseexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(u16_from_json_with_error(&u16, 0, 100, json.get(), error, sizeof(error)), 0);
    feraiseexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(port_from_json_with_error(&port, json.get(), error, sizeof(error)), 0);
    EXPECT_EQ(u32, 42u);
    EXPECT_EQ(u16, 42u);
    // The port is stored in network order: on a little-endian host the raw value for 42 is 0x2A00,
    // or 10752, so it is converted back before the comparison.
    EXPECT_EQ(ntohs(port), 42u);
    // The flags belong to the thread and would otherwise still be raised in the tests that run
    // after this one.
    feclearexcept(FE_ALL_EXCEPT);
}

// The numeric readers with a reason assert nothing: a null item is no
// number, and bounds with min above max hold no number, so every number is
// out of range (a value that is no number or overflows is told so first).
TEST(NumberReadersWithError, AssertNothing)
{
    struct Row {
        const char *item;  // null: no item at all
        uint32_t min, max;
        const char *reason;
    };
    // With min 10 and max 1 each number breaks at least one bound: 0, 1 and 5 lie below 10, while
    // 10 and 200 lie above 1. The last three rows fix the order of the checks, as type, lround and
    // overflow are reported ahead of the range.
    const Row rows[] = {
        {nullptr, 0, 10, "expected JSON number"},
        {nullptr, 10, 1, "expected JSON number"},
        {"0", 10, 1, "out of range 0, [10, 1]"},
        {"1", 10, 1, "out of range 1, [10, 1]"},
        {"5", 10, 1, "out of range 5, [10, 1]"},
        {"10", 10, 1, "out of range 10, [10, 1]"},
        {"200", 10, 1, "out of range 200, [10, 1]"},
        {"65535", 65535, 0, "out of range 65535, [65535, 0]"},
        {"\"5\"", 10, 1, "expected JSON number"},
        {"-1", 10, 1, "overflow -1"},
        {"1e19", 10, 1, "lround failed: 10000000000000000000.000000, FE_INVALID"},
    };
    for (const Row &row : rows) {
        // Unlike the other tables this one has a row without an item, which must not reach the
        // std::string constructor as a null pointer.
        SCOPED_TRACE(std::string(row.item ? row.item : "no item") + " in [" +
                     std::to_string(row.min) + ", " + std::to_string(row.max) + "]");
        Json json = item(row.item);
        char error[ERROR_ROOM];
        memset(error, untouched, sizeof(error));
        uint32_t u32 = 0xA5A5A5A5u;
        EXPECT_EQ(u32_from_json_with_error(&u32, row.min, row.max, json.get(), error,
                                           sizeof(error)),
                  -1);
        EXPECT_STREQ(error, row.reason);
        EXPECT_EQ(u32, 0xA5A5A5A5u);

        memset(error, untouched, sizeof(error));
        uint16_t u16 = 0xA5A5;
        // The casts lose nothing as long as the bounds in the table stay at or below 65535. A
        // larger one would be cut, and the reason, which quotes the bounds, would no longer match.
        EXPECT_EQ(u16_from_json_with_error(&u16, uint16_t(row.min), uint16_t(row.max),
                                           json.get(), error, sizeof(error)),
                  -1);
        EXPECT_STREQ(error, row.reason);
        EXPECT_EQ(u16, 0xA5A5);

        // No room for the reason, without a buffer: -1 all the same.
        EXPECT_EQ(u32_from_json_with_error(&u32, row.min, row.max, json.get(), nullptr, 32), -1);
        // The length claims 32 bytes although the pointer is null, so a reader that looked at the
        // length alone would write through the null pointer.
        EXPECT_EQ(u16_from_json_with_error(&u16, uint16_t(row.min), uint16_t(row.max),
                                           json.get(), nullptr, 32),
                  -1);
    }
    // The port reader takes no bounds, so it has no place in the table. A null item and a text are
    // enough to take it through its type error, the second time without a buffer.
    char error[ERROR_ROOM];
    uint16_t port = 0xA5A5;
    EXPECT_EQ(port_from_json_with_error(&port, nullptr, error, sizeof(error)), -1);
    EXPECT_STREQ(error, "expected JSON number");
    EXPECT_EQ(port, 0xA5A5);
    Json text = item("\"80\"");
    EXPECT_EQ(port_from_json_with_error(&port, text.get(), nullptr, 32), -1);
    EXPECT_EQ(port, 0xA5A5);
}

TEST(ReadersWithError, ShortBuffersReceiveTheBeginningOfTheReason)
{
    // The readers differ in their output type and arguments. Each is wrapped in a function of
    // buffer and length alone, with an input that is bound to fail, so that one loop can drive
    // them all.
    struct Reader {
        const char *reason;
        // The lambdas refer to the items above by reference, so those items must be declared first
        // and live as long as the table.
        std::function<int(char *, uint32_t)> read;
        // Set for the address reader, whose precondition demands a buffer and a length above 0.
        // Calling it with neither would abort the whole test program instead of failing one check.
        bool needs_room;  // asserts a buffer of one byte or more
    };
    Json overflow = item("4294967295.5");
    Json out_of_range = item("200");
    Json text = item("\"80\"");
    Json bad_address = item("\"1.2.3\"");
    // The output variables inside the lambdas stay uninitialized. That does no harm while each
    // call fails and nobody reads them.
    const Reader readers[] = {
        {"overflow 4294967296",
         [&](char *error, uint32_t len) {
             uint32_t u32;
             return u32_from_json_with_error(&u32, 0, U32_TOP, overflow.get(), error, len);
         },
         false},
        {"out of range 200, [1, 100]",
         [&](char *error, uint32_t len) {
             uint16_t u16;
             return u16_from_json_with_error(&u16, 1, 100, out_of_range.get(), error, len);
         },
         false},
        {"expected JSON number",
         [&](char *error, uint32_t len) {
             uint16_t port;
             return port_from_json_with_error(&port, text.get(), error, len);
         },
         false},
        {"inet_pton failed: \"1.2.3\"",
         [&](char *error, uint32_t len) {
             struct in_addr ip;
             return ip_from_json_with_error(&ip, bad_address.get(), error, len);
         },
         true},
    };
    for (const Reader &reader : readers) {
        const std::string reason = reader.reason;
        // The lengths stand around each edge. For "overflow 4294967296", 19 characters long, 0
        // writes nothing, 1 leaves only the terminator, 8 gives "overflo", 19 loses the last
        // digit, 20 fits exactly and 21 leaves a byte to spare.
        for (size_t len : {size_t(0), size_t(1), size_t(8), reason.size(), reason.size() + 1,
                           reason.size() + 2}) {
            if (len == 0 && reader.needs_room) {
                continue;  // the death test below
            }
            SCOPED_TRACE(reason + " in " + std::to_string(len) + " bytes");
            // Exactly len bytes on the heap: the sanitizer build catches a
            // write past them.
            std::unique_ptr<char[]> error(new char[len + (len == 0)]);
            // At length 0 one byte is allocated all the same, so that there is a prefilled byte in
            // which a forbidden write would show.
            memset(error.get(), untouched, len + (len == 0));
            EXPECT_EQ(reader.read(error.get(), (uint32_t)len), -1);
            if (len == 0) {
                EXPECT_EQ(error[0], untouched);
            } else {
                // One byte of the length goes to the terminator. substr stops at the end of the
                // reason, so the two longest lengths both expect the full text. Reading the buffer
                // as a C string relies on the terminator being there even when the text is cut.
                EXPECT_EQ(std::string(error.get()), reason.substr(0, len - 1));
            }
        }
    }
    // With no room at all the numeric readers need no buffer.
    for (const Reader &reader : readers) {
        if (reader.needs_room) {
            continue;
        }
        SCOPED_TRACE(std::string(reader.reason) + " without a buffer");
        EXPECT_EQ(reader.read(nullptr, 0), -1);
    }
}

// A JSON number is held as a double, which represents each integer up to 2^53 exactly, so the
// comparisons can ask for equality without a tolerance.
TEST(NumberWriters, HoldTheValueExactly)
{
    // The values sit at both ends of the 32-bit range and on both sides of the 16-bit limit, where
    // a writer that narrowed its argument would turn 65536 into 0.
    for (uint32_t value : {0u, 1u, 65535u, 65536u, U32_TOP}) {
        Json json(u32_to_json(value));
        // Fatal, unlike the checks after it: the number is only fetched from an item known to be
        // one.
        ASSERT_TRUE(json_is_number(json.get()));
        EXPECT_EQ(json_number_get(json.get()), double(value));
        uint32_t back = 0;
        EXPECT_EQ(u32_from_json(&back, 0, U32_TOP, json.get()), 0);
        EXPECT_EQ(back, value);
    }
    for (uint16_t value : {0, 1, 258, 65535}) {
        Json json(u16_to_json(value));
        ASSERT_TRUE(json_is_number(json.get()));
        EXPECT_EQ(json_number_get(json.get()), double(value));
    }
    uint16_t port;
    // The bytes 01 02 are port 258 in network order, so the writer must convert to host order
    // first. One that did not would write 513 on a little-endian host.
    memcpy(&port, "\x01\x02", 2);
    Json json(port_to_json(port));
    EXPECT_EQ(json_number_get(json.get()), 258.0);
    uint16_t back = 0;
    EXPECT_EQ(port_from_json(&back, json.get()), 0);
    // Both sides are in network order, so they are compared as they are.
    EXPECT_EQ(back, port);
}

TEST(IpFromJson, AcceptsDottedDecimalOnly)
{
    struct Row {
        const char *item;
        int result;
        std::string stored;
        const char *reason;
    };
    // None of these bytes is zero, so the plain literal gives all four.
    const std::string sentinel = "\xDE\xAD\xBE\xEF";
    const Row rows[] = {
        {"\"192.168.1.1\"", 0, "\xC0\xA8\x01\x01", nullptr},
        {"\"0.0.0.0\"", 0, std::string(4, '\0'), nullptr},
        {"\"255.255.255.255\"", 0, "\xFF\xFF\xFF\xFF", nullptr},
        {"\"10.0.0.1\"", 0, std::string("\x0A\x00\x00\x01", 4), nullptr},
        {"\"1.2.3\"", -1, sentinel, "inet_pton failed: \"1.2.3\""},
        {"\"1.2.3.256\"", -1, sentinel, "inet_pton failed: \"1.2.3.256\""},
        {"\"01.2.3.4\"", -1, sentinel, "inet_pton failed: \"01.2.3.4\""},
        {"\" 1.2.3.4\"", -1, sentinel, "inet_pton failed: \" 1.2.3.4\""},
        {"\"1.2.3.4 \"", -1, sentinel, "inet_pton failed: \"1.2.3.4 \""},
        {"\"1.2.3.4.5\"", -1, sentinel, "inet_pton failed: \"1.2.3.4.5\""},
        {"\"1..3.4\"", -1, sentinel, "inet_pton failed: \"1..3.4\""},
        {"\"::1\"", -1, sentinel, "inet_pton failed: \"::1\""},
        {"\"\"", -1, sentinel, "inet_pton failed: \"\""},
        {"3232235777", -1, sentinel, "expected JSON string"},
        {"null", -1, sentinel, "expected JSON string"},
        {"[\"1.2.3.4\"]", -1, sentinel, "expected JSON string"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.item);
        Json json = item(row.item);
        // struct in_addr holds the address in network order, so the expected bytes read from left
        // to right like the dotted text.
        struct in_addr ip;
        memcpy(&ip, sentinel.data(), 4);
        char error[ERROR_ROOM];
        memset(error, untouched, sizeof(error));
        EXPECT_EQ(ip_from_json_with_error(&ip, json.get(), error, sizeof(error)), row.result);
        EXPECT_EQ(bytes_of(&ip, 4), row.stored);
        if (row.reason) {
            EXPECT_STREQ(error, row.reason);
        } else {
            EXPECT_EQ(bytes_of(error, sizeof(error)), std::string(sizeof(error), untouched));
        }
        memcpy(&ip, sentinel.data(), 4);
        EXPECT_EQ(ip_from_json(&ip, json.get()), row.result);
        EXPECT_EQ(bytes_of(&ip, 4), row.stored);
    }
}

// Each address is also read back, which shows that the text written here is in the form that the
// strict reader accepts.
TEST(IpToJson, WritesDottedDecimalWithoutLeadingZeros)
{
    struct Row {
        std::string bytes;
        const char *text;
    };
    const Row rows[] = {
        {std::string("\x0A\x00\x00\x01", 4), "10.0.0.1"},
        {"\xC0\xA8\x01\x01", "192.168.1.1"},
        {std::string(4, '\0'), "0.0.0.0"},
        {"\xFF\xFF\xFF\xFF", "255.255.255.255"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        struct in_addr ip;
        memcpy(&ip, row.bytes.data(), 4);
        Json json(ip_to_json(ip));
        ASSERT_TRUE(json_is_string(json.get()));
        EXPECT_STREQ(json_string_get(json.get()), row.text);
        struct in_addr back;
        EXPECT_EQ(ip_from_json(&back, json.get()), 0);
        EXPECT_EQ(bytes_of(&back, 4), row.bytes);
    }
}

// A shorter text is padded with zeros up to len; one of len bytes or more is cut and gets no
// terminator, so "abcdefgh" fills 8 bytes to the last. A caller must therefore not treat the
// buffer as a C string without a bound. Cutting counts as success, and so does len 0, which writes
// nothing.
TEST(StrFromJson, CopiesByTheRuleOfStrncpy)
{
    struct Row {
        const char *item;
        uint32_t len;
        int result;
        std::string buffer;  // all ten bytes afterwards, the last two beyond any len
    };
    const std::string unchanged(10, untouched);
    const Row rows[] = {
        {"\"abc\"", 8, 0, std::string("abc\0\0\0\0\0##", 10)},
        {"\"abcdefg\"", 8, 0, std::string("abcdefg\0##", 10)},
        {"\"abcdefgh\"", 8, 0, "abcdefgh##"},
        {"\"abcdefghij\"", 8, 0, "abcdefgh##"},
        {"\"\"", 8, 0, std::string(8, '\0') + "##"},
        {"\"caf\\u00e9\"", 8, 0, std::string("caf\xC3\xA9\0\0\0##", 10)},
        {"\"abc\"", 1, 0, "a#########"},
        {"\"abc\"", 0, 0, unchanged},
        {"42", 8, -1, unchanged},
        {"true", 8, -1, unchanged},
        {"null", 8, -1, unchanged},
        {"[\"abc\"]", 8, -1, unchanged},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.item) + " into " + std::to_string(row.len) + " bytes");
        Json json = item(row.item);
        char str[10];
        memset(str, untouched, sizeof(str));
        EXPECT_EQ(str_from_json(str, row.len, json.get()), row.result);
        EXPECT_EQ(bytes_of(str, sizeof(str)), row.buffer);
        memset(str, untouched, sizeof(str));
        // The variant with the signature of an array element reader must follow the same rule,
        // with the element's size in place of len.
        EXPECT_EQ(str_from_json_func(str, row.len, json.get()), row.result);
        EXPECT_EQ(bytes_of(str, sizeof(str)), row.buffer);
    }
}

TEST(StrToJson, WritesTheTextAndNeverReadsPastTheElement)
{
    // The quotes are part of the text. The item holds them unescaped, as escaping belongs to
    // printing.
    Json json(str_to_json("eth0 \"x\""));
    ASSERT_TRUE(json_is_string(json.get()));
    EXPECT_STREQ(json_string_get(json.get()), "eth0 \"x\"");

    struct Row {
        // The writer stops at the first zero byte or at the end of the element, whichever comes
        // first: "ab\0cd" gives "ab", and sixteen characters without a zero give all sixteen.
        std::string element;  // exactly the element's bytes
        const char *text;
    };
    const Row rows[] = {
        {std::string("eth0\0\0\0\0", 8), "eth0"},
        {std::string("ab\0cd", 5), "ab"},
        {"0123456789abcdef", "0123456789abcdef"},  // no terminator: all of it
        {"x", "x"},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // Exactly the element on the heap, so that the sanitizer build
        // catches a read past it.
        const size_t size = row.element.size();
        std::unique_ptr<char[]> element(new char[size + (size == 0)]);
        memcpy(element.get(), row.element.data(), size);
        // An element of size 0 still owns one allocated byte, which the sanitizer would let a
        // writer read. The 'z' makes such a read show up in the text, which has to be empty.
        if (size == 0) {
            element[0] = 'z';
        }
        Json written(str_to_json_func(element.get(), size));
        ASSERT_TRUE(json_is_string(written.get()));
        EXPECT_STREQ(json_string_get(written.get()), row.text);
    }
}

TEST(BoolFromJson, OnlyTrueAndFalseAreBooleans)
{
    struct Row {
        const char *item;
        int result;
        unsigned char stored;
    };
    // Neither 0 nor 1, so a store of either truth value can be told from no store at all.
    const unsigned char sentinel = 0x7F;
    const Row rows[] = {
        {"true", 0, 1},         {"false", 0, 0},          {"1", -1, sentinel},
        {"0", -1, sentinel},    {"\"true\"", -1, sentinel}, {"null", -1, sentinel},
        {"{}", -1, sentinel},   {"[true]", -1, sentinel},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.item);
        Json json = item(row.item);
        // Held as a byte so that the sentinel is never read as a bool.
        unsigned char value = sentinel;
        EXPECT_EQ(bool_from_json(reinterpret_cast<bool *>(&value), json.get()), row.result);
        EXPECT_EQ(value, row.stored);
        value = sentinel;
        // The size must be sizeof(bool), because the element reader asserts it.
        EXPECT_EQ(bool_from_json_func(&value, sizeof(bool), json.get()), row.result);
        EXPECT_EQ(value, row.stored);
    }
}

TEST(BoolToJson, AnyNonzeroByteIsTrue)
{
    // The temporary Json lives until the end of the full expression, so the item still exists
    // while cJSON looks at it.
    EXPECT_TRUE(cJSON_IsTrue(Json(bool_to_json(true)).get()));
    EXPECT_TRUE(cJSON_IsFalse(Json(bool_to_json(false)).get()));
    struct Row {
        unsigned char byte;
        bool value;
    };
    // 2 and 0xFF are not valid contents of a bool. They are passed as bytes through the untyped
    // pointer, and the writer has to test for nonzero rather than for 1.
    const Row rows[] = {{0, false}, {1, true}, {2, true}, {0xFF, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(int(row.byte));
        Json json(bool_to_json_func(&row.byte, sizeof(bool)));
        ASSERT_TRUE(json_is_bool(json.get()));
        EXPECT_EQ(json_bool_get(json.get()), row.value);
    }
}

// An element reader gets no context argument, so the count is kept outside it. Each row sets it
// back to 0 before its call.
int reader_calls;

int counting_bool_reader(void *element, size_t size, const cJSON *json)
{
    // Counted before the conversion, so the call that fails is included: "[true,5,false]" makes
    // two calls, and the third element is never tried.
    reader_calls++;
    return bool_from_json_func(element, size, json);
}

// On success the result is the number of elements converted, the smaller of n and the JSON array's
// length: five items into 3 give 3, two items into 3 give 2. Anything but an array gives -1
// without a single reader call, whereas an empty array or n of 0 is a success with 0.
TEST(ArrayFromJson, ConvertsAsManyElementsAsBothArraysHold)
{
    struct Row {
        const char *item;
        uint32_t n;
        int result;
        int calls;
        std::string elements;  // five one-byte elements afterwards
    };
    // Five bytes for an n of at most 3, so a conversion that ran past n would change the bytes
    // behind it.
    const std::string untouched_elements(5, '\x7F');
    const Row rows[] = {
        {"{\"a\":true}", 3, -1, 0, untouched_elements},
        {"true", 3, -1, 0, untouched_elements},
        {"[]", 3, 0, 0, untouched_elements},
        {"[true]", 0, 0, 0, untouched_elements},
        {"[true,false,true,false,true]", 3, 3, 3, std::string("\1\0\1\x7F\x7F", 5)},
        {"[false,true]", 3, 2, 2, std::string("\0\1\x7F\x7F\x7F", 5)},
        {"[true,false,true]", 3, 3, 3, std::string("\1\0\1\x7F\x7F", 5)},
        // The element reader fails at index 1: element 0 stays converted.
        {"[true,5,false]", 3, -1, 2, "\1\x7F\x7F\x7F\x7F"},
        {"[\"x\",true]", 3, -1, 1, untouched_elements},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.item) + " into " + std::to_string(row.n));
        Json json = item(row.item);
        unsigned char elements[5];
        memset(elements, 0x7F, sizeof(elements));
        reader_calls = 0;
        EXPECT_EQ(array_from_json(elements, row.n, sizeof(bool), json.get(), counting_bool_reader),
                  row.result);
        EXPECT_EQ(reader_calls, row.calls);
        EXPECT_EQ(bytes_of(elements, sizeof(elements)), row.elements);
    }
}

TEST(ArrayFromJson, AnyResultNotNegativeIsSuccess)
{
    Json json = item("[1,2,3]");
    char elements[3];
    // A reader's 7 must count as success and must not leak into the result, which stays the
    // element count of 3. Nothing is written, so the elements can remain uninitialized.
    auto positive = [](void *, size_t, const cJSON *) { return 7; };
    EXPECT_EQ(array_from_json(elements, 3, 1, json.get(), positive), 3);
}

TEST(ArrayJson, BooleansRoundTrip)
{
    Json json = item("[true,false,true]");
    unsigned char elements[3] = {0x7F, 0x7F, 0x7F};
    // Fatal on failure, since the writer below would otherwise be given elements that were never
    // converted and still hold 0x7F.
    ASSERT_EQ(array_from_json(elements, 3, sizeof(bool), json.get(), bool_from_json_func), 3);
    EXPECT_EQ(bytes_of(elements, 3), std::string("\1\0\1", 3));
    Json back(array_to_json(elements, 3, sizeof(bool), bool_to_json_func));
    EXPECT_TRUE(json_is_equal(back.get(), json.get()));
}

TEST(ArrayJson, FixedSizeTextsRoundTrip)
{
    struct Row {
        const char *item;
        // Differs from item only where a text is longer than its 16 byte element:
        // "0123456789abcdefXYZ" comes back without XYZ.
        const char *written;
    };
    const Row rows[] = {
        {"[\"eth0\",\"eth1\"]", "[\"eth0\",\"eth1\"]"},
        // A text that fills its element has no terminator there.
        {"[\"0123456789abcdef\",\"x\"]", "[\"0123456789abcdef\",\"x\"]"},
        {"[\"0123456789abcdefXYZ\",\"\"]", "[\"0123456789abcdef\",\"\"]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.item);
        Json json = item(row.item);
        char names[2][16];
        // The prefill makes missing padding visible: if the reader left the bytes after "x" alone,
        // the writer would go on into the '#' characters.
        memset(names, untouched, sizeof(names));
        ASSERT_EQ(array_from_json(names, 2, sizeof(names[0]), json.get(), str_from_json_func), 2);
        Json back(array_to_json(names, 2, sizeof(names[0]), str_to_json_func));
        EXPECT_TRUE(json_is_equal(back.get(), item(row.written).get()));
    }
    char names[2][16];
    Json json = item("[\"eth0\",\"eth1\"]");
    ASSERT_EQ(array_from_json(names, 2, sizeof(names[0]), json.get(), str_from_json_func), 2);
    // Element 1 starts at byte 16, the element size, and not right behind the first text. The
    // array was not initialized, so all 32 bytes must come from the reader: four characters and
    // twelve zeros, twice.
    EXPECT_EQ(bytes_of(names, sizeof(names)),
              std::string("eth0\0\0\0\0\0\0\0\0\0\0\0\0eth1\0\0\0\0\0\0\0\0\0\0\0\0", 32));
}

// cJSON's allocations, counted through its hooks, so that what a failing
// writer leaves behind shows in every build.
long live_allocations;

void *counting_malloc(size_t size)
{
    live_allocations++;
    return malloc(size);
}

void counting_free(void *pointer)
{
    // Freeing null is allowed and gives nothing back, so counting it would push the balance below
    // zero and could hide a leak.
    if (pointer) {
        live_allocations--;
    }
    free(pointer);
}

int writer_calls;

cJSON *u32_writer_failing_at_2(const void *element, size_t)
{
    // The failing call is counted as well, which is how the test sees where the conversion
    // stopped.
    writer_calls++;
    uint32_t value;
    // The element arrives as an untyped pointer; copying its bytes makes no assumption about
    // alignment.
    memcpy(&value, element, sizeof(value));
    return value == 2 ? nullptr : u32_to_json(value);
}

TEST(ArrayToJson, WriterFailingPartWayFreesWhatWasBuilt)
{
    // The writer refuses the value 2, the third element: two items are built by then, and the
    // fourth element must not be tried, hence three calls.
    const uint32_t values[] = {0, 1, 2, 3};
    cJSON_Hooks hooks = {counting_malloc, counting_free};
    // Installed before the array is built, so that each block allocated for it is also counted
    // when it is freed. The counter starts from 0 right after.
    cJSON_InitHooks(&hooks);
    live_allocations = 0;
    writer_calls = 0;
    cJSON *json = array_to_json(values, 4, sizeof(values[0]), u32_writer_failing_at_2);
    // The balance is taken while the counting hooks are still in place and before anything else
    // uses cJSON.
    const long left = live_allocations;
    // Null restores cJSON's default allocator. This comes before the checks and the next array, so
    // neither they nor later tests run on the counting hooks.
    cJSON_InitHooks(nullptr);
    EXPECT_EQ(json, nullptr);
    EXPECT_EQ(writer_calls, 3);
    EXPECT_EQ(left, 0);

    // The same writer succeeds on 0 and 1 alone, which shows that the null above came from the
    // failing element and not from the writer as such.
    Json fine(array_to_json(values, 2, sizeof(values[0]), u32_writer_failing_at_2));
    EXPECT_TRUE(json_is_equal(fine.get(), item("[0,1]").get()));
}

TEST(ArrayToJson, NoElementsGiveAnEmptyArray)
{
    // A count of 0 does not lift the precondition: array_to_json asserts a pointer that is not
    // null, so an element is supplied even though none is written.
    const bool element = true;
    Json json(array_to_json(&element, 0, sizeof(bool), bool_to_json_func));
    ASSERT_TRUE(json_is_array(json.get()));
    EXPECT_EQ(json_array_length(json.get()), 0u);
}

// EXPECT_DEATH runs each call in a child process and matches what it prints on standard error, so
// the abort does not end the test program. The test depends on assert being active: built with
// NDEBUG the preconditions would not be checked.
TEST(ConverterDeath, MisuseEndsTheProgramWithTheAssertion)
{
    Json number = item("1");
    Json string = item("\"1.2.3.4\"");
    Json array = item("[true]");
    char str[8];
    char error[32];
    uint32_t u32;
    uint16_t u16;
    struct in_addr ip;
    bool value;
    // These are the asserted expressions character for character, as assert prints its source
    // text. Rewording a condition in src/JSON.cpp, even to an equivalent one, means changing the
    // text here too.
    const char *u32_pre = "json && u32 && (min <= max)";
    const char *u16_pre = "json && u16 && (min <= max)";
    const char *ip_error_pre = "ip && json && error_str && (error_str_len > 0)";
    const char *bool_size = "size == sizeof(bool)";
    struct Row {
        const char *function;
        const char *expression;
        // Held as a function so that the misuse happens only inside EXPECT_DEATH, not while the
        // table is built.
        std::function<void()> call;
    };
    // Each row breaks one part of the precondition and keeps the other arguments valid, so a
    // condition dropped from an assertion makes its own row fail. The bounds 10 and 1, for
    // instance, come with a proper item and output.
    const Row rows[] = {
        {"str_from_json", "json && str", [&] { str_from_json(str, sizeof(str), nullptr); }},
        {"str_from_json", "json && str", [&] { str_from_json(nullptr, 8, string.get()); }},
        {"str_to_json", "str", [] { str_to_json(nullptr); }},
        {"u32_from_json", u32_pre, [&] { u32_from_json(&u32, 0, 10, nullptr); }},
        {"u32_from_json", u32_pre, [&] { u32_from_json(nullptr, 0, 10, number.get()); }},
        {"u32_from_json", u32_pre, [&] { u32_from_json(&u32, 10, 1, number.get()); }},
        {"u16_from_json", u16_pre, [&] { u16_from_json(&u16, 0, 10, nullptr); }},
        {"u16_from_json", u16_pre, [&] { u16_from_json(nullptr, 0, 10, number.get()); }},
        {"u16_from_json", u16_pre, [&] { u16_from_json(&u16, 10, 1, number.get()); }},
        {"ip_from_json", "ip && json", [&] { ip_from_json(nullptr, string.get()); }},
        {"ip_from_json", "ip && json", [&] { ip_from_json(&ip, nullptr); }},
        {"ip_from_json_with_error", ip_error_pre,
         [&] { ip_from_json_with_error(&ip, string.get(), nullptr, 32); }},
        {"ip_from_json_with_error", ip_error_pre,
         [&] { ip_from_json_with_error(&ip, nullptr, error, sizeof(error)); }},
        {"ip_from_json_with_error", ip_error_pre,
         [&] { ip_from_json_with_error(nullptr, string.get(), error, sizeof(error)); }},
        {"ip_from_json_with_error", ip_error_pre,
         [&] { ip_from_json_with_error(&ip, string.get(), error, 0); }},
        {"port_from_json", "json && port", [&] { port_from_json(&u16, nullptr); }},
        {"port_from_json", "json && port", [&] { port_from_json(nullptr, number.get()); }},
        {"bool_from_json", "json", [&] { bool_from_json(&value, nullptr); }},
        {"bool_from_json_func", bool_size, [&] { bool_from_json_func(&u32, 4, array.get()); }},
        {"bool_to_json_func", bool_size, [&] { bool_to_json_func(&u32, 4); }},
        {"array_from_json", "json && array && func",
         [&] { array_from_json(&value, 1, 1, nullptr, bool_from_json_func); }},
        {"array_from_json", "json && array && func",
         [&] { array_from_json(nullptr, 1, 1, array.get(), bool_from_json_func); }},
        {"array_from_json", "json && array && func",
         [&] { array_from_json(&value, 1, 1, array.get(), nullptr); }},
        {"array_to_json", "array && func", [] { array_to_json(nullptr, 1, 1, bool_to_json_func); }},
        {"array_to_json", "array && func", [&] { array_to_json(&value, 1, 1, nullptr); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.function) + ": " + row.expression);
        // The pattern ties the function's name to its expression, so an assertion that fires in
        // some other function, or with another condition, does not count as the expected death.
        EXPECT_DEATH(row.call(), json_assertion_pattern(row.function, row.expression));
    }
}

}  // namespace
