// Fuzz target: the bytes of the network configuration file through the WAN
// selection, parsed as the daemon's loader parses them (the text up to the
// first zero byte; a file of the loader's buffer size or more is refused).
//
// Never an assertion; at most 6 names of at most 31 bytes; exactly the names
// that the selection rule gives; each name quoted for the shell so that the
// shell reads it back unchanged, in a sampling command short enough to run;
// and quoting never writes past its buffer.
#include <string>
#include <vector>

#include "JSON.h"
#include "StrToHex_test.h"
#include "fuzz_check.h"

namespace {

// The daemon's sampling command for a WAN interface, as it stands in
// src/StrToHex_test.cpp.
#define WAN_SAMPLE_COMMAND                                                                     \
    "echo $(timeout 2 bmon -o format:fmt='$(element:name) $(attr:txrate:bytes) "              \
    "$(attr:rxrate:bytes)\n' -p  %s)"

// The selection rule, written out on cJSON itself: in "network"/"ethernets",
// in document order, every member whose key (looked up without regard to
// case) finds an object entry whose "is_wan" is the value true; names of 32
// bytes or more skipped; no more than six.
std::vector<std::string> expected_wans(const cJSON *doc)
{
    std::vector<std::string> names;
    const cJSON *network = cJSON_IsObject(doc) ? cJSON_GetObjectItem(doc, "network") : nullptr;
    const cJSON *ethernets =
        cJSON_IsObject(network) ? cJSON_GetObjectItem(network, "ethernets") : nullptr;
    if (!cJSON_IsObject(ethernets))
        return names;
    for (const cJSON *member = ethernets->child; member; member = member->next) {
        const char *key = member->string;
        if (key[0] == '\0')
            continue;
        const cJSON *entry = cJSON_GetObjectItem(ethernets, key);
        if (!cJSON_IsObject(entry) || !cJSON_IsTrue(cJSON_GetObjectItem(entry, "is_wan")))
            continue;
        if (strlen(key) >= WAN_IFNAME_SIZE)
            continue;
        if (names.size() == WAN_IFNAME_MAX)
            break;
        names.push_back(key);
    }
    return names;
}

// Reads a word as the shell does when it is made only of single-quoted
// pieces and escaped single quotes ('...'\''...'). False for anything else:
// the quoting must leave the shell nothing to interpret.
bool shell_unquote(const char *quoted, std::string &word)
{
    word.clear();
    const char *c = quoted;
    if (*c != '\'')
        return false;
    while (*c) {
        if (c[0] == '\\' && c[1] == '\'') {
            word += '\'';
            c += 2;
        } else if (*c == '\'') {
            const char *end = strchr(c + 1, '\'');
            if (!end)
                return false;
            word.append(c + 1, end);
            c = end + 1;
        } else {
            return false;
        }
    }
    return true;
}

// Quotes name into exact-size heap buffers: refused, without a write past
// the buffer, below the room it needs; read back unchanged with that room.
void check_quoting(const std::string &name)
{
    std::vector<char> ample(4 * name.size() + 3);
    FUZZ_CHECK(shell_quote(ample.data(), ample.size(), name.c_str()) == 0);
    std::string word;
    FUZZ_CHECK(shell_unquote(ample.data(), word));
    FUZZ_CHECK(word == name);

    size_t room = strlen(ample.data()) + 1;
    for (size_t size : {room, room - 1, (size_t)0, (size_t)1, (size_t)2}) {
        if (size > room)
            continue;
        char *buf = static_cast<char *>(malloc(size ? size : 1));
        int ret = shell_quote(buf, size, name.c_str());
        FUZZ_CHECK(ret == (size == room ? 0 : -1));
        if (ret == 0)
            FUZZ_CHECK(strcmp(buf, ample.data()) == 0);
        free(buf);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The selection reports skipped names on standard output: keep the
    // fuzzer's own output readable.
    FUZZ_CHECK(freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= JSON_FILE_BUFFER_SIZE)
        return 0;
    std::string text = text_of(data, size);
    cJSON *doc = json_parse(text.c_str());

    WanList list;
    memset(&list, 0xA5, sizeof list);
    int count = wans_ifname_select(doc, &list);
    FUZZ_CHECK(count == list.count);
    FUZZ_CHECK(count >= 0 && count <= WAN_IFNAME_MAX);

    std::vector<std::string> expected = expected_wans(doc);
    FUZZ_CHECK((size_t)count == expected.size());
    for (int i = 0; i < count; i++) {
        size_t length = strnlen(list.names[i], WAN_IFNAME_SIZE);
        FUZZ_CHECK(length > 0 && length < WAN_IFNAME_SIZE);
        FUZZ_CHECK(expected[i] == list.names[i]);
        // The daemon's own buffer for a quoted name, and its sampling
        // command: a name never makes the command too long to run, which
        // would end the daemon.
        char quoted[4 * WAN_IFNAME_SIZE + 2];
        FUZZ_CHECK(shell_quote(quoted, sizeof quoted, list.names[i]) == 0);
        FUZZ_CHECK(snprintf(nullptr, 0, WAN_SAMPLE_COMMAND, quoted) < COMMAND_TEXT_SIZE);
        check_quoting(list.names[i]);
    }

    // Any text, not only selected names, quotes safely.
    check_quoting(text.substr(0, 4 * WAN_IFNAME_SIZE));

    json_delete(doc);
    return 0;
}
