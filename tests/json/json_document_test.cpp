// Tests of the JSON layer's document access: kinds, parsing and printing,
// object members and the member iterator, values, arrays, files.
#include "JSON.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "assertion_pattern.h"

// A file that grows the moment the loader has measured it: the next fstat
// of the file named here appends these bytes to it, once, after measuring.
static std::string grow_after_fstat_path;
// An empty string means the hook below is disarmed; any content means one append is still due. Set
// the path first, then this.
static std::string grow_after_fstat_by;

// Being defined in the test executable, this definition is found by the dynamic linker ahead of
// the C library's, so a loader's fstat call lands here. Calls on other files just pass through.
extern "C" int fstat(int fd, struct stat *st) noexcept
{
    using Fstat = int (*)(int, struct stat *);
    // RTLD_NEXT looks up the next definition after this one; calling fstat by its plain name here
    // would recurse without end. The static keeps the lookup to the first call.
    static const Fstat real_fstat = (Fstat)dlsym(RTLD_NEXT, "fstat");
    int ret = real_fstat(fd, st);
    struct stat named;
    // The descriptor carries no name, so the file is recognized by inode and device together; an
    // inode number is unique only within one device. Testing for emptiness first spares unarmed
    // calls the extra stat.
    if (ret == 0 && !grow_after_fstat_by.empty() &&
        stat(grow_after_fstat_path.c_str(), &named) == 0 && named.st_ino == st->st_ino &&
        named.st_dev == st->st_dev) {
        // A second descriptor leaves the caller's read offset alone, and O_APPEND puts the bytes
        // behind the existing content.
        int out = open(grow_after_fstat_path.c_str(), O_WRONLY | O_APPEND);
        if (out >= 0) {
            // write may take fewer bytes than asked, so the loop resumes at the count already
            // done. An error or a zero count ends it.
            for (size_t done = 0; done < grow_after_fstat_by.size();) {
                ssize_t n = write(out, grow_after_fstat_by.data() + done,
                                  grow_after_fstat_by.size() - done);
                if (n <= 0) {
                    break;
                }
                done += (size_t)n;
            }
            close(out);
        }
        // Disarms even after a failed open or a cut write, so the growth is tried at most once.
        // The test reads the empty string as proof that the hook fired. The caller's st was filled
        // before the append and still shows the old size.
        grow_after_fstat_by.clear();
    }
    return ret;
}

