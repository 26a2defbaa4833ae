// Fuzz target: JSON text through the document operations of the JSON layer.
//
// Whatever parses must survive the member iterator, the accessors, printing,
// copying, comparing, member removal and addition, string replacement, and a
// store and load through a file. What is stored must load back equal where
// the layer promises it (numbers finite, keys unique within each object), a
// tree with a number that is not finite is refused, and printing must be
// exact: the text whole when text and terminator fit, else the empty text and
// nothing written past the length.
#include <math.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "JSON.h"
#include "fuzz_check.h"

namespace {

// What a walk over a tree has seen.
struct Shape {
    size_t items = 0;
    bool finite_numbers = true;
    bool unique_keys = true;    // within each object, compared with regard to case
    int object_depth = 0;       // the most objects nested within one another
    std::vector<cJSON *> objects;
    std::vector<cJSON *> strings;
};

// json_is_equal rests on cJSON_Compare, which compares every member of an
// object twice, so its time doubles with every level of objects nested in
// objects (tests/reliability/README.md, Known costs, and its record). Deeper
// trees are still walked, printed, copied, stored and loaded, only not
// compared.
constexpr int COMPARED_OBJECT_DEPTH_MAX = 12;

// Each file round trip writes, reads and rewrites a scratch file, system
// calls that cost the fuzzer more than the rest for a small input: it stores
// and loads one input in this many (the replay, every input).
constexpr uint32_t FILE_ROUND_TRIP_SHARE = 16;

// Arrays are indexed at both ends only: json_array_get counts the elements
// on every call.
constexpr uint32_t INDEXED_AT_EACH_END = 64;

void walk(cJSON *item, int object_depth, Shape &shape)
{
    shape.items++;
    int kinds = json_is_object(item) + json_is_string(item) + json_is_array(item) +
                json_is_number(item) + json_is_bool(item);
    FUZZ_CHECK(kinds <= 1);

    if (json_is_object(item)) {
        object_depth++;
        if (object_depth > shape.object_depth)
            shape.object_depth = object_depth;
        shape.objects.push_back(item);
        const cJSON *expected = item->child;
        for (json_object_iter it = json_object_iter_begin(item); it.key;
             it = json_object_iter_next(it)) {
            // Every member once, in list order, with its own key storage.
            FUZZ_CHECK(it.item == expected);
            FUZZ_CHECK(it.key == it.item->string);
            const cJSON *first_match = it.item;
            for (const cJSON *earlier = item->child; earlier != it.item; earlier = earlier->next) {
                if (strcmp(earlier->string, it.key) == 0)
                    shape.unique_keys = false;
                if (first_match == it.item && strcasecmp(earlier->string, it.key) == 0)
                    first_match = earlier;
            }
            // A lookup finds the first member of that key in any letter case.
            if (it.key[0] != '\0')
                FUZZ_CHECK(json_object_get(item, it.key) == first_match);
            walk(it.item, object_depth, shape);
            expected = expected->next;
        }
        FUZZ_CHECK(expected == nullptr);
    } else if (json_is_array(item)) {
        uint32_t length = json_array_length(item);
        uint32_t index = 0;
        for (cJSON *element = item->child; element; element = element->next, index++) {
            if (index < INDEXED_AT_EACH_END || length - index <= INDEXED_AT_EACH_END)
                FUZZ_CHECK(json_array_get(item, index) == element);
            walk(element, object_depth, shape);
        }
        FUZZ_CHECK(index == length);
    } else if (json_is_string(item)) {
        FUZZ_CHECK(json_string_get(item) != nullptr);
        FUZZ_CHECK(json_string_get(item) == item->valuestring);
        shape.strings.push_back(item);
    } else if (json_is_number(item)) {
        if (!isfinite(json_number_get(item)))
            shape.finite_numbers = false;
    } else if (json_is_bool(item)) {
        FUZZ_CHECK(json_bool_get(item) == cJSON_IsTrue(item));
    }
}

Shape shape_of(cJSON *root)
{
    Shape shape;
    walk(root, 0, shape);
    return shape;
}

// The item's formatted text, from cJSON's own allocating printer, which
// shares none of json_print's handling of a caller's buffer: the reference
// that json_print is held to (check_print_edges).
std::string printed(const cJSON *item)
{
    char *raw = cJSON_Print(item);
    FUZZ_CHECK(raw != nullptr);
    std::string text(raw);
    cJSON_free(raw);
    return text;
}

// json_print at the edge of its room, into exact-size heap buffers so that a
// write past the length is caught.
void check_print_edges(const cJSON *item, const std::string &text)
{
    size_t room = text.size() + 1;
    char *buf = static_cast<char *>(malloc(room));
    memset(buf, 'x', room);
    json_print(item, buf, room);
    FUZZ_CHECK(strnlen(buf, room) == text.size());
    FUZZ_CHECK(memcmp(buf, text.data(), text.size()) == 0);

    memset(buf, 'x', room);
    json_print(item, buf, room - 1);
    FUZZ_CHECK(buf[0] == '\0');
    FUZZ_CHECK(buf[room - 1] == 'x');
    // A print refused well before its end.
    memset(buf, 'x', room);
    json_print(item, buf, room / 2);
    FUZZ_CHECK(buf[0] == '\0');
    FUZZ_CHECK(buf[room / 2] == 'x');
    free(buf);

    // A null item leaves the buffer as it was.
    char untouched[4] = "abc";
    json_print(nullptr, untouched, sizeof untouched);
    FUZZ_CHECK(strcmp(untouched, "abc") == 0);
}

std::string file_path;

void remove_file()
{
    unlink(file_path.c_str());
}

const std::string &scratch_file()
{
    if (file_path.empty()) {
        const char *dir = getenv("TMPDIR");
        std::string name = std::string(dir && *dir ? dir : "/tmp") + "/fuzz-json-XXXXXX";
        std::vector<char> templ(name.begin(), name.end());
        templ.push_back('\0');
        int fd = mkstemp(templ.data());
        FUZZ_CHECK(fd >= 0);
        close(fd);
        file_path = templ.data();
        atexit(remove_file);
    }
    return file_path;
}

void write_file(const std::string &path, const std::string &bytes)
{
    FILE *file = fopen(path.c_str(), "w");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    FUZZ_CHECK(fclose(file) == 0);
}

std::string read_file(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "r");
    FUZZ_CHECK(file != nullptr);
    std::string bytes;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, n);
    fclose(file);
    return bytes;
}

