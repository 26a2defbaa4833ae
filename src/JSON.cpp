#include "JSON.h"

#include <arpa/inet.h>
#include <assert.h>
#include <ctype.h>
#include <fenv.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// ---------------------------------------------------------------------------
// Document access

cJSON *json_object_new(void)
{
    return cJSON_CreateObject();
}

cJSON *json_array_new(void)
{
    return cJSON_CreateArray();
}

cJSON *json_copy_new(const cJSON *json)
{
    return cJSON_Duplicate(json, true);
}

void json_delete(cJSON *json)
{
    cJSON_Delete(json);
}

bool json_is_object(const cJSON *json)
{
    return cJSON_IsObject(json);
}

bool json_is_string(const cJSON *json)
{
    return cJSON_IsString(json);
}

bool json_is_array(const cJSON *json)
{
    return cJSON_IsArray(json);
}

bool json_is_number(const cJSON *json)
{
    return cJSON_IsNumber(json);
}

bool json_is_bool(const cJSON *json)
{
    return cJSON_IsBool(json);
}

bool json_is_equal(const cJSON *a, const cJSON *b)
{
    return cJSON_Compare(a, b, true);
}

cJSON *json_parse(const char *str)
{
    return cJSON_Parse(str);
}

void json_print(const cJSON *json, char *buf, uint32_t len)
{
    if (!json || !buf || len == 0) {
        return;
    }
    // cJSON takes an int length; a longer buffer is simply not used in full.
    int length = len > INT_MAX ? INT_MAX : (int)len;
    // Printing does not change the item; cJSON's signature just lacks const.
    cJSON *item = const_cast<cJSON *>(json);
    if (cJSON_PrintPreallocated(item, buf, length, true)) {
        return;
    }
    // A refused print stops part way and may leave no terminator.
    buf[0] = '\0';
    if (len >= INT_MAX) {
        return;
    }
    // cJSON's printer wants room for one byte beyond the terminator, so it
    // also refuses a text of exactly len - 1 bytes, which fits. Tell that case
    // apart by printing once more into a buffer of our own with that byte;
    // the text counts only if its terminator lies within len bytes.
    char *room = (char *)malloc((size_t)len + 1);
    if (room && cJSON_PrintPreallocated(item, room, (int)len + 1, true) &&
        memchr(room, '\0', len)) {
        memcpy(buf, room, len);
    }
    free(room);
}

cJSON *json_object_get(const cJSON *json, const char *name)
{
    assert(json_is_object(json) && name && (strlen(name) > 0));
    return cJSON_GetObjectItem(json, name);
}

int json_key_compare(const char *a, const char *b)
{
    assert(a && b);
    // Byte by byte through tolower, as cJSON's lookup matches keys, so that
    // the two agree on which keys are one.
    const unsigned char *x = (const unsigned char *)a;
    const unsigned char *y = (const unsigned char *)b;
    for (; tolower(*x) == tolower(*y); x++, y++) {
        if (*x == '\0') {
            return 0;
        }
    }
    return tolower(*x) - tolower(*y);
}

void json_object_add(cJSON *json, const char *name, cJSON *item)
{
    assert(json_is_object(json) && name && (strlen(name) > 0) && item);
    cJSON_AddItemToObject(json, name, item);
}

cJSON *json_object_remove(cJSON *json, const char *name)
{
    assert(json_is_object(json) && name && (strlen(name) > 0));
    return cJSON_DetachItemFromObject(json, name);
}

static bool json_object_iter_is_valid(json_object_iter iter)
{
    if (!iter.key && !iter.item) {
        return true;
    }
    return iter.key && iter.item && iter.key == iter.item->string;
}

json_object_iter json_object_iter_begin(const cJSON *json)
{
    assert(json && json_is_object(json));
    cJSON *member = json->child;
    json_object_iter s = {member ? member->string : NULL, member};
    assert(json_object_iter_is_valid(s));
    return s;
}

json_object_iter json_object_iter_next(json_object_iter iter)
{
    assert(json_object_iter_is_valid(iter));
    cJSON *member = iter.item ? iter.item->next : NULL;
    json_object_iter s = {member ? member->string : NULL, member};
    assert(json_object_iter_is_valid(s));
    return s;
}

const char *json_string_get(const cJSON *json)
{
    assert(json_is_string(json));
    return cJSON_GetStringValue(json);
}

void json_string_set(cJSON *json, const char *str)
{
    assert(json_is_string(json) && str);
    // cJSON copies a text that is not longer in place with strcpy, which must
    // not be handed a piece of the item's own text: copy such a text first.
    const char *old = json->valuestring;
    uintptr_t at = (uintptr_t)str;
    if (old && at >= (uintptr_t)old && at <= (uintptr_t)old + strlen(old)) {
        char *copy = strdup(str);
        if (copy) {
            cJSON_SetValuestring(json, copy);
            free(copy);
        }
        return;
    }
    cJSON_SetValuestring(json, str);
}