namespace {

// unique_ptr calls its deleter for non-null pointers only, so an empty Json never reaches
// json_delete.
struct JsonDeleter {
    void operator()(cJSON *json) const { json_delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The returned Json owns the whole tree. A temporary one lives to the end of the full expression,
// so `json_number_get(parse("1").get())` may be written in one go, but a pointer into such a tree
// must not be kept past that expression.
Json parse(const char *text)
{
    return Json(json_parse(text));
}

// Returns the printed text as a string, or an empty string if the text and its terminator do not
// fit into room bytes. The default is 65536 bytes, so a larger document needs an explicit room.
// The room must be at least 1, as the first byte is written here.
std::string printed(const cJSON *json, size_t room = 1 << 16)
{
    std::vector<char> buf(room, '#');
    // Gives an empty result if the printer writes nothing at all, instead of a run of '#' without
    // an end.
    buf[0] = '\0';
    json_print(json, buf.data(), (uint32_t)room);
    return std::string(buf.data());
}

// The members of an object as the member iterator walks them.
std::vector<std::pair<std::string, std::string>> members(const cJSON *json)
{
    std::vector<std::pair<std::string, std::string>> walked;
    for (json_object_iter it = json_object_iter_begin(json); it.key;
         it = json_object_iter_next(it)) {
        // Key and value are copied as text, so the result stays usable after the tree changes. A
        // vector of pairs keeps the order and repeated keys, which a map would lose.
        walked.emplace_back(it.key, printed(it.item));
    }
    return walked;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// Makes a NaN of every infinity in the tree under item and its siblings.
void infinities_to_nan(cJSON *item)
{
    // Siblings are walked in the loop and children by recursion. Called with the root of a parsed
    // tree, which has no siblings, it covers exactly that tree; called with a member, it would
    // also change the members behind it.
    for (; item; item = item->next) {
        if (json_is_number(item) && isinf(json_number_get(item))) {
            cJSON_SetNumberValue(item, NAN);
        }
        // A scalar or an empty container has a null child, for which the loop ends at once.
        infinities_to_nan(item->child);
    }
}

// Each row is put to all five kind tests, so a test that also accepts a foreign kind fails. The
// JSON literal null is an item of none of the five kinds, and a null pointer must give false from
// each test instead of ending the program.
TEST(JsonKinds, EachKindTestAcceptsItsKindOnly)
{
    struct Row {
        const char *text;
        bool object, string, array, number, boolean;
    };
    const Row rows[] = {
        {"{}", true, false, false, false, false},
        {"[]", false, false, true, false, false},
        {"\"text\"", false, true, false, false, false},
        {"-2.5", false, false, false, true, false},
        {"true", false, false, false, false, true},
        {"false", false, false, false, false, true},
        {"null", false, false, false, false, false},
        {nullptr, false, false, false, false, false},  // no item at all
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text ? row.text : "(null item)");
        Json json = parse(row.text);
        // Only the row without text may lack a tree. Otherwise a text that fails to parse would
        // pass as a row of all false.
        ASSERT_EQ(json == nullptr, row.text == nullptr);
        EXPECT_EQ(json_is_object(json.get()), row.object);
        EXPECT_EQ(json_is_string(json.get()), row.string);
        EXPECT_EQ(json_is_array(json.get()), row.array);
        EXPECT_EQ(json_is_number(json.get()), row.number);
        EXPECT_EQ(json_is_bool(json.get()), row.boolean);
    }
}

TEST(JsonValues, AccessorsGiveTheItemsValue)
{
    EXPECT_TRUE(json_bool_get(parse("true").get()));
    EXPECT_FALSE(json_bool_get(parse("false").get()));
    EXPECT_EQ(json_number_get(parse("-2.5e3").get()), -2500.0);
    EXPECT_STREQ(json_string_get(parse("\"caf\\u00e9 \\\"x\\\"\"").get()), "caf\xc3\xa9 \"x\"");
}

TEST(JsonValues, StringSetCopiesTheText)
{
    Json json = parse("\"medium\"");
    std::string longer(100, 'L');
    json_string_set(json.get(), longer.c_str());
    // Changing the caller's buffer after the call exposes a setter that merely stored the pointer.
    longer[0] = 'X';
    EXPECT_EQ(json_string_get(json.get()), std::string(100, 'L'));

    json_string_set(json.get(), "short");
    EXPECT_STREQ(json_string_get(json.get()), "short");

    // A piece of the item's own text, and that text itself.
    json_string_set(json.get(), json_string_get(json.get()) + 2);
    // The new text started at offset 2 of the old "short", inside the storage being replaced. The
    // setter must therefore take its copy before it frees or overwrites the old text.
    EXPECT_STREQ(json_string_get(json.get()), "ort");
    json_string_set(json.get(), json_string_get(json.get()));
    EXPECT_STREQ(json_string_get(json.get()), "ort");
    // Empty text is a valid value; a null pointer, in contrast, ends the program, as the JsonDeath
    // test checks.
    json_string_set(json.get(), "");
    EXPECT_STREQ(json_string_get(json.get()), "");
}

// Parsing stops behind the first complete value and ignores the rest, so `{"a":1}}` gives the
// object and drops the surplus brace. Inside that value the syntax is strict: the trailing comma
// of `[1,]` costs the whole tree.
TEST(JsonParse, FirstValueCountsAndNonJsonGivesNull)
{
    struct Row {
        const char *text;
        const char *expected;  // printed result; null for no tree
    };
    const Row rows[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {" \t\r\n ", nullptr},
        {"{", nullptr},
        {"[1,]", nullptr},
        {"{\"a\" 1}", nullptr},
        {"nul", nullptr},
        {"'x'", nullptr},
        {"  42  ", "42"},
        {"[1, 2] trailing", "[1, 2]"},
        {"{\"a\":1}}", "{\n\t\"a\":\t1\n}"},
        {"\"x\"\"y\"", "\"x\""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text ? row.text : "(null text)");
        Json json = parse(row.text);
        if (!row.expected) {
            EXPECT_EQ(json, nullptr);
        } else {
            // ASSERT rather than EXPECT, as printing is pointless once the tree is null.
            ASSERT_NE(json, nullptr);
            EXPECT_EQ(printed(json.get()), row.expected);
        }
    }
}

// The exact text matters because stored files hold this layout. An array stays on one line yet
// counts as a nesting level: the object inside "ports" has its members at three tabs and its
// closing brace at two. An empty object still breaks the line before its brace, while an empty
// array is just `[]`.
TEST(JsonPrint, FormattedLayoutUsesTabsKeepsArraysInlineAndEndsAtTheValue)
{
    Json json = parse("{\"name\":\"wan\",\"ports\":[1,2.5,{\"x\":true,\"y\":[]}],"
                      "\"inner\":{\"deep\":{\"k\":null},\"empty\":{},\"list\":[\"a\",[false]]},"
                      "\"n\":-1e300}");
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(printed(json.get()),
              "{\n"
              "\t\"name\":\t\"wan\",\n"
              "\t\"ports\":\t[1, 2.5, {\n"
              "\t\t\t\"x\":\ttrue,\n"
              "\t\t\t\"y\":\t[]\n"
              "\t\t}],\n"
              "\t\"inner\":\t{\n"
              "\t\t\"deep\":\t{\n"
              "\t\t\t\"k\":\tnull\n"
              "\t\t},\n"
              "\t\t\"empty\":\t{\n"
              "\t\t},\n"
              "\t\t\"list\":\t[\"a\", [false]]\n"
              "\t},\n"
              "\t\"n\":\t-1e+300\n"
              "}");
    EXPECT_EQ(printed(parse("{}").get()), "{\n}");
}

// Each document is printed into every buffer length from 0 to two bytes past its text, which puts
// both sides of the limit under test. For `true`, with 4 bytes of text, length 0 leaves the buffer
// untouched, lengths 1 to 4 give an empty string, and 5 and 6 give the whole text.
TEST(JsonPrint, TextIsWrittenWhenItFitsElseTheBufferIsLeftEmpty)
{
    struct Row {
        const char *document;
        const char *text;  // cJSON's formatted layout
    };
    const Row rows[] = {
        {"{\"a\":[1,{\"b\":\"text\"}],\"c\":{},\"d\":-0.125}",
         "{\n\t\"a\":\t[1, {\n\t\t\t\"b\":\t\"text\"\n\t\t}],\n\t\"c\":\t{\n\t},\n\t\"d\":\t-0.125\n}"},
        {"[\"x\", [], {}]", "[\"x\", [], {\n\t}]"},
        {"\"a string\"", "\"a string\""},
        {"123.25", "123.25"},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
    };
    for (const Row &row : rows) {
        const char *document = row.document;
        Json json = parse(document);
        ASSERT_NE(json, nullptr);
        const std::string text = row.text;
        // A text of L bytes is printed into L + 1 bytes and refused by L.
        for (size_t len = 0; len <= text.size() + 2; len++) {
            SCOPED_TRACE(std::string(document) + " in " + std::to_string(len) + " bytes");
            // Exactly len bytes on the heap, so that the sanitizer build
            // catches a write past the length.
            std::unique_ptr<char[]> buf(new char[len + (len == 0)]);
            // The filler tells an untouched buffer, which still starts with '#', from one that was
            // deliberately emptied.
            memset(buf.get(), '#', len + (len == 0));
            json_print(json.get(), buf.get(), (uint32_t)len);
            if (len == 0) {
                // With a length of 0 not even a terminator may be written.
                EXPECT_EQ(buf[0], '#');
            } else if (len >= text.size() + 1) {
                EXPECT_EQ(std::string(buf.get()), text);
            } else {
                // A text that does not fit must not leave a truncated beginning that a caller
                // could take for a document.
                EXPECT_EQ(buf[0], '\0');
            }
        }
    }
}

TEST(JsonPrint, BooleansAndNullItem)
{
    char buf[10];
    json_print(parse("true").get(), buf, sizeof(buf));
    EXPECT_STREQ(buf, "true");
    json_print(parse("false").get(), buf, sizeof(buf));
    EXPECT_STREQ(buf, "false");
    json_print(nullptr, buf, sizeof(buf));
    EXPECT_STREQ(buf, "false");
}

// Objects compare as sets of members, arrays element by element in order, numbers by value, so 1
// equals 1.0. Keys respect case here, unlike in json_object_get. The two rows with an extra member
// "b", one on each side, catch a comparison that checks the members of one side only.
TEST(JsonEqual, KeysCompareWithCaseMembersInAnyOrder)
{
    struct Row {
        const char *a, *b;
        bool equal;
    };
    const Row rows[] = {
        {"{\"a\":1,\"b\":[1,2]}", "{\"b\":[1,2],\"a\":1}", true},
        {"{\"key\":1}", "{\"Key\":1}", false},
        {"{\"a\":{\"b\":\"x\"}}", "{\"a\":{\"b\":\"X\"}}", false},
        {"{\"a\":1}", "{\"a\":1,\"b\":2}", false},
        {"{\"a\":1,\"b\":2}", "{\"a\":1}", false},
        {"[1,2]", "[2,1]", false},
        {"1", "1.0", true},
        {"true", "false", false},
        {"null", "null", true},
        {"[]", "{}", false},
        {nullptr, "1", false},
        {"1", nullptr, false},
        {nullptr, nullptr, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.a ? row.a : "(null)") + " vs " + (row.b ? row.b : "(null)"));
        // A null item equals nothing, not even another null item, while two JSON null literals are
        // equal. Both temporary trees live until the comparison is done.
        EXPECT_EQ(json_is_equal(parse(row.a).get(), parse(row.b).get()), row.equal);
    }
}

TEST(JsonCopy, DeepCopySharesNothingWithItsSource)
{
    const char *text = "{\"s\":\"old\",\"list\":[1,{\"k\":\"v\"}],\"o\":{\"inner\":[true]}}";
    Json source = parse(text);
    Json copy(json_copy_new(source.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), source.get());
    EXPECT_EQ(printed(copy.get()), "{\n\t\"s\":\t\"old\",\n\t\"list\":\t[1, {\n\t\t\t\"k\":\t\"v\"\n\t\t}],"
                                   "\n\t\"o\":\t{\n\t\t\"inner\":\t[true]\n\t}\n}");

    // Replacing a string in the copy would show up in the source if the two shared the text.
    json_string_set(json_object_get(copy.get(), "s"), "a much longer new text");
    EXPECT_STREQ(json_string_get(json_object_get(source.get(), "s")), "old");

    // Released source: the sanitizer build catches any use of its memory.
    source.reset();
    // The whole copy is printed again, so that nested items and keys are read after the source is
    // gone, not just the changed string.
    EXPECT_EQ(printed(copy.get()),
              "{\n\t\"s\":\t\"a much longer new text\",\n\t\"list\":\t[1, {\n\t\t\t\"k\":\t\"v\"\n\t\t}],"
              "\n\t\"o\":\t{\n\t\t\"inner\":\t[true]\n\t}\n}");
}

// A copied member is a tree of its own that still carries its key.
TEST(JsonCopy, CopyOfAMemberKeepsItsKeyAndNullGivesNull)
{
    Json source = parse("{\"inner\":{\"x\":1}}");
    Json copy(json_copy_new(json_object_get(source.get(), "inner")));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->string, nullptr);
    EXPECT_STREQ(copy->string, "inner");
    // Same text but separate storage: source and copy are both deleted at the end of the test, and
    // a shared key would be freed twice.
    EXPECT_NE(copy->string, json_object_get(source.get(), "inner")->string);
    // Copying null gives null, and deleting null must return quietly, so callers need no check of
    // their own.
    EXPECT_EQ(json_copy_new(nullptr), nullptr);
    json_delete(nullptr);
}

// The three keys differ at most in case, so for a lookup they are one key. The parser nevertheless
// keeps all three members in document order, and the tests below pin which of them is found.
TEST(JsonObject, LookupAndRemovalIgnoreCaseAndFindTheFirstMember)
{
    Json json = parse("{\"a\":1,\"A\":2,\"a\":3}");
    EXPECT_EQ(members(json.get()), (Members{{"a", "1"}, {"A", "2"}, {"a", "3"}}));

    // Taken as a pointer, so that the lookups are checked for the very same item and not merely
    // for an equal value.
    cJSON *first = json_object_iter_begin(json.get()).item;
    EXPECT_EQ(json_object_get(json.get(), "a"), first);
    EXPECT_EQ(json_object_get(json.get(), "A"), first);
    EXPECT_EQ(json_object_get(json.get(), "b"), nullptr);

    // Removal hands the item over to the caller, who must delete it; here the Json does. It is the
    // original item, detached and not copied, as the pointer comparison shows.
    Json removed(json_object_remove(json.get(), "A"));
    ASSERT_EQ(removed.get(), first);
    EXPECT_STREQ(removed->string, "a");
    EXPECT_EQ(json_number_get(removed.get()), 1.0);
    EXPECT_EQ(members(json.get()), (Members{{"A", "2"}, {"a", "3"}}));
    // With the first member gone, "a" finds the member "A" with value 2, although a member spelled
    // exactly "a" follows it. Position decides, not the better match in case.
    EXPECT_EQ(json_number_get(json_object_get(json.get(), "a")), 2.0);

    // Removing an absent key gives null and leaves the members as they were.
    EXPECT_EQ(json_object_remove(json.get(), "b"), nullptr);
    EXPECT_EQ(members(json.get()), (Members{{"A", "2"}, {"a", "3"}}));
}

// json_key_compare says 0 for exactly the keys that a lookup finds: the
// expected verdicts are literal, and cJSON's own lookup must agree with
// each; the other keys are ordered, the same both ways round.
TEST(JsonObject, KeyCompareMatchesWhatALookupFinds)
{
    struct Row {
        const char *name;
        const char *key;
        bool found;
    };
    // The pairs "@" and "`", "[" and "{", "^" and "~" differ by 0x20 just as "Z" and "z" do. A
    // comparison that folds case by masking that bit would wrongly join them. The same holds for
    // the last bytes A9 and 89 of the accented letters, as only ASCII letters are folded.
    const Row rows[] = {
        {"eth0", "eth0", true},
        {"eth0", "ETH0", true},
        {"Is_Wan", "iS_wAN", true},
        {"eth0", "eth1", false},
        {"eth0", "eth00", false},
        {"eth00", "eth0", false},
        {"a", "", false},
        {"@", "`", false},   // 0x40 and 0x60: no letters
        {"[", "{", false},
        {"^", "~", false},
        {"Z", "z", true},
        {"\xC3\xA9", "\xC3\x89", false},  // e acute in UTF-8, small and capital
        {"\xC3\xA9", "\xC3\xA9", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " against " + row.key);
        int order = json_key_compare(row.name, row.key);
        // Only zero and the sign of the result are tested, so its size is free.
        EXPECT_EQ(order == 0, row.found);
        int reverse = json_key_compare(row.key, row.name);
        // Swapping the arguments must swap the sign. Without that a sort by this function would
        // have no consistent order.
        EXPECT_EQ(order < 0, reverse > 0);
        EXPECT_EQ(order > 0, reverse < 0);
        // An empty key ends the program in json_object_add, so the row with one is checked by
        // comparison alone.
        if (row.key[0] != '\0') {
            Json object(json_object_new());
            // The object takes over the parsed item, and deleting the object deletes it as well.
            json_object_add(object.get(), row.key, json_parse("1"));
            EXPECT_EQ(json_object_get(object.get(), row.name) != nullptr, row.found);
        }
    }
    // Keys that one lookup finds sort next to each other.
    EXPECT_LT(json_key_compare("ETH0", "eth1"), 0);
    // A plain byte comparison would put "eth0" behind "ETH1", because 'e' is 0x65 and 'E' is 0x45.
    // Here the digit has to decide.
    EXPECT_LT(json_key_compare("eth0", "ETH1"), 0);
    EXPECT_GT(json_key_compare("eth1", "ETH0"), 0);
}

TEST(JsonObject, AddAppendsUnderACopiedKeyAndKeepsAnOlderMember)
{
    Json json(json_object_new());
    ASSERT_NE(json, nullptr);
    char name[] = "key";
    json_object_add(json.get(), name, json_parse("1"));
    // Changing the caller's array shows whether the object kept its own copy of the key.
    name[0] = 'X';
    // Adding under a key that a lookup already finds does not replace the older member; both stay
    // in the object.
    json_object_add(json.get(), "KEY", json_parse("[2]"));
    json_object_add(json.get(), "other", json_parse("\"3\""));
    EXPECT_EQ(members(json.get()), (Members{{"key", "1"}, {"KEY", "[2]"}, {"other", "\"3\""}}));
    // The older member comes first and so hides the newer one from lookups. To replace a value, a
    // caller has to remove the old member before adding.
    EXPECT_EQ(json_number_get(json_object_get(json.get(), "Key")), 1.0);
}

TEST(JsonIterator, WalksEveryMemberAndEndsWithNullFields)
{
    Json empty = parse("{}");
    // For an empty object the first iterator is already the end: both fields null, which is what
    // the loop in members() stops on.
    json_object_iter end = json_object_iter_begin(empty.get());
    EXPECT_EQ(end.key, nullptr);
    EXPECT_EQ(end.item, nullptr);

    Json one = parse("{\"only\":7}");
    json_object_iter it = json_object_iter_begin(one.get());
    ASSERT_NE(it.item, nullptr);
    EXPECT_EQ(it.item, json_object_get(one.get(), "only"));
    // This is pointer equality on purpose: json_object_iter_next accepts an iterator only if its
    // key is the item's own key pointer, and refuses equal text stored elsewhere.
    EXPECT_EQ(it.key, it.item->string);  // the member's own key storage
    it = json_object_iter_next(it);
    EXPECT_EQ(it.key, nullptr);
    EXPECT_EQ(it.item, nullptr);
    // Stepping on from the end is allowed and stays at the end.
    it = json_object_iter_next(it);
    EXPECT_EQ(it.key, nullptr);
    EXPECT_EQ(it.item, nullptr);
}

TEST(JsonArray, LengthIndexAndAppend)
{
    Json array(json_array_new());
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(json_array_length(array.get()), 0u);
    // The array takes over each parsed element, so none is deleted here.
    for (const char *element : {"1", "\"two\"", "{\"three\":3}"}) {
        json_array_add(array.get(), json_parse(element));
    }
    // Adding a null item is ignored, as the length of 3 below shows. json_object_add differs:
    // there a null item ends the program.
    json_array_add(array.get(), nullptr);
    EXPECT_EQ(json_array_length(array.get()), 3u);
    EXPECT_EQ(json_number_get(json_array_get(array.get(), 0)), 1.0);
    // Printed on its own the object starts at depth 0, with its member at one tab. Printed within
    // the array, it lies one level deeper and has two.
    EXPECT_EQ(printed(json_array_get(array.get(), 2)), "{\n\t\"three\":\t3\n}");
    EXPECT_EQ(printed(array.get()), "[1, \"two\", {\n\t\t\"three\":\t3\n\t}]");
}

// A valid document of exactly size bytes: a string that fills the file.
std::string string_document(size_t size)
{
    // The size must be at least 2 for the quotes; below that the unsigned subtraction would wrap.
    // A size of 50 gives 48 letters between two quotes. Nothing in it needs escaping, so the
    // printed form is the same text, and the tests use it as the expected file content.
    return "\"" + std::string(size - 2, 'x') + "\"";
}

// Gives each test a fresh directory and removes it with all its content afterwards, so that no
// test sees another's files.
class JsonFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp replaces the X characters in place with the name it
        // chose.
        char name[] = "/tmp/json_document_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    // A path of exactly length bytes to the file name in the directory.
    std::string long_path(const char *name, size_t length) const
    {
        // Pads with "./" and at most one extra slash, neither of which changes the file meant. The
        // directory name has 30 bytes, so with the slash and "doc.json" 39 are taken. For 4095
        // bytes the room is 4056, filled by 2028 times "./"; for 4096 it is 4057, and the odd byte
        // becomes the extra slash.
        std::string prefix = dir_ + "/";
        // The length must cover at least directory, slash and name, as the unsigned result would
        // wrap otherwise.
        size_t room = length - prefix.size() - strlen(name);
        if (room % 2) {
            prefix += "/";
        }
        for (size_t i = 0; i < room / 2; i++) {
            prefix += "./";
        }
        return prefix + name;
    }

