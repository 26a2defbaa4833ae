// JSON access layer: guarded access to JSON documents on top of cJSON.
//
// This is the only code of the project that calls cJSON. It offers a small
// vocabulary over cJSON item trees (create, copy, release, kind tests, object
// members with a member iterator, strings, booleans, numbers, arrays, parse
// and print, whole-file load and store) and typed converters between JSON
// items and plain values.
//
// Two rules hold throughout:
//  - Misuse by the caller (a value of the wrong kind, a null argument, an
//    empty member name, an index out of range, an over-long path, a broken
//    iterator) is a programming error caught by an assertion that stays
//    active in every build; the numeric readers with a reason are the
//    exception (see Typed field converters).
//  - What can go wrong at run time (memory, files, text that is not JSON, a
//    document too large for the file buffer) is told by the result alone:
//    null or -1. The layer never prints.
//
// Ownership: a tree is owned through its root. Operations ending in _new,
// json_parse, json_parse_from_file, json_object_remove and the _to_json
// writers hand out a root that the caller releases with json_delete or hands
// to a container (json_object_add, json_array_add). Items and texts obtained
// by lookup, indexing or iteration are borrowed from their tree.
#ifndef PANEL_STATUSD_JSON_H
#define PANEL_STATUSD_JSON_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

// ---------------------------------------------------------------------------
// Document access

// Texts loaded from or stored to a file: at most JSON_FILE_BUFFER_SIZE - 1
// bytes, so that text and terminator fit 1 MiB.
enum { JSON_FILE_BUFFER_SIZE = 1024 * 1024 };

// A new empty object / array; null when memory is exhausted.
cJSON *json_object_new(void);
cJSON *json_array_new(void);

// A new root holding a deep copy of json (kind, value, key, descendants);
// null for a null item or when memory is exhausted. Shares nothing with json.
cJSON *json_copy_new(const cJSON *json);

// Releases a root (or detached) item with all its descendants; null does
// nothing. Never pass an item that a container still holds.
void json_delete(cJSON *json);

// Kind tests; all give false for a null item. json_is_bool is true for both
// true and false items.
bool json_is_object(const cJSON *json);
bool json_is_string(const cJSON *json);
bool json_is_array(const cJSON *json);
bool json_is_number(const cJSON *json);
bool json_is_bool(const cJSON *json);

// Deep equality, member keys compared with regard to case; false when either
// item is null.
bool json_is_equal(const cJSON *a, const cJSON *b);

// The first JSON value of a NUL-terminated text; what follows it is ignored.
// Null for a null, empty or blank text, a syntax error or exhausted memory.
cJSON *json_parse(const char *str);

// Writes the item's formatted text with its terminator into buf when both fit
// in len bytes: a text of L bytes is printed when L + 1 <= len. Otherwise buf
// is left holding the empty text (len > 0), so no earlier content survives a
// failed print. A null item, or len 0, leaves buf as it was. A number that is
// not finite prints as null, as cJSON prints it (json_dump_to_file refuses
// it instead).
void json_print(const cJSON *json, char *buf, uint32_t len);

// The first member whose key equals name, ASCII letters compared without
// regard to case; null when none matches. Borrowed from json.
cJSON *json_object_get(const cJSON *json, const char *name);

// Orders two member keys as json_object_get matches them: 0 exactly when a
// lookup of a finds a member keyed b (ASCII letters without regard to case),
// otherwise a consistent order, negative when a comes first: sorting keys by
// it brings the keys that one lookup finds together.
int json_key_compare(const char *a, const char *b);

// Appends item as the last member, keyed by a copy of name; json takes
// ownership of item. A member already present under the same key stays.
// When the key copy cannot be allocated, nothing changes and item stays the
// caller's.
void json_object_add(cJSON *json, const char *name, cJSON *item);

// Detaches the member that json_object_get would find and returns it, key
// included, as a root owned by the caller; null when none matches.
cJSON *json_object_remove(cJSON *json, const char *name);

// Position of a walk over an object's members. key is the member item's own
// key storage (not a copy); both fields are null at the end.
typedef struct json_object_iter {
    const char *key;
    cJSON *item;
} json_object_iter;

// The first member of the object json; the end iterator for an empty object.
json_object_iter json_object_iter_begin(const cJSON *json);

// The member after the one iter stands on; the end iterator after the last.
// iter must be valid; the end iterator gives the end iterator again. The
// object must not change while it is walked.
json_object_iter json_object_iter_next(json_object_iter iter);

// The string item's own text (borrowed; ends when json_string_set changes it).
const char *json_string_get(const cJSON *json);

// The string item's text becomes a copy of str; on exhausted memory the item
// keeps its old text.
void json_string_set(cJSON *json, const char *str);

// The value of a true or false item.
bool json_bool_get(const cJSON *json);

// The value of a number item.
double json_number_get(const cJSON *json);

// The number of elements of an array.
uint32_t json_array_length(const cJSON *json);

// The element at a zero-based index below the array's length (borrowed).
cJSON *json_array_get(const cJSON *json, uint32_t index);

// Appends item as the array's last element; the array takes ownership of it.
// A null item leaves the array unchanged.
void json_array_add(cJSON *json, cJSON *item);