bool json_bool_get(const cJSON *json)
{
    assert(json_is_bool(json));
    return cJSON_IsTrue(json);
}

double json_number_get(const cJSON *json)
{
    assert(json_is_number(json));
    return cJSON_GetNumberValue(json);
}

uint32_t json_array_length(const cJSON *json)
{
    assert(json_is_array(json));
    return (uint32_t)cJSON_GetArraySize(json);
}

cJSON *json_array_get(const cJSON *json, uint32_t index)
{
    assert(json_is_array(json) && (index < json_array_length(json)));
    return cJSON_GetArrayItem(json, (int)index);
}

void json_array_add(cJSON *json, cJSON *item)
{
    assert(json_is_array(json));
    cJSON_AddItemToArray(json, item);
}

cJSON *json_parse_from_file(const char *file_path)
{
    assert(file_path && (strnlen(file_path, PATH_MAX) < PATH_MAX));

    FILE *file = fopen(file_path, "r");
    if (!file) {
        return NULL;
    }
    // The text is read straight into the buffer below: no stream buffer.
    setvbuf(file, NULL, _IONBF, 0);

    // A regular file that tells its size gets a buffer of that size and its
    // terminator, not of the largest file: a small configuration then costs
    // a small allocation, not a megabyte to map and fill. A file that does
    // not tell its size gets the largest buffer and is read from its start
    // in one go: a pipe, or a kernel file, which reports a size of 0 and
    // answers only a read at offset 0 (a first read of one byte would leave
    // nothing for the next).
    size_t size = JSON_FILE_BUFFER_SIZE;
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (st.st_size >= JSON_FILE_BUFFER_SIZE) {
            fclose(file);
            return NULL;
        }
        size = (size_t)st.st_size + 1;
    }
    char *buf = (char *)malloc(size);
    if (!buf) {
        fclose(file);
        return NULL;
    }
    size_t length = 0;
    if (size < JSON_FILE_BUFFER_SIZE) {
        length = fread(buf, 1, size, file);
        if (length == size) {
            // The file grew after it was measured: read on as for a file that
            // does not tell its size.
            char *larger = (char *)realloc(buf, JSON_FILE_BUFFER_SIZE);
            if (!larger) {
                free(buf);
                fclose(file);
                return NULL;
            }
            buf = larger;
            size = JSON_FILE_BUFFER_SIZE;
        }
    }
    if (size == JSON_FILE_BUFFER_SIZE) {
        length += fread(buf + length, 1, size - length, file);
    }
    fclose(file);

    // A full buffer holds no room for the terminator: the file is too long
    // to be parsed.
    cJSON *json = NULL;
    if (length < size) {
        buf[length] = '\0';
        json = json_parse(buf);
    }
    free(buf);
    return json;
}

// Whether every number in the tree under item (item's own siblings aside) is
// finite: cJSON prints an infinity or a NaN as null.
static bool json_numbers_are_finite(const cJSON *item)
{
    // The item's public fields, read directly: this walk visits every item of
    // the tree and must not cost a library call for each.
    if ((item->type & 0xFF) == cJSON_Number && !isfinite(item->valuedouble)) {
        return false;
    }
    for (const cJSON *child = item->child; child; child = child->next) {
        if (!json_numbers_are_finite(child)) {
            return false;
        }
    }
    return true;
}

int json_dump_to_file(const cJSON *json, const char *file_path)
{
    assert(json && file_path && (strnlen(file_path, PATH_MAX) < PATH_MAX));

    // The file buffer and the one byte beyond the terminator that cJSON's
    // printer asks for, so that a text of JSON_FILE_BUFFER_SIZE - 1 bytes is
    // printed. Not cleared: only what is printed is touched.
    char *buf = (char *)malloc(JSON_FILE_BUFFER_SIZE + 1);
    if (!buf) {
        return -1;
    }
    // Printing does not change the item; cJSON's signature just lacks const.
    size_t length = JSON_FILE_BUFFER_SIZE;
    if (cJSON_PrintPreallocated(const_cast<cJSON *>(json), buf, JSON_FILE_BUFFER_SIZE + 1,
                                true)) {
        length = strnlen(buf, JSON_FILE_BUFFER_SIZE);
    }
    // A number that JSON cannot hold (an infinity, a NaN) is printed as null:
    // refuse the document rather than change a value behind the caller's
    // back. A text without "null" holds no such number; only one with it
    // (a null item, or the word within a string) needs the walk, which
    // visits every item and would cost a large tree a quarter of the print.
    if (length >= JSON_FILE_BUFFER_SIZE ||
        (strstr(buf, "null") && !json_numbers_are_finite(json))) {
        free(buf);
        return -1;
    }

    // Opened only once the text exists, so that a text that cannot be
    // stored leaves the file as it was.
    FILE *file = fopen(file_path, "w");
    if (!file) {
        free(buf);
        return -1;
    }
    // The text goes out in one write, not through a stream buffer.
    setvbuf(file, NULL, _IONBF, 0);
    // The flush belongs to the write: a short write may surface only there.
    int ret = (fwrite(buf, 1, length, file) == length && fflush(file) == 0) ? 0 : -1;

    free(buf);
    fclose(file);
    return ret;
}