    static void write_file(const std::string &path, const std::string &content)
    {
        // Mode "w" empties an existing file, so each row of a test starts from its own content
        // alone. A failed ASSERT in this helper records the failure but returns only from the
        // helper, not from the calling test.
        FILE *file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // The byte count comes from the string's size, so zero bytes in the content are written
        // too.
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), file), content.size());
        ASSERT_EQ(fclose(file), 0);
    }

    static std::string read_file(const std::string &path)
    {
        std::string content;
        FILE *file = fopen(path.c_str(), "r");
        if (!file) {
            // A marker text, so that an absent file is not mistaken for an empty one.
            return "(missing)";
        }
        char chunk[65536];
        size_t got;
        while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) {
            content.append(chunk, got);
        }
        fclose(file);
        return content;
    }

    // Meant for a child process: the limit stays with the process.
    static int dump_with_size_limit(const cJSON *json, const std::string &file, rlim_t bytes)
    {
        // By default SIGXFSZ kills the process when a write passes the limit. Ignored, it lets the
        // write fail with an error that the code under test has to notice.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            // A value that the tests expect from no dump, so a failed setup cannot pass for an
            // expected failure.
            return -2;
        }
        return json_dump_to_file(json, file.c_str());
    }

    std::string dir_;
};

TEST_F(JsonFile, LoadsTheFirstValueOfTheFile)
{
    struct Row {
        // A std::string with an explicit length, because the last row holds a zero byte at which a
        // plain C string would end. The parser sees just `{"a":` of it, which is incomplete.
        std::string content;
        const char *expected;  // printed result; null for no tree
    };
    const Row rows[] = {
        {"", nullptr},
        {" \n", nullptr},
        {"not json", nullptr},
        {"[1, 2]\n", "[1, 2]"},
        {"{\"a\": 1} trailing {", "{\n\t\"a\":\t1\n}"},
        {std::string("{\"a\":\0 1}", 9), nullptr},  // a zero byte ends the text
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.content);
        write_file(path("doc.json"), row.content);
        Json json(json_parse_from_file(path("doc.json").c_str()));
        if (!row.expected) {
            EXPECT_EQ(json, nullptr);
        } else {
            ASSERT_NE(json, nullptr);
            EXPECT_EQ(printed(json.get()), row.expected);
        }
    }
}

