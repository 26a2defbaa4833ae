// Selecting the WAN interfaces from the network configuration, whatever the
// configuration holds, and handing their names to the shell literally.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JSON.h"
#include "StrToHex_test.h"

// Every malloc that this program's own code makes, the daemon's and its
// JSON layer's included (not one inside a shared library), passes here
// (linked with --wrap=malloc): armed, the next one fails, and the refusal
// is counted. The first allocation of a selection is its index of
// the members, so that a selection that is armed meets a machine without
// memory for it.
static bool refuse_next_malloc;
static int mallocs_refused;
extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
    if (refuse_next_malloc) {
        refuse_next_malloc = false;
        mallocs_refused++;
        return nullptr;
    }
    return __real_malloc(size);
}

namespace {

struct WanCase {
    const char *name;
    std::string config;  // the file's text; parsed here as the daemon parses it
    std::vector<std::string> wans;
};

// refuse_index: the selection's first allocation (its index) fails; the
// refusal must have happened when the file has a member in "ethernets".
std::vector<std::string> select_wans(const std::string &config, bool refuse_index = false)
{
    cJSON *doc = json_parse(config.c_str());
    WanList list;
    memset(&list, 0x5A, sizeof list);
    mallocs_refused = 0;
    refuse_next_malloc = refuse_index;
    int count = wans_ifname_select(doc, &list);
    refuse_next_malloc = false;
    if (refuse_index) {
        const cJSON *network = json_is_object(doc) ? json_object_get(doc, "network") : nullptr;
        const cJSON *ethernets =
            json_is_object(network) ? json_object_get(network, "ethernets") : nullptr;
        bool has_members = json_is_object(ethernets) && ethernets->child;
        EXPECT_EQ(mallocs_refused, has_members ? 1 : 0);
    }
    json_delete(doc);
    EXPECT_EQ(count, list.count);
    EXPECT_GE(list.count, 0);
    EXPECT_LE(list.count, WAN_IFNAME_MAX);
    std::vector<std::string> names;
    for (int i = 0; i < list.count; i++) {
        EXPECT_LT(strnlen(list.names[i], WAN_IFNAME_SIZE), (size_t)WAN_IFNAME_SIZE);
        names.emplace_back(list.names[i]);
    }
    return names;
}

std::string ethernets(const std::string &members)
{
    return R"({"network": {"ethernets": {)" + members + "}}}";
}

class WanSelection : public testing::TestWithParam<WanCase> {};

TEST_P(WanSelection, Names)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(select_wans(GetParam().config), GetParam().wans);
    testing::internal::GetCapturedStdout();
}

// Without memory for the index each member is looked up on its own: the
// same names.
TEST_P(WanSelection, NamesWithoutMemoryForTheIndex)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(select_wans(GetParam().config, true), GetParam().wans);
    testing::internal::GetCapturedStdout();
}

const std::string seven_wans = ethernets(
    R"("e1": {"is_wan": true}, "e2": {"is_wan": true}, "e3": {"is_wan": true},
       "e4": {"is_wan": true}, "e5": {"is_wan": true}, "e6": {"is_wan": true},
       "e7": {"is_wan": true})");