// ---------------------------------------------------------------------------
// Typed field converters

int str_from_json(char *str, uint32_t len, const cJSON *json)
{
    assert(json && str);
    if (!json_is_string(json)) {
        return -1;
    }
    strncpy(str, json_string_get(json), len);
    return 0;
}

cJSON *str_to_json(const char *str)
{
    assert(str);
    return cJSON_CreateString(str);
}

int str_from_json_func(void *str, size_t size, const cJSON *json)
{
    uint32_t len = size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
    return str_from_json((char *)str, len, json);
}

cJSON *str_to_json_func(const void *str, size_t size)
{
    const char *text = (const char *)str;
    if (memchr(text, '\0', size)) {
        return cJSON_CreateString(text);
    }
    // str_from_json fills an element to its last byte when the text is as
    // long as the element: take those bytes, never one beyond the element.
    char *copy = (char *)malloc(size + 1);
    if (!copy) {
        return NULL;
    }
    memcpy(copy, text, size);
    copy[size] = '\0';
    cJSON *item = cJSON_CreateString(copy);
    free(copy);
    return item;
}

// lround gives no meaningful result outside the range of long, so the plain
// readers test the double itself: halfway cases round away from zero, hence
// the rounded value lies within 0 .. top exactly when -0.5 < x < top + 0.5
// (NaN compares false and fails as well).
static bool rounds_within(double x, double top)
{
    return x > -0.5 && x < top + 0.5;
}

// The plain readers: the rounded value within 0 .. top and [min, max].
static int unsigned_from_json(long *value, long top, uint32_t min, uint32_t max,
                              const cJSON *json)
{
    if (!cJSON_IsNumber(json)) {
        return -1;
    }
    double x = cJSON_GetNumberValue(json);
    if (!rounds_within(x, (double)top)) {
        return -1;
    }
    long r = lround(x);
    if (r < (long)min || r > (long)max) {
        return -1;
    }
    *value = r;
    return 0;
}