TEST_F(JsonFile, MissingFileMissingDirectoryAndDirectoryGiveNull)
{
    EXPECT_EQ(json_parse_from_file(path("missing.json").c_str()), nullptr);
    EXPECT_EQ(json_parse_from_file(path("missing/doc.json").c_str()), nullptr);
    // A directory can be opened for reading, but reading from it fails, so this reaches a later
    // error path than the two absent paths.
    EXPECT_EQ(json_parse_from_file(dir_.c_str()), nullptr);
}

TEST_F(JsonFile, LargestFileIsParsedWhole)
{
    // One byte of the buffer remains for the terminator, so this is the largest size accepted. The
    // two quotes take two bytes more, which leaves JSON_FILE_BUFFER_SIZE - 3 letters in the
    // string.
    write_file(path("doc.json"), string_document(JSON_FILE_BUFFER_SIZE - 1));
    Json json(json_parse_from_file(path("doc.json").c_str()));
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(strlen(json_string_get(json.get())), size_t(JSON_FILE_BUFFER_SIZE - 3));
}

TEST_F(JsonFile, FileThatFillsTheBufferIsRefused)
{
    struct Row {
        size_t size;
        bool loaded;
    };
    // A short document padded with blanks: only the size decides.
    const Row rows[] = {
        {JSON_FILE_BUFFER_SIZE - 1, true},
        {JSON_FILE_BUFFER_SIZE, false},
        {JSON_FILE_BUFFER_SIZE + 1, false},
        {3 * JSON_FILE_BUFFER_SIZE, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.size);
        std::string content = "[1]";
        // Any cut behind the third byte would still parse as `[1]`. A null result therefore shows
        // that the loader refused the file and did not truncate it.
        content.resize(row.size, ' ');
        write_file(path("doc.json"), content);
        Json json(json_parse_from_file(path("doc.json").c_str()));
        EXPECT_EQ(json != nullptr, row.loaded);
    }
}