// Loads and parses a whole file of at most JSON_FILE_BUFFER_SIZE - 1 bytes;
// the first JSON value counts and a zero byte ends the text. Null when the
// file cannot be opened, is empty, is not JSON, or is JSON_FILE_BUFFER_SIZE
// bytes or longer. The buffer is as large as a regular file that tells its
// size (one that grows while read is read on up to the limit); a file that
// does not (a pipe, a kernel file reporting a size of 0) is read from its
// start, in one read of up to the limit, into a buffer of the limit. The path
// must be shorter than PATH_MAX.
cJSON *json_parse_from_file(const char *file_path);

// Stores the formatted text of json as the file's whole content, with nothing
// after it: a text of up to JSON_FILE_BUFFER_SIZE - 1 bytes, so that whatever
// is stored loads again. 0 on success; -1 when the file cannot be opened for
// writing, the write falls short, the text is JSON_FILE_BUFFER_SIZE bytes or
// longer, or the tree holds a number that is not finite (an infinity, as
// 1e999 loads, or a NaN), which JSON cannot write and cJSON would print as
// null: a store never changes a value silently. In the last two cases the
// file is left as it was. The path must be shorter than PATH_MAX.
int json_dump_to_file(const cJSON *json, const char *file_path);

// ---------------------------------------------------------------------------
// Typed field converters
//
// Readers (_from_json) return 0 or -1 and write their output only on success
// (array_from_json aside). Every plain reader asserts a non-null item and,
// bool_from_json aside, a non-null output; u32_from_json and u16_from_json
// also min <= max. Readers with a reason (_from_json_with_error) also
// write a short lower-case reason into error_str on failure, with the
// truncation rule of snprintf (error_str_len 0 writes nothing). Writers
// (_to_json) return a new item owned by the caller, or null.
//
// The numeric readers with a reason (u32_from_json_with_error,
// u16_from_json_with_error, port_from_json_with_error) assert nothing: a
// null item gives "expected JSON number", bounds with min above max give
// "out of range %u, [%u, %u]" for every number, and a null error_str
// receives nothing. Their output must be valid. ip_from_json_with_error
// asserts "ip && json && error_str && (error_str_len > 0)".
//
// Numbers are rounded with lround (halfway away from zero). Addresses and
// ports are held in network byte order on the value side.

// Element reader and writer for the array converters. An element reader
// returns a negative value on failure; an element writer returns null.
typedef int (*from_json_func)(void *element, size_t size, const cJSON *json);
typedef cJSON *(*to_json_func)(const void *element, size_t size);

// Copies a string item's text into str by the rule of strncpy with the buffer
// length len: zero-filled after a shorter text, no terminator when the text
// has len bytes or more. -1 (str untouched) when json is not a string.
int str_from_json(char *str, uint32_t len, const cJSON *json);
cJSON *str_to_json(const char *str);
// Element adapters: a text held inside a fixed-size element of size bytes.
// Writing takes the text up to its terminator, or all size bytes of an element
// that holds none (as str_from_json leaves a text that fills the element);
// never a byte beyond the element.
int str_from_json_func(void *str, size_t size, const cJSON *json);
cJSON *str_to_json_func(const void *str, size_t size);

// Unsigned integers within the inclusive bounds [min, max].
int u32_from_json(uint32_t *u32, uint32_t min, uint32_t max, const cJSON *json);
int u32_from_json_with_error(uint32_t *u32, uint32_t min, uint32_t max, const cJSON *json,
                             char *error_str, uint32_t error_str_len);
cJSON *u32_to_json(uint32_t u32);
int u16_from_json(uint16_t *u16, uint16_t min, uint16_t max, const cJSON *json);
int u16_from_json_with_error(uint16_t *u16, uint16_t min, uint16_t max, const cJSON *json,
                             char *error_str, uint32_t error_str_len);
cJSON *u16_to_json(uint16_t u16);

// IPv4 addresses in dotted-decimal form.
int ip_from_json(struct in_addr *ip, const cJSON *json);
int ip_from_json_with_error(struct in_addr *ip, const cJSON *json, char *error_str,
                            uint32_t error_str_len);
cJSON *ip_to_json(struct in_addr ip);

// Ports 0 .. 65535; the value side is in network byte order.
int port_from_json(uint16_t *port, const cJSON *json);
int port_from_json_with_error(uint16_t *port, const cJSON *json, char *error_str,
                              uint32_t error_str_len);
cJSON *port_to_json(uint16_t port);

// Booleans: only true and false items are read; readers store 1 or 0.
int bool_from_json(bool *value, const cJSON *json);
cJSON *bool_to_json(bool value);
int bool_from_json_func(void *element, size_t size, const cJSON *json);
cJSON *bool_to_json_func(const void *element, size_t size);

// Converts the first min(length of the JSON array, n) elements into the run
// of n elements of size bytes at array. Returns the count converted, or -1
// when json is not an array or an element fails (elements before it keep
// their converted values).
int array_from_json(void *array, uint32_t n, size_t size, const cJSON *json, from_json_func func);

// A new JSON array of the n elements of size bytes at array; null when an
// element cannot be converted (everything built so far is freed).
cJSON *array_to_json(const void *array, uint32_t n, size_t size, to_json_func func);

#endif