// Stores the tree and loads it back. A text that does not fit the file
// buffer with its terminator, or a tree with a number that is not finite, is
// refused, and the file keeps its content.
void check_store_and_load(const cJSON *doc, const std::string &text, bool finite,
                          bool comparable)
{
    const std::string &path = scratch_file();
    const std::string before = "not yet stored";
    write_file(path, before);
    int stored = json_dump_to_file(doc, path.c_str());
    if (text.size() > JSON_FILE_BUFFER_SIZE - 1 || !finite) {
        FUZZ_CHECK(stored == -1);
        FUZZ_CHECK(read_file(path) == before);
        return;
    }
    FUZZ_CHECK(stored == 0);
    FUZZ_CHECK(read_file(path) == text);
    cJSON *loaded = json_parse_from_file(path.c_str());
    FUZZ_CHECK(loaded != nullptr);
    FUZZ_CHECK(printed(loaded) == text);
    if (comparable)
        FUZZ_CHECK(json_is_equal(loaded, doc));
    json_delete(loaded);
}

// The loader on the input's own bytes, zero bytes and all: the same tree as
// parsing the text up to the first zero byte.
void check_load_of_raw_bytes(const uint8_t *data, size_t size, const cJSON *doc,
                             const std::string &text)
{
    const std::string &path = scratch_file();
    write_file(path, std::string(reinterpret_cast<const char *>(data), size));
    cJSON *loaded = json_parse_from_file(path.c_str());
    FUZZ_CHECK((loaded != nullptr) == (doc != nullptr));
    if (loaded)
        FUZZ_CHECK(printed(loaded) == text);
    json_delete(loaded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bool with_files =
        fuzz_every_check() || fuzz_input_digest(data, size) % FILE_ROUND_TRIP_SHARE == 0;
    std::string input = text_of(data, size);
    cJSON *doc = json_parse(input.c_str());
    if (!doc) {
        if (with_files)
            check_load_of_raw_bytes(data, size, nullptr, "");
        return 0;
    }

    Shape shape = shape_of(doc);
    bool comparable = shape.object_depth <= COMPARED_OBJECT_DEPTH_MAX;
    bool equal_promised = comparable && shape.finite_numbers && shape.unique_keys;

    std::string text = printed(doc);
    check_print_edges(doc, text);
    if (with_files)
        check_load_of_raw_bytes(data, size, doc, text);

    // The printed text parses again, to a tree that prints the same.
    cJSON *again = json_parse(text.c_str());
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(printed(again) == text);
    if (equal_promised)
        FUZZ_CHECK(json_is_equal(doc, again));
    if (comparable)
        FUZZ_CHECK(!json_is_equal(doc, nullptr) && !json_is_equal(nullptr, doc));

    cJSON *copy = json_copy_new(doc);
    FUZZ_CHECK(copy != nullptr);
    if (equal_promised)
        FUZZ_CHECK(json_is_equal(doc, copy));

    if (with_files)
        check_store_and_load(doc, text, shape.finite_numbers, equal_promised);

    // The copy shares nothing with its source.
    json_delete(doc);
    FUZZ_CHECK(printed(copy) == text);
    Shape copied = shape_of(copy);
    FUZZ_CHECK(copied.items == shape.items);

    // Moving the first member of every object to its end, by removal under
    // its own key and addition under a copy of that key, keeps the tree equal
    // as long as keys are unique: the first member is the first match.
    for (cJSON *object : copied.objects) {
        cJSON *first = object->child;
        if (!first || first->string[0] == '\0')
            continue;
        std::string key = first->string;
        cJSON *removed = json_object_remove(object, key.c_str());
        FUZZ_CHECK(removed == first);
        FUZZ_CHECK(strcmp(removed->string, key.c_str()) == 0);
        json_object_add(object, key.c_str(), removed);
        const cJSON *last = object->child;
        while (last->next)
            last = last->next;
        FUZZ_CHECK(last == removed && strcmp(last->string, key.c_str()) == 0);
    }
    FUZZ_CHECK(shape_of(copy).items == shape.items);
    if (equal_promised)
        FUZZ_CHECK(json_is_equal(again, copy));

    // A string set from a piece of its own text.
    for (cJSON *string : shape_of(copy).strings) {
        const char *old = json_string_get(string);
        std::string tail = old + strlen(old) / 2;
        json_string_set(string, old + strlen(old) / 2);
        FUZZ_CHECK(tail == json_string_get(string));
    }

    json_delete(copy);
    json_delete(again);
    FUZZ_CHECK(json_copy_new(nullptr) == nullptr);
    json_delete(nullptr);
    return 0;
}