// A file that grows after it was measured is read on up to the same limit:
// whole below it, refused at it. A cut text would parse ("[1]" and blanks),
// so a read that stops short of the limit, or at the measured size, shows.
TEST_F(JsonFile, FileThatGrowsWhileReadIsReadUpToTheLimit)
{
    struct Row {
        size_t measured;  // the size when measured
        size_t grown;     // the size when read
        bool loaded;
    };
    const Row rows[] = {
        {3, 10, true},
        {3, JSON_FILE_BUFFER_SIZE - 1, true},
        {3, JSON_FILE_BUFFER_SIZE, false},
        {70000, JSON_FILE_BUFFER_SIZE + 1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.measured) + " grown to " + std::to_string(row.grown));
        std::string content = "[1]";
        content.resize(row.measured, ' ');
        write_file(path("doc.json"), content);
        grow_after_fstat_path = path("doc.json");
        // The hook is armed only after the file is written, so that the loader's own measurement
        // sets it off. In the first row the loader measures 3 bytes and then finds 10, as 7 blanks
        // are appended in between.
        grow_after_fstat_by.assign(row.grown - row.measured, ' ');
        Json json(json_parse_from_file(path("doc.json").c_str()));
        // If the loader never called fstat on this file, the row would test an ordinary load; this
        // check makes that visible.
        EXPECT_TRUE(grow_after_fstat_by.empty()) << "the file did not grow";
        // Disarms the hook in any case, so that a failed row cannot disturb the next one.
        grow_after_fstat_by.clear();
        EXPECT_EQ(json != nullptr, row.loaded);
    }
}

