// Selecting the WAN interfaces from the network configuration, whatever the
// configuration holds, and handing their names to the shell literally.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JSON.h"
#include "StrToHex_test.h"

namespace {

struct WanCase {
    const char *name;
    std::string config;  // the file's text; parsed here as the daemon parses it
    std::vector<std::string> wans;
};

std::vector<std::string> select_wans(const std::string &config)
{
    cJSON *doc = json_parse(config.c_str());
    WanList list;
    memset(&list, 0x5A, sizeof list);
    int count = wans_ifname_select(doc, &list);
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

const std::string seven_wans = ethernets(
    R"("e1": {"is_wan": true}, "e2": {"is_wan": true}, "e3": {"is_wan": true},
       "e4": {"is_wan": true}, "e5": {"is_wan": true}, "e6": {"is_wan": true},
       "e7": {"is_wan": true})");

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