// Filler members between two keys that one lookup finds, so that the
// second lies far from the first.
std::string filler(int count)
{
    std::string members;
    for (int i = 0; i < count; i++)
        members += "\"f" + std::to_string(i) + "\": {\"is_wan\": false},";
    return members;
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, WanSelection,
    testing::Values(
        WanCase{"only_second_of_three",
                ethernets(R"("eth0": {"is_wan": false}, "eth1": {"is_wan": true}, "eth2": {})"),
                {"eth1"}},
        WanCase{"document_order",
                ethernets(R"("lan9": {"is_wan": true, "mtu": 1500}, "eth0": {"is_wan": true})"),
                {"lan9", "eth0"}},
        WanCase{"string_true_is_not_wan", ethernets(R"("eth0": {"is_wan": "true"})"), {}},
        WanCase{"number_one_is_not_wan", ethernets(R"("eth0": {"is_wan": 1})"), {}},
        WanCase{"null_is_not_wan", ethernets(R"("eth0": {"is_wan": null})"), {}},
        WanCase{"missing_after_selected",
                ethernets(R"("eth0": {"is_wan": true}, "eth1": {"mtu": 1500})"), {"eth0"}},
        WanCase{"empty_ethernets", ethernets(""), {}},
        WanCase{"any_letter_case",
                R"({"NETWORK": {"Ethernets": {"eth0": {"IS_WAN": true}}}})", {"eth0"}},
        // Keys that differ only in case both resolve to the first entry.
        WanCase{"case_twins_follow_the_first",
                ethernets(R"("eth0": {"is_wan": true}, "ETH0": {"is_wan": false})"),
                {"eth0", "ETH0"}},
        WanCase{"case_twins_first_not_wan",
                ethernets(R"("eth0": {"is_wan": false}, "ETH0": {"is_wan": true})"), {}},
        // A repeated key finds the first of its members, as a case twin does.
        WanCase{"duplicate_keys_follow_the_first",
                ethernets(R"("eth0": {"is_wan": true}, "eth1": {}, "eth0": {"is_wan": false})"),
                {"eth0", "eth0"}},
        WanCase{"duplicate_keys_first_not_wan",
                ethernets(R"("eth0": {"is_wan": false}, "eth0": {"is_wan": true})"), {}},
        WanCase{"case_twin_of_a_non_object",
                ethernets(R"("eth0": [1], "Eth0": {"is_wan": true}, "eth1": {"is_wan": true})"),
                {"eth1"}},
        WanCase{"interleaved_twins_keep_document_order",
                ethernets(R"("a": {"is_wan": true}, "b": {"is_wan": false}, "c": {"is_wan": true},
                             "B": {"is_wan": true}, "A": {"is_wan": false}, "aA": {"is_wan": true},
                             "Aa": {}, "AA": {"is_wan": false})"),
                {"a", "c", "A", "aA", "Aa", "AA"}},
        WanCase{"three_spellings_first_wins",
                ethernets(R"("Wan": {"is_wan": true}, "WAN": {"is_wan": false}, "wan": "x")"),
                {"Wan", "WAN", "wan"}},
        // Only ASCII letters fold: the two UTF-8 spellings of e acute and
        // other bytes next to the letters are different keys.
        WanCase{"only_ascii_letters_fold",
                ethernets(R"("\u00e9": {"is_wan": false}, "\u00c9": {"is_wan": true},
                             "@": {"is_wan": false}, "`": {"is_wan": true},
                             "[": {"is_wan": false}, "{": {"is_wan": true})"),
                {"\xC3\x89", "`", "{"}},
        WanCase{"twins_far_apart",
                ethernets(R"("eth0": {"is_wan": false}, "lan0": {"is_wan": true}, )" +
                          filler(3000) + R"("ETH0": {"is_wan": true}, "LAN0": {})"),
                {"lan0", "LAN0"}},
        WanCase{"is_wan_of_other_types",
                ethernets(R"("a": {"is_wan": false}, "b": {"is_wan": 0}, "c": {"is_wan": "false"},
                             "d": {"is_wan": {}}, "e": {"is_wan": []}, "f": {"is_wan": "TRUE"},
                             "g": {"is_wan": 1.0}, "h": {"IS_WAN": true})"),
                {"h"}},
        WanCase{"is_wan_repeated_first_counts",
                ethernets(R"("a": {"is_wan": false, "IS_WAN": true}, "b": {"Is_Wan": true, "is_wan": false})"),
                {"b"}},
        WanCase{"seventh_wan_is_a_twin",
                ethernets(R"("e1": {"is_wan": true}, "e2": {"is_wan": true}, "e3": {"is_wan": true},
                             "e4": {"is_wan": true}, "e5": {"is_wan": true}, "E1": {},
                             "e7": {"is_wan": true})"),
                {"e1", "e2", "e3", "e4", "e5", "E1"}},
        WanCase{"long_names_and_their_twins_skipped",
                ethernets(R"("abcdefghijabcdefghijabcdefghijXY": {"is_wan": true},
                             "ABCDEFGHIJABCDEFGHIJABCDEFGHIJXY": {"is_wan": false}, "e": {"is_wan": true})"),
                {"e"}},
        // Shapes a broken configuration may have: never a lookup on a
        // value that is not an object.
        WanCase{"not_json", "this is not json", {}},
        WanCase{"root_is_array", R"([{"network": {}}])", {}},
        WanCase{"root_is_string", R"("network")", {}},
        WanCase{"no_network", R"({"system": {}})", {}},
        WanCase{"network_is_array", R"({"network": [1, 2]})", {}},
        WanCase{"ethernets_is_string", R"({"network": {"ethernets": "eth0"}})", {}},
        WanCase{"ethernets_is_null", R"({"network": {"ethernets": null}})", {}},
        WanCase{"entry_is_not_object",
                ethernets(R"("eth0": true, "eth1": [true], "eth2": "x", "eth3": {"is_wan": true})"),
                {"eth3"}},
        WanCase{"empty_name", ethernets(R"("": {"is_wan": true}, "eth0": {"is_wan": true})"), {"eth0"}},
        // An "is_wan" too long for the print buffer never counts, and no
        // text of the entry before it does either.
        WanCase{"long_is_wan_after_selected",
                ethernets(R"("eth0": {"is_wan": true}, "eth1": {"is_wan": [true, true, true, true]},
                             "eth2": {"is_wan": {"true": true}}, "eth3": {"is_wan": "truetruetrue"})"),
                {"eth0"}},
        WanCase{"is_wan_array_of_true", ethernets(R"("eth0": {"is_wan": [true]})"), {}},
        WanCase{"at_most_six", seven_wans, {"e1", "e2", "e3", "e4", "e5", "e6"}},
        WanCase{"name_of_31_bytes_kept",
                ethernets(R"("abcdefghijabcdefghijabcdefghijX": {"is_wan": true})"),
                {"abcdefghijabcdefghijabcdefghijX"}},
        WanCase{"name_of_32_bytes_skipped",
                ethernets(R"("abcdefghijabcdefghijabcdefghijXY": {"is_wan": true}, "eth0": {"is_wan": true})"),
                {"eth0"}},
        WanCase{"hostile_names_kept_as_written",
                ethernets(R"json("$(touch /tmp/x)": {"is_wan": true}, "a'b;c d`e\nf": {"is_wan": true})json"),
                {"$(touch /tmp/x)", "a'b;c d`e\nf"}}),
    [](const testing::TestParamInfo<WanCase> &info) { return std::string(info.param.name); });

TEST(WanSelection, ReportsWhatItSkips)
{
    testing::internal::CaptureStdout();
    select_wans(seven_wans);
    select_wans(ethernets(R"("abcdefghijabcdefghijabcdefghijXY": {"is_wan": true})"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "wans_ifname_init: more than 6 wan ifnames, the rest are skipped\n"
              "wans_ifname_init: wan ifname longer than 31 bytes is skipped\n");

    // Many long names and many WAN entries beyond the sixth: one report
    // each per call, in the order they first happen; the names still go on.
    std::string members = R"("e1": {"is_wan": true},)";
    for (int i = 0; i < 500; i++)
        members += "\"" + std::string(40, 'x') + std::to_string(i) + R"(": {"is_wan": true},)";
    members += R"("e2": {"is_wan": true}, "e3": {"is_wan": true}, "e4": {"is_wan": true},
                  "e5": {"is_wan": true}, "e6": {"is_wan": true}, "e7": {"is_wan": true},
                  "e8": {"is_wan": true})";
    testing::internal::CaptureStdout();
    std::vector<std::string> names = select_wans(ethernets(members));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "wans_ifname_init: wan ifname longer than 31 bytes is skipped\n"
              "wans_ifname_init: more than 6 wan ifnames, the rest are skipped\n");
    EXPECT_EQ(names, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5", "e6"}));
}