TEST_F(JsonFile, StoredFileHoldsExactlyTheFormattedTextAndLoadsEqual)
{
    // Covers what could change on the way through the file: escaped quotes, a newline in a string,
    // nested containers, and a number whose printed form differs from its source, -0.5e-3 becoming
    // -0.0005.
    Json json = parse("{\"name\":\"wan \\\"1\\\"\\n\",\"ports\":[1,2,{\"x\":true}],"
                      "\"inner\":{\"deep\":{\"k\":null,\"f\":-0.5e-3},\"list\":[]},\"b\":false}");
    ASSERT_NE(json, nullptr);
    // A longer earlier content must not survive behind the new text.
    write_file(path("doc.json"), std::string(5000, '#'));
    ASSERT_EQ(json_dump_to_file(json.get(), path("doc.json").c_str()), 0);
    const std::string text = "{\n\t\"name\":\t\"wan \\\"1\\\"\\n\",\n\t\"ports\":\t[1, 2, {\n\t\t\t\"x\":\ttrue\n\t\t}],"
                             "\n\t\"inner\":\t{\n\t\t\"deep\":\t{\n\t\t\t\"k\":\tnull,\n\t\t\t\"f\":\t-0.0005\n\t\t},"
                             "\n\t\t\"list\":\t[]\n\t},\n\t\"b\":\tfalse\n}";
    // Compared byte for byte: the file ends with the closing brace, with no newline or terminator
    // behind it.
    EXPECT_EQ(read_file(path("doc.json")), text);

    Json loaded(json_parse_from_file(path("doc.json").c_str()));
    EXPECT_EQ(printed(loaded.get()), text);
}

TEST_F(JsonFile, StoredTextMustFitTheFileBuffer)
{
    struct Row {
        size_t text_size;
        int result;
    };
    // Text and terminator fill the buffer at most.
    const Row rows[] = {
        {JSON_FILE_BUFFER_SIZE - 2, 0},
        {JSON_FILE_BUFFER_SIZE - 1, 0},
        {JSON_FILE_BUFFER_SIZE, -1},
        {JSON_FILE_BUFFER_SIZE + 1, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text_size);
        const std::string text = string_document(row.text_size);
        Json json = parse(text.c_str());
        // The earlier content shows whether a refused store touched the file. To leave "old" in
        // place, the text has to be found too large before the file is opened for truncation.
        write_file(path("doc.json"), "old");
        EXPECT_EQ(json_dump_to_file(json.get(), path("doc.json").c_str()), row.result);
        if (row.result == 0) {
            EXPECT_EQ(read_file(path("doc.json")), text);
            Json loaded(json_parse_from_file(path("doc.json").c_str()));
            // The default room of printed() is too small for these texts, and a text that does not
            // fit would come back empty.
            EXPECT_EQ(printed(loaded.get(), JSON_FILE_BUFFER_SIZE), text);
        } else {
            EXPECT_EQ(read_file(path("doc.json")), "old");
        }
    }
}

TEST_F(JsonFile, NumberThatIsNotFiniteIsNotStored)
{
    struct Row {
        const char *loaded;   // the file the tree comes from
        const char *member;   // the item stored: this member, or the whole tree
        int result;
        const char *stored;   // the file afterwards
        // Rows that leave this out keep their infinities as loaded.
        bool as_nan = false;  // the loaded infinities made NaNs
    };
    // 1e999 loads as an infinity, which cJSON would print as null, as it
    // prints a NaN, which no text loads as.
    const Row rows[] = {
        {"1e999", nullptr, -1, "old"},
        {"[1, -1e999]", nullptr, -1, "old"},
        {"{\"a\": {\"b\": [0, {\"c\": 1e999}]}}", nullptr, -1, "old"},
        {"1e999", nullptr, -1, "old", true},
        {"{\"a\": {\"b\": [0, {\"c\": 1e999}]}}", nullptr, -1, "old", true},
        {"[1e308, -1e308]", nullptr, 0, "[1e+308, -1e+308]"},
        {"[null, \"null\", -1e999]", nullptr, -1, "old"},
        {"[null, \"null\", 1]", nullptr, 0, "[null, \"null\", 1]"},
        // Only the stored item counts, not its siblings in the tree.
        {"{\"ok\": 2, \"bad\": 1e999}", "ok", 0, "2"},
        {"{\"ok\": 2, \"bad\": 1e999}", "bad", -1, "old"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.loaded) + (row.as_nan ? " as NaN" : ""));
        write_file(path("in.json"), row.loaded);
        Json json(json_parse_from_file(path("in.json").c_str()));
        ASSERT_NE(json, nullptr);
        // NaN cannot be written in a row's text, so it is put into the loaded tree.
        if (row.as_nan) {
            infinities_to_nan(json.get());
        }
        // A member is stored on its own while still linked to its siblings. The check for finite
        // numbers must descend into the stored item's children but not follow the item's own next
        // pointer, or "ok" would be refused because of "bad".
        const cJSON *item = row.member ? json_object_get(json.get(), row.member) : json.get();
        ASSERT_NE(item, nullptr);
        write_file(path("doc.json"), "old");
        EXPECT_EQ(json_dump_to_file(item, path("doc.json").c_str()), row.result);
        // After a refusal the file must still read "old"; a dump that prints first and checks
        // later would have overwritten it.
        EXPECT_EQ(read_file(path("doc.json")), row.stored);
    }
}