// Writes a reason by the rule of snprintf. The numeric readers with a reason
// assert nothing, so a null error_str is taken as a buffer with no room.
__attribute__((format(printf, 3, 4))) static void write_reason(char *error_str,
                                                               uint32_t error_str_len,
                                                               const char *format, ...)
{
    if (!error_str) {
        return;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(error_str, error_str_len, format, args);
    va_end(args);
}

// Bounds with min above max are not refused: no number lies within them, so
// every number fails as out of range.
static int unsigned_from_json_with_error(long *value, long top, uint32_t min, uint32_t max,
                                         const cJSON *json, char *error_str,
                                         uint32_t error_str_len)
{
    if (!json_is_number(json)) {
        write_reason(error_str, error_str_len, "expected JSON number");
        return -1;
    }
    feclearexcept(FE_ALL_EXCEPT);
    double x = json_number_get(json);
    long r = lround(x);
    if (fetestexcept(FE_INVALID)) {
        write_reason(error_str, error_str_len, "lround failed: %f, FE_INVALID", x);
        return -1;
    }
    if (r < 0 || r > top) {
        write_reason(error_str, error_str_len, "overflow %ld", r);
        return -1;
    }
    if (r < (long)min || r > (long)max) {
        write_reason(error_str, error_str_len, "out of range %u, [%u, %u]", (unsigned)r,
                     (unsigned)min, (unsigned)max);
        return -1;
    }
    *value = r;
    return 0;
}

int u32_from_json(uint32_t *u32, uint32_t min, uint32_t max, const cJSON *json)
{
    assert(json && u32 && (min <= max));
    long r;
    if (unsigned_from_json(&r, UINT32_MAX, min, max, json) != 0) {
        return -1;
    }
    *u32 = (uint32_t)r;
    return 0;
}

int u32_from_json_with_error(uint32_t *u32, uint32_t min, uint32_t max, const cJSON *json,
                             char *error_str, uint32_t error_str_len)
{
    long r;
    if (unsigned_from_json_with_error(&r, UINT32_MAX, min, max, json, error_str, error_str_len) !=
        0) {
        return -1;
    }
    *u32 = (uint32_t)r;
    return 0;
}

cJSON *u32_to_json(uint32_t u32)
{
    return cJSON_CreateNumber(u32);
}

int u16_from_json(uint16_t *u16, uint16_t min, uint16_t max, const cJSON *json)
{
    assert(json && u16 && (min <= max));
    long r;
    if (unsigned_from_json(&r, UINT16_MAX, min, max, json) != 0) {
        return -1;
    }
    *u16 = (uint16_t)r;
    return 0;
}

int u16_from_json_with_error(uint16_t *u16, uint16_t min, uint16_t max, const cJSON *json,
                             char *error_str, uint32_t error_str_len)
{
    long r;
    if (unsigned_from_json_with_error(&r, UINT16_MAX, min, max, json, error_str, error_str_len) !=
        0) {
        return -1;
    }
    *u16 = (uint16_t)r;
    return 0;
}

cJSON *u16_to_json(uint16_t u16)
{
    return cJSON_CreateNumber(u16);
}

int ip_from_json(struct in_addr *ip, const cJSON *json)
{
    assert(ip && json);
    if (!json_is_string(json)) {
        return -1;
    }
    struct in_addr parsed;
    if (inet_pton(AF_INET, json_string_get(json), &parsed) != 1) {
        return -1;
    }
    *ip = parsed;
    return 0;
}

int ip_from_json_with_error(struct in_addr *ip, const cJSON *json, char *error_str,
                            uint32_t error_str_len)
{
    assert(ip && json && error_str && (error_str_len > 0));
    if (!json_is_string(json)) {
        snprintf(error_str, error_str_len, "expected JSON string");
        return -1;
    }
    const char *text = json_string_get(json);
    struct in_addr parsed;
    int ret = inet_pton(AF_INET, text, &parsed);
    if (ret == 1) {
        *ip = parsed;
        return 0;
    }
    // inet_pton gives anything else only for an unknown address family.
    assert(ret == 0);
    snprintf(error_str, error_str_len, "inet_pton failed: \"%s\"", text);
    return -1;
}

cJSON *ip_to_json(struct in_addr ip)
{
    char text[INET_ADDRSTRLEN];
    return str_to_json(inet_ntop(AF_INET, &ip, text, sizeof(text)));
}

int port_from_json(uint16_t *port, const cJSON *json)
{
    assert(json && port);
    uint16_t value;
    if (u16_from_json(&value, 0, 65535, json) != 0) {
        return -1;
    }
    *port = htons(value);
    return 0;
}

int port_from_json_with_error(uint16_t *port, const cJSON *json, char *error_str,
                              uint32_t error_str_len)
{
    uint16_t value;
    if (u16_from_json_with_error(&value, 0, 65535, json, error_str, error_str_len) != 0) {
        return -1;
    }
    *port = htons(value);
    return 0;
}

cJSON *port_to_json(uint16_t port)
{
    return u16_to_json(ntohs(port));
}

int bool_from_json(bool *value, const cJSON *json)
{
    assert(json);
    if (!cJSON_IsBool(json)) {
        return -1;
    }
    *value = cJSON_IsTrue(json);
    return 0;
}

cJSON *bool_to_json(bool value)
{
    return cJSON_CreateBool(value);
}

int bool_from_json_func(void *element, size_t size, const cJSON *json)
{
    assert(size == sizeof(bool));
    return bool_from_json((bool *)element, json);
}

cJSON *bool_to_json_func(const void *element, size_t size)
{
    assert(size == sizeof(bool));
    // Read as a byte: an element holding neither 0 nor 1 is no valid bool.
    return bool_to_json(*(const unsigned char *)element != 0);
}

int array_from_json(void *array, uint32_t n, size_t size, const cJSON *json, from_json_func func)
{
    assert(json && array && func);
    if (!json_is_array(json)) {
        return -1;
    }
    uint32_t length = json_array_length(json);
    uint32_t i;
    for (i = 0; i < length && i < n; i++) {
        if (func((char *)array + (size_t)i * size, size, json_array_get(json, i)) < 0) {
            return -1;
        }
    }
    return (int)i;
}

cJSON *array_to_json(const void *array, uint32_t n, size_t size, to_json_func func)
{
    assert(array && func);
    cJSON *a = json_array_new();
    if (!a) {
        return NULL;
    }
    for (uint32_t i = 0; i < n; i++) {
        cJSON *e = func((const char *)array + (size_t)i * size, size);
        if (!e) {
            json_delete(a);
            return NULL;
        }
        json_array_add(a, e);
    }
    return a;
}