TEST(WanSelection, NullDocumentGivesNoNames)
{
    WanList list;
    list.count = 3;
    EXPECT_EQ(wans_ifname_select(nullptr, &list), 0);
    EXPECT_EQ(list.count, 0);
}

// The quoted name, run through the shell, arrives as one literal argument
// and runs nothing.
class ShellQuote : public testing::TestWithParam<const char *> {};

TEST_P(ShellQuote, ArrivesLiterally)
{
    const char *name = GetParam();
    char quoted[QUOTED_IFNAME_SIZE];
    ASSERT_EQ(shell_quote(quoted, sizeof quoted, name), 0);
    char output[256];
    // Print the arguments one per line between markers: exactly one
    // argument must arrive, and it must be the name.
    ASSERT_GE(run_cmd_get_output_str(output, sizeof output, "printf '<%%s>' %s", quoted), 0);
    EXPECT_EQ(std::string(output), "<" + std::string(name) + ">");
}

INSTANTIATE_TEST_SUITE_P(Names, ShellQuote,
                         testing::Values("eth0", "$(echo injected)", "`echo injected`",
                                         "a;echo injected", "two words", "new\nline", "it's",
                                         "'''''''''''''''''''''''''''''''", "\\n$HOME*?[a]",
                                         ""));

TEST(ShellQuote, RefusesWhatDoesNotFit)
{
    char quoted[8];
    EXPECT_EQ(shell_quote(quoted, sizeof quoted, "abcde"), 0);  // 'abcde' and terminator
    EXPECT_STREQ(quoted, "'abcde'");
    EXPECT_EQ(shell_quote(quoted, sizeof quoted, "abcdef"), -1);
    EXPECT_EQ(shell_quote(quoted, sizeof quoted, "ab'"), -1);   // 'ab'\''' needs 9

    // The longest name of a list, 31 single quotes: 31 * 4 + 2 bytes and the
    // terminator, the room that the daemon keeps for any name.
    const std::string quotes(WAN_IFNAME_SIZE - 1, '\'');
    char longest[127];
    EXPECT_EQ(shell_quote(longest, sizeof longest, quotes.c_str()), 0);
    EXPECT_EQ(shell_quote(longest, sizeof longest - 1, quotes.c_str()), -1);
    EXPECT_EQ(QUOTED_IFNAME_SIZE, 127);
}

}  // namespace