// A file that does not tell its size (here a pipe) is read up to the same
// limit as a regular one. All but the first row hold more than a pipe buffer
// (64 KiB), so the read must go on after the first part; a cut text would
// parse ("[1]" and blanks), so a read that stops short of the limit shows.
TEST_F(JsonFile, PipeIsReadUpToTheSameLimit)
{
    struct Row {
        size_t size;
        bool loaded;
    };
    const Row rows[] = {
        {3, true},
        {JSON_FILE_BUFFER_SIZE - 1, true},
        {JSON_FILE_BUFFER_SIZE, false},
        {JSON_FILE_BUFFER_SIZE + 1, false},
    };
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.size);
        std::string content = "[1]";
        content.resize(row.size, ' ');
        // The writer gives up quietly once the reader has had enough: its
        // SIGPIPE is blocked, so the write just fails.
        std::thread writer([&] {
            // The mask belongs to this thread alone, so the rest of the program keeps its handling
            // of SIGPIPE. A signal left pending here goes away with the thread.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            // Opening a FIFO for writing waits until a reader opens it, and the reader's open
            // waits for a writer. That is why the writer needs a thread of its own.
            int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0) {
                return;
            }
            for (size_t done = 0; done < content.size();) {
                ssize_t n = write(fd, content.data() + done, content.size() - done);
                if (n <= 0) {
                    break;
                }
                done += (size_t)n;
            }
            // Closing the last write end gives the reader its end of file; without it a load below
            // the limit would wait forever.
            close(fd);
        });
        Json json(json_parse_from_file(fifo.c_str()));
        // The thread uses content by reference, so it must end before the row does. It also keeps
        // a late writer from mixing its bytes into the next row's load through the same FIFO.
        writer.join();
        EXPECT_EQ(json != nullptr, row.loaded);
    }
}

// A kernel file reports a size of 0 and answers only a read at its start: it
// is read whole from there, as a pipe is. The oracle is one plain read.
TEST_F(JsonFile, KernelFileIsReadFromItsStart)
{
    const char *const files[] = {
        "/proc/sys/kernel/pid_max",
        "/proc/sys/vm/max_map_count",
        "/proc/sys/fs/file-max",
    };
    for (const char *file : files) {
        SCOPED_TRACE(file);
        struct stat st;
        // These checks secure the premise of the test: a regular file that reports size 0. Were
        // that not so, the load would pass without exercising the case.
        ASSERT_EQ(stat(file, &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode));
        ASSERT_EQ(st.st_size, 0);
        // The read below takes at most 63 bytes, so the last zero stays as terminator for strtod.
        char text[64] = {0};
        int fd = open(file, O_RDONLY);
        ASSERT_GE(fd, 0);
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        // More than one digit, so that a load of the first byte alone shows.
        ASSERT_GT(got, 2);
        Json json(json_parse_from_file(file));
        ASSERT_NE(json, nullptr);
        ASSERT_TRUE(json_is_number(json.get()));
        // strtod stops at the newline behind the digits, just as the loader ignores what follows
        // the first value.
        EXPECT_EQ(json_number_get(json.get()), strtod(text, nullptr));
    }
}

