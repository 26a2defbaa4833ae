// Fuzz target: the typed converters' readers on every item of a parsed tree.
//
// Input: a JSON text, then, after a zero byte, optional parameter bytes
// (bounds, buffer lengths, element counts and sizes; see Parameters). With
// the preconditions of the readers that have them met, no reader may reach
// an assertion (the numeric readers with a reason have none: no item and
// bounds with min above max are among their inputs); a reader
// that fails leaves its output as it was and, with a reason, writes one of
// its reasons cut by the rule of snprintf, never past the buffer; a reader
// that succeeds stores the rounded value within its bounds, and the writer
// of the same type turns it back into the same value. The plain readers and
// the readers with a reason agree under the same bounds.
#include <arpa/inet.h>
#include <ctype.h>
#include <math.h>

#include <limits>
#include <string>
#include <vector>

#include "JSON.h"
#include "fuzz_check.h"

namespace {

struct Parameters {
    uint32_t u32_min = 0;
    uint32_t u32_max = UINT32_MAX;
    uint16_t u16_min = 0;
    uint16_t u16_max = UINT16_MAX;
    uint32_t error_str_len = 64;    // 0 .. 96
    uint32_t str_len = 16;          // 0 .. 64
    uint32_t element_count = 8;     // 0 .. ELEMENTS_MAX
    size_t str_element_size = 16;   // 1 .. 32
    uint32_t failing_writer_at = 3; // 0 .. 15
};

constexpr uint32_t ELEMENTS_MAX = 8;
constexpr size_t ITEMS_MAX = 512;
constexpr unsigned char UNTOUCHED = 0xA5;

class ParameterBytes {
public:
    explicit ParameterBytes(const std::string &bytes) : bytes_(bytes) {}
    template <typename T> T take(T fallback)
    {
        if (used_ + sizeof(T) > bytes_.size())
            return fallback;
        T value;
        memcpy(&value, bytes_.data() + used_, sizeof value);
        used_ += sizeof value;
        return value;
    }

private:
    std::string bytes_;
    size_t used_ = 0;
};

Parameters parameters_from(const std::string &bytes)
{
    ParameterBytes in(bytes);
    Parameters p;
    p.u32_min = in.take(p.u32_min);
    p.u32_max = in.take(p.u32_max);
    p.u16_min = in.take(p.u16_min);
    p.u16_max = in.take(p.u16_max);
    p.error_str_len = in.take<uint8_t>(p.error_str_len) % 97;
    p.str_len = in.take<uint8_t>(p.str_len) % 65;
    p.element_count = in.take<uint8_t>(p.element_count) % (ELEMENTS_MAX + 1);
    p.str_element_size = in.take<uint8_t>(p.str_element_size - 1) % 32 + 1;
    p.failing_writer_at = in.take<uint8_t>(p.failing_writer_at) % 16;
    return p;
}

// An error buffer of exactly the length given (none for 0), so that a write
// past it is caught, and the same reader's full reason for comparison.
class Reason {
public:
    explicit Reason(uint32_t len)
        : len_(len), buf_(len ? static_cast<char *>(malloc(len)) : nullptr)
    {
        if (buf_)
            memset(buf_, UNTOUCHED, len_);
    }
    ~Reason() { free(buf_); }
    char *buf() { return buf_; }
    uint32_t len() const { return len_; }
    bool untouched() const
    {
        for (uint32_t i = 0; i < len_; i++)
            if ((unsigned char)buf_[i] != UNTOUCHED)
                return false;
        return true;
    }
    // The snprintf rule: the first len - 1 characters of the reason and a
    // terminator; nothing at all for a length of 0.
    void check_cut_from(const std::string &full) const
    {
        if (len_ == 0)
            return;
        size_t kept = full.size() < len_ - 1 ? full.size() : len_ - 1;
        FUZZ_CHECK(memcmp(buf_, full.data(), kept) == 0);
        FUZZ_CHECK(buf_[kept] == '\0');
    }

private:
    uint32_t len_;
    char *buf_;
};

bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// One line, lower case at its start, no final period.
void check_reason_form(const std::string &full)
{
    FUZZ_CHECK(!full.empty() && islower((unsigned char)full[0]));
    FUZZ_CHECK(full.find('\n') == std::string::npos);
    FUZZ_CHECK(full.back() != '.');
}

void check_number_reason(const std::string &full, const cJSON *json)
{
    check_reason_form(full);
    if (!json_is_number(json)) {
        FUZZ_CHECK(full == "expected JSON number");
        return;
    }
    FUZZ_CHECK(starts_with(full, "lround failed: ") || starts_with(full, "overflow ") ||
               starts_with(full, "out of range "));
    if (!isfinite(json_number_get(json)))
        FUZZ_CHECK(starts_with(full, "lround failed: ") &&
                   full.find(", FE_INVALID") != std::string::npos);
}

template <typename T>
using PlainReader = int (*)(T *, T, T, const cJSON *);
template <typename T>
using ReasonReader = int (*)(T *, T, T, const cJSON *, char *, uint32_t);

// The u32 or the u16 readers and writer, T their type.
template <typename T>
void check_unsigned(PlainReader<T> plain_reader, ReasonReader<T> reason_reader,
                    cJSON *(*writer)(T), T min, T max, const cJSON *json, uint32_t error_str_len)
{
    const T untouched = (T)0xA5A5A5A5u;
    T lo = min < max ? min : max;
    T hi = min < max ? max : min;

    T plain = untouched;
    int plain_ret = plain_reader(&plain, lo, hi, json);
    if (plain_ret == 0) {
        FUZZ_CHECK(json_is_number(json));
        double x = json_number_get(json);
        FUZZ_CHECK(isfinite(x) && fabs(x - (double)plain) <= 0.5);
        FUZZ_CHECK(plain >= lo && plain <= hi);
        cJSON *back = writer(plain);
        FUZZ_CHECK(back != nullptr && json_number_get(back) == (double)plain);
        T again = untouched;
        FUZZ_CHECK(plain_reader(&again, plain, plain, back) == 0 && again == plain);
        json_delete(back);
    } else {
        FUZZ_CHECK(plain_ret == -1 && plain == untouched);
    }

    // With a reason, under the same bounds and under the bounds as given:
    // min above max holds no number, so every number that rounds into the
    // type fails as out of range.
    for (bool as_given : {false, true}) {
        T low = as_given ? min : lo;
        T high = as_given ? max : hi;
        T value = untouched;
        Reason reason(error_str_len);
        int ret = reason_reader(&value, low, high, json, reason.buf(), reason.len());
        FUZZ_CHECK(ret == (low > high ? -1 : plain_ret));
        if (ret == 0) {
            FUZZ_CHECK(value == plain);
            FUZZ_CHECK(reason.untouched());
            continue;
        }
        FUZZ_CHECK(ret == -1 && value == untouched);
        char full[1024];
        T ignored;
        FUZZ_CHECK(reason_reader(&ignored, low, high, json, full, sizeof full) == -1);
        check_number_reason(full, json);
        // A number that rounds into the type's range fails only on bounds.
        if (json_is_number(json)) {
            double x = json_number_get(json);
            if (x > -0.5 && x < (double)std::numeric_limits<T>::max() + 0.5)
                FUZZ_CHECK(starts_with(full, "out of range "));
        }
        reason.check_cut_from(full);
    }
}

void check_port(const cJSON *json, uint32_t error_str_len)
{
    uint16_t full_range = 0xA5A5;
    int u16_ret = u16_from_json(&full_range, 0, UINT16_MAX, json);

    uint16_t port = 0xA5A5;
    int ret = port_from_json(&port, json);
    FUZZ_CHECK(ret == u16_ret);
    if (ret == 0) {
        FUZZ_CHECK(port == htons(full_range));
        cJSON *back = port_to_json(port);
        FUZZ_CHECK(back != nullptr && json_number_get(back) == (double)full_range);
        json_delete(back);
    } else {
        FUZZ_CHECK(port == 0xA5A5);
    }

    uint16_t checked = 0xA5A5;
    Reason reason(error_str_len);
    FUZZ_CHECK(port_from_json_with_error(&checked, json, reason.buf(), reason.len()) == ret);
    if (ret == 0) {
        FUZZ_CHECK(checked == port && reason.untouched());
        return;
    }
    FUZZ_CHECK(checked == 0xA5A5);
    char full[1024];
    FUZZ_CHECK(port_from_json_with_error(&checked, json, full, sizeof full) == -1);
    check_number_reason(full, json);
    // The full range leaves nothing out of range.
    FUZZ_CHECK(!starts_with(full, "out of range "));
    reason.check_cut_from(full);
}

void check_ip(const cJSON *json, uint32_t error_str_len)
{
    struct in_addr untouched;
    memset(&untouched, UNTOUCHED, sizeof untouched);

    struct in_addr ip = untouched;
    int ret = ip_from_json(&ip, json);
    if (ret == 0) {
        FUZZ_CHECK(json_is_string(json));
        // Only the canonical dotted-decimal form is read, so it writes back
        // as the very same text.
        cJSON *back = ip_to_json(ip);
        FUZZ_CHECK(back != nullptr && strcmp(json_string_get(back), json_string_get(json)) == 0);
        json_delete(back);
    } else {
        FUZZ_CHECK(ret == -1 && memcmp(&ip, &untouched, sizeof ip) == 0);
    }

    struct in_addr checked = untouched;
    // This reader asserts a buffer of one byte or more.
    Reason reason(error_str_len ? error_str_len : 1);
    FUZZ_CHECK(ip_from_json_with_error(&checked, json, reason.buf(), reason.len()) == ret);
    if (ret == 0) {
        FUZZ_CHECK(memcmp(&checked, &ip, sizeof ip) == 0 && reason.untouched());
        return;
    }
    FUZZ_CHECK(memcmp(&checked, &untouched, sizeof checked) == 0);
    std::string expected = json_is_string(json)
                               ? "inet_pton failed: \"" + std::string(json_string_get(json)) + "\""
                               : "expected JSON string";
    std::vector<char> full(expected.size() + 16);
    FUZZ_CHECK(ip_from_json_with_error(&checked, json, full.data(), full.size()) == -1);
    FUZZ_CHECK(expected == full.data());
    reason.check_cut_from(expected);
}

// The rule of strncpy with the buffer length len.
std::vector<unsigned char> strncpy_image(const char *text, size_t len)
{
    std::vector<unsigned char> image(len, 0);
    size_t n = strlen(text);
    if (len > 0)
        memcpy(image.data(), text, n < len ? n : len);
    return image;
}

void check_str(const cJSON *json, uint32_t len)
{
    size_t room = len ? len : 1;
    unsigned char *buf = static_cast<unsigned char *>(malloc(room));
    memset(buf, UNTOUCHED, room);
    int ret = str_from_json(reinterpret_cast<char *>(buf), len, json);
    if (json_is_string(json)) {
        FUZZ_CHECK(ret == 0);
        std::vector<unsigned char> image = strncpy_image(json_string_get(json), len);
        if (len > 0)
            FUZZ_CHECK(memcmp(buf, image.data(), len) == 0);
        else
            FUZZ_CHECK(buf[0] == UNTOUCHED);
    } else {
        FUZZ_CHECK(ret == -1);
        for (size_t i = 0; i < room; i++)
            FUZZ_CHECK(buf[i] == UNTOUCHED);
    }
    free(buf);
}

void check_bool(const cJSON *json)
{
    bool value;
    memset(&value, UNTOUCHED, sizeof value);
    int ret = bool_from_json(&value, json);
    unsigned char byte;
    memcpy(&byte, &value, 1);
    if (json_is_bool(json)) {
        FUZZ_CHECK(ret == 0 && byte == (cJSON_IsTrue(json) ? 1 : 0));
        cJSON *back = bool_to_json(value);
        FUZZ_CHECK(json_is_equal(back, json));
        json_delete(back);
    } else {
        FUZZ_CHECK(ret == -1 && byte == UNTOUCHED);
    }
}

// An element reader of the caller's own: a full-range u32, with a positive
// result for success (any result of zero or more counts as success).
int u32_element_from_json(void *element, size_t size, const cJSON *json)
{
    FUZZ_CHECK(size == sizeof(uint32_t));
    uint32_t value;
    if (u32_from_json(&value, 0, UINT32_MAX, json) != 0)
        return -1;
    memcpy(element, &value, sizeof value);
    return 1;
}

cJSON *u32_element_to_json(const void *element, size_t size)
{
    FUZZ_CHECK(size == sizeof(uint32_t));
    uint32_t value;
    memcpy(&value, element, sizeof value);
    return u32_to_json(value);
}

int failing_writer_countdown;

// bool_to_json_func that gives null once the countdown runs out.
cJSON *failing_bool_writer(const void *element, size_t size)
{
    if (failing_writer_countdown-- == 0)
        return nullptr;
    return bool_to_json_func(element, size);
}

// What the element text becomes on the way back: str_to_json_func takes the
// text up to its terminator, or the whole element when it holds none.
std::string element_text(const unsigned char *element, size_t size)
{
    const char *text = reinterpret_cast<const char *>(element);
    return std::string(text, strnlen(text, size));
}

// array_from_json with one element reader, then back with the matching
// writer. is_ok tells which JSON elements the reader takes.
void check_array(const cJSON *json, uint32_t n, size_t size, from_json_func reader,
                 bool (*is_ok)(const cJSON *), to_json_func writer)
{
    std::vector<unsigned char> elements(ELEMENTS_MAX * size, UNTOUCHED);
    int ret = array_from_json(elements.data(), n, size, json, reader);
    if (!json_is_array(json)) {
        FUZZ_CHECK(ret == -1);
        for (unsigned char byte : elements)
            FUZZ_CHECK(byte == UNTOUCHED);
        return;
    }
    uint32_t length = json_array_length(json);
    uint32_t count = length < n ? length : n;
    uint32_t failed_at = count;
    for (uint32_t i = 0; i < count && failed_at == count; i++)
        if (!is_ok(json_array_get(json, i)))
            failed_at = i;
    FUZZ_CHECK(ret == (failed_at < count ? -1 : (int)count));
    // Nothing written from the failing element (or past the count) on.
    for (size_t i = (size_t)failed_at * size; i < elements.size(); i++)
        FUZZ_CHECK(elements[i] == UNTOUCHED);
    if (ret < 0)
        return;

    cJSON *back = array_to_json(elements.data(), count, size, writer);
    FUZZ_CHECK(back != nullptr && json_array_length(back) == count);
    for (uint32_t i = 0; i < count; i++) {
        const cJSON *original = json_array_get(json, i);
        const cJSON *written = json_array_get(back, i);
        if (json_is_string(original)) {
            std::string kept = element_text(&elements[i * size], size);
            FUZZ_CHECK(kept == std::string(json_string_get(original)).substr(0, size));
            FUZZ_CHECK(kept == json_string_get(written));
        } else if (json_is_number(original)) {
            FUZZ_CHECK(json_number_get(written) == (double)lround(json_number_get(original)));
        } else {
            FUZZ_CHECK(json_is_equal(original, written));
        }
    }
    json_delete(back);
}

bool is_string_item(const cJSON *json) { return json_is_string(json); }
bool is_bool_item(const cJSON *json) { return json_is_bool(json); }
bool is_u32_item(const cJSON *json)
{
    uint32_t ignored;
    return u32_from_json(&ignored, 0, UINT32_MAX, json) == 0;
}

void check_arrays(const cJSON *json, const Parameters &p)
{
    check_array(json, p.element_count, sizeof(bool), bool_from_json_func, is_bool_item,
                bool_to_json_func);
    check_array(json, p.element_count, p.str_element_size, str_from_json_func, is_string_item,
                str_to_json_func);
    check_array(json, p.element_count, sizeof(uint32_t), u32_element_from_json, is_u32_item,
                u32_element_to_json);

    // A writer that fails part way: null, and nothing built so far is kept
    // (the leak check of the sanitizer build sees to the second part).
    bool flags[ELEMENTS_MAX] = {true, false, true, true, false, false, true, false};
    failing_writer_countdown = (int)p.failing_writer_at;
    cJSON *built = array_to_json(flags, p.element_count, sizeof(bool), failing_bool_writer);
    FUZZ_CHECK((built == nullptr) == (p.failing_writer_at < p.element_count));
    json_delete(built);
}

// The numeric readers with a reason assert nothing: no item at all is no
// number, under any bounds, and a null error_str receives nothing.
void check_no_item(uint32_t u32_min, uint32_t u32_max, uint16_t u16_min, uint16_t u16_max,
                   uint32_t error_str_len)
{
    uint32_t u32 = 0xA5A5A5A5u;
    uint16_t u16 = 0xA5A5;
    uint16_t port = 0xA5A5;
    char full[32];
    FUZZ_CHECK(u32_from_json_with_error(&u32, u32_min, u32_max, nullptr, full, sizeof full) == -1);
    FUZZ_CHECK(strcmp(full, "expected JSON number") == 0);
    FUZZ_CHECK(u16_from_json_with_error(&u16, u16_min, u16_max, nullptr, full, sizeof full) == -1);
    FUZZ_CHECK(strcmp(full, "expected JSON number") == 0);
    FUZZ_CHECK(port_from_json_with_error(&port, nullptr, full, sizeof full) == -1);
    FUZZ_CHECK(strcmp(full, "expected JSON number") == 0);
    FUZZ_CHECK(u32_from_json_with_error(&u32, u32_min, u32_max, nullptr, nullptr,
                                        error_str_len) == -1);
    FUZZ_CHECK(u32 == 0xA5A5A5A5u && u16 == 0xA5A5 && port == 0xA5A5);
}

void collect(cJSON *item, std::vector<cJSON *> &items)
{
    if (items.size() == ITEMS_MAX)
        return;
    items.push_back(item);
    for (cJSON *child = item->child; child; child = child->next)
        collect(child, items);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cJSON *doc = json_parse(text_of(data, size).c_str());
    if (!doc)
        return 0;
    Parameters p = parameters_from(parameters_of(data, size));

    check_no_item(p.u32_min, p.u32_max, p.u16_min, p.u16_max, p.error_str_len);

    std::vector<cJSON *> items;
    collect(doc, items);
    for (const cJSON *item : items) {
        check_unsigned<uint32_t>(u32_from_json, u32_from_json_with_error, u32_to_json, p.u32_min,
                                 p.u32_max, item, p.error_str_len);
        check_unsigned<uint16_t>(u16_from_json, u16_from_json_with_error, u16_to_json, p.u16_min,
                                 p.u16_max, item, p.error_str_len);
        check_port(item, p.error_str_len);
        check_ip(item, p.error_str_len);
        check_str(item, p.str_len);
        check_bool(item);
        check_arrays(item, p);
    }
    json_delete(doc);
    return 0;
}