TEST_F(JsonFile, StoringIntoAMissingDirectoryFails)
{
    Json json = parse("[1]");
    EXPECT_EQ(json_dump_to_file(json.get(), path("missing/doc.json").c_str()), -1);
    // The failed store must not have created the directory on its way.
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(JsonFile, ShortWriteFails)
{
    struct Row {
        size_t text_size;
        int result;
    };
    // Under a file size limit of 100 bytes: a text held back by the stream's
    // buffer fails as well as one written straight through.
    const Row rows[] = {{50, 0}, {1000, -1}, {100000, -1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text_size);
        Json json = parse(string_document(row.text_size).c_str());
        const std::string file = path("doc.json");
        // EXPECT_EXIT runs the statement in a child process, which keeps the lowered limit out of
        // the other tests. The child compares the result itself and reports a match as status 0,
        // since an exit status cannot carry -1. _exit skips the exit handlers and stream flushing
        // inherited from the parent.
        EXPECT_EXIT(_exit(dump_with_size_limit(json.get(), file, 100) == row.result ? 0 : 1),
                    ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(JsonFile, PathOfLongestLengthIsUsable)
{
    // PATH_MAX counts the terminating zero, so PATH_MAX - 1 is the longest path that can be used.
    const std::string file = long_path("doc.json", PATH_MAX - 1);
    ASSERT_EQ(file.size(), size_t(PATH_MAX - 1));
    Json json = parse("{\"a\":[1,2]}");
    ASSERT_EQ(json_dump_to_file(json.get(), file.c_str()), 0);
    // Read back through the short path, which shows that the padded one named the same file.
    EXPECT_EQ(read_file(path("doc.json")), "{\n\t\"a\":\t[1, 2]\n}");
    Json loaded(json_parse_from_file(file.c_str()));
    EXPECT_EQ(printed(loaded.get()), "{\n\t\"a\":\t[1, 2]\n}");
}

TEST_F(JsonFile, PathOfPathMaxBytesEndsTheProgram)
{
    // One byte more than in the test before. strnlen then returns PATH_MAX, the assertion fails,
    // and the program ends instead of returning an error.
    const std::string file = long_path("doc.json", PATH_MAX);
    ASSERT_EQ(file.size(), size_t(PATH_MAX));
    Json json = parse("[1]");
    EXPECT_DEATH(json_parse_from_file(file.c_str()),
                 json_assertion_pattern("json_parse_from_file",
                                        "file_path && (strnlen(file_path, PATH_MAX) < PATH_MAX)"));
    EXPECT_DEATH(
        json_dump_to_file(json.get(), file.c_str()),
        json_assertion_pattern("json_dump_to_file",
                               "json && file_path && (strnlen(file_path, PATH_MAX) < PATH_MAX)"));
}

TEST(JsonDeath, MisuseEndsTheProgramWithTheAssertion)
{
    Json object = parse("{\"a\":1,\"b\":2}");
    Json array = parse("[1,2]");
    Json number = parse("1");
    Json string = parse("\"s\"");
    // These point into the object's tree and serve to build iterators by hand. The array
    // copied_key has the same text as a's key but other storage.
    cJSON *a = json_object_get(object.get(), "a");
    cJSON *b = json_object_get(object.get(), "b");
    char copied_key[] = "a";

    // Members without key text, which only direct cJSON calls can build.
    Json keyless_first(json_object_new());
    cJSON_AddItemToArray(keyless_first.get(), json_parse("1"));
    // The first member has a key, so json_object_iter_begin succeeds, and the failure comes from
    // the step onto the second one. With keyless_first the very first step fails.
    Json keyless_second = parse("{\"a\":1}");
    cJSON_AddItemToArray(keyless_second.get(), json_parse("2"));

    const char *object_name = "json_is_object(json) && name && (strlen(name) > 0)";
    const char *object_add = "json_is_object(json) && name && (strlen(name) > 0) && item";
    // Two checks of the same rule: iter is the iterator handed in by the caller, s the one about
    // to be returned. The variable name in the message tells which of them failed.
    const char *iter_entry = "json_object_iter_is_valid(iter)";
    const char *iter_result = "json_object_iter_is_valid(s)";
    const char *index = "json_is_array(json) && (index < json_array_length(json))";
    const char *dump = "json && file_path && (strnlen(file_path, PATH_MAX) < PATH_MAX)";
    // The expression is the assertion's source text as it appears in the message, so changing a
    // condition in the code under test means changing it here as well.
    struct Row {
        const char *function;
        const char *expression;
        // Stored as a function so that nothing runs while the table is built. The lambdas hold
        // references to the trees above, which must outlive the rows.
        std::function<void()> call;
    };
    const Row rows[] = {
        {"json_object_iter_begin", "json && json_is_object(json)",
         [] { json_object_iter_begin(nullptr); }},
        {"json_object_iter_begin", "json && json_is_object(json)",
         [&] { json_object_iter_begin(array.get()); }},
        {"json_object_iter_begin", iter_result,
         [&] { json_object_iter_begin(keyless_first.get()); }},
        {"json_object_iter_next", iter_entry,
         [&] { json_object_iter_next({copied_key, a}); }},  // equal text, other storage
        {"json_object_iter_next", iter_entry, [&] { json_object_iter_next({b->string, a}); }},
        {"json_object_iter_next", iter_entry, [&] { json_object_iter_next({a->string, nullptr}); }},
        {"json_object_iter_next", iter_entry, [&] { json_object_iter_next({nullptr, a}); }},
        {"json_object_iter_next", iter_result,
         [&] { json_object_iter_next(json_object_iter_begin(keyless_second.get())); }},
        {"json_object_get", object_name, [] { json_object_get(nullptr, "a"); }},
        {"json_object_get", object_name, [&] { json_object_get(array.get(), "a"); }},
        {"json_object_get", object_name, [&] { json_object_get(object.get(), nullptr); }},
        {"json_object_get", object_name, [&] { json_object_get(object.get(), ""); }},
        {"json_key_compare", "a && b", [] { json_key_compare(nullptr, "a"); }},
        {"json_key_compare", "a && b", [] { json_key_compare("a", nullptr); }},
        {"json_object_remove", object_name, [&] { json_object_remove(string.get(), "a"); }},
        {"json_object_remove", object_name, [&] { json_object_remove(object.get(), ""); }},
        {"json_object_add", object_add,
         [&] { json_object_add(array.get(), "a", json_parse("1")); }},
        {"json_object_add", object_add, [&] { json_object_add(object.get(), "", json_parse("1")); }},
        {"json_object_add", object_add, [&] { json_object_add(object.get(), "c", nullptr); }},
        {"json_string_get", "json_is_string(json)", [&] { json_string_get(number.get()); }},
        {"json_string_get", "json_is_string(json)", [] { json_string_get(nullptr); }},
        {"json_string_set", "json_is_string(json) && str",
         [&] { json_string_set(string.get(), nullptr); }},
        {"json_string_set", "json_is_string(json) && str",
         [&] { json_string_set(number.get(), "x"); }},
        {"json_bool_get", "json_is_bool(json)", [&] { json_bool_get(number.get()); }},
        {"json_number_get", "json_is_number(json)", [&] { json_number_get(string.get()); }},
        {"json_array_length", "json_is_array(json)", [&] { json_array_length(object.get()); }},
        {"json_array_add", "json_is_array(json)",
         [&] { json_array_add(object.get(), json_parse("1")); }},
        {"json_array_get", index, [&] { json_array_get(array.get(), 2); }},
        {"json_array_get", index, [&] { json_array_get(object.get(), 0); }},
        {"json_parse_from_file", "file_path && (strnlen(file_path, PATH_MAX) < PATH_MAX)",
         [] { json_parse_from_file(nullptr); }},
        {"json_dump_to_file", dump, [] { json_dump_to_file(nullptr, "/tmp/never-written"); }},
        {"json_dump_to_file", dump, [&] { json_dump_to_file(array.get(), nullptr); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.function) + ": " + row.expression);
        // The call runs in a child process that dies in it, so the trees of the parent stay
        // unchanged and can serve all rows. The pattern is built from function and expression, so
        // dying for some other reason does not pass.
        EXPECT_DEATH(row.call(), json_assertion_pattern(row.function, row.expression));
    }
    // The last index is fine.
    EXPECT_EQ(json_number_get(json_array_get(array.get(), 1)), 2.0);
}

}  // namespace
