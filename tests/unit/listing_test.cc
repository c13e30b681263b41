/*
 * Checks the reading of a directory listing, one entry per call, out of a plain character buffer.
 * The first line gives the directory; each later line holds size, flag and name, and yields the
 * joined path, with size -1 when the flag is not 0. The parser keeps its place in the cursor and
 * cuts the buffer as it goes, so a buffer and its cursor belong together and every parse needs a
 * fresh copy of the text.
 */
#include "files/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nuv {
namespace {

using Entries = std::vector<std::pair<std::string, int32_t>>;

// Parses a copy of text (exactly its bytes, no terminator after them) until
// the parser reports the end, then asks twice more.
Entries parse_all(const std::string &text, int *calls_after_end_ok = nullptr) {
    std::vector<char> buf(text.begin(), text.end());
    ListingCursor cursor;
    ListingEntry e;
    Entries out;
    while (next_listing_entry(buf.data(), buf.size(), cursor, e)) {
        // Stored as a string of its own, because the next call fills e again.
        out.emplace_back(e.path, e.size);
        // Ends the loop if the parser never reports the end; no case expects more than two
        // entries.
        if (out.size() > 100) break;
    }
    int ok = 0;
    // Counts the calls that report the end, so 2 means that both did.
    for (int i = 0; i < 2; ++i) ok += next_listing_entry(buf.data(), buf.size(), cursor, e) ? 0 : 1;
    if (calls_after_end_ok) *calls_after_end_ok = ok;
    return out;
}

struct ListingCase {
    const char *label;
    std::string text;
    Entries expected;
};

class ListingParse : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingParse, YieldsEntriesThenStaysAtEnd) {
    int ends = 0;
    EXPECT_EQ(parse_all(GetParam().text, &ends), GetParam().expected);
    EXPECT_EQ(ends, 2) << "every call after the end reports the end";
}

const std::string kLongDir = "/" + std::string(199, 'd');  // 200 characters

// A path of 254 characters fits: 200 for the directory, a slash and 53 for the name. With 54 the
// entry is skipped and reading goes on, whereas a line without two commas ends the listing. The
// text with the inner NUL needs its explicit length of 17, 16 characters and the literal's own
// terminator, or it would stop at that NUL. Its literal is split because \0 followed directly by 2
// would be read as one octal escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListingParse,
    ::testing::Values(
        ListingCase{"example", "/data/\n120,0,a.txt\n0,1,sub", {{"/data/a.txt", 120}, {"/data/sub", -1}}},
        ListingCase{"example_trailing_lf",
                    "/data/\n120,0,a.txt\n0,1,sub\n",
                    {{"/data/a.txt", 120}, {"/data/sub", -1}}},
        ListingCase{"directory_line_only", "/data/\n", {}}, ListingCase{"no_line_feed", "/data/", {}},
        ListingCase{"no_slash", "data\n1,0,a\n", {}},
        ListingCase{"slash_only_after_first_line", "data\n1,0,/a\n", {}}, ListingCase{"empty", "", {}},
        ListingCase{"root_directory", "/\n5,0,etc\n", {{"/etc", 5}}},
        ListingCase{"text_before_directory", "dir: /mnt/sd\n9,0,x\n", {{"/mnt/sd/x", 9}}},
        ListingCase{"leading_blanks", "/d\n   42,0,x\n", {{"/d/x", 42}}},
        ListingCase{"minus_reads_as_zero", "/d\n-5,0,y\n", {{"/d/y", 0}}},
        ListingCase{"flag_hides_size", "/d\n7,3,f\n", {{"/d/f", -1}}},
        ListingCase{"comma_in_name", "/d\n1,0,a,b\n", {{"/d/a,b", 1}}},
        ListingCase{"empty_name", "/d\n1,0,\n2,0,z", {{"/d/", 1}, {"/d/z", 2}}},
        ListingCase{"line_without_two_commas_ends", "/d\n1,0,a\nbad,1\n2,0,b\n", {{"/d/a", 1}}},
        ListingCase{"nul_ends_text",
                    std::string("/d\n1,0,a\n\0"
                                "2,0,b\n",
                                17),
                    {{"/d/a", 1}}},
        ListingCase{"path_of_254_fits",
                    kLongDir + "\n1,0," + std::string(53, 'n') + "\n",
                    {{kLongDir + "/" + std::string(53, 'n'), 1}}},
        ListingCase{"path_of_255_skipped",
                    kLongDir + "\n1,0," + std::string(54, 'n') + "\n2,0,short\n",
                    {{kLongDir + "/short", 2}}},
        ListingCase{"only_long_paths", kLongDir + "\n1,0," + std::string(300, 'n'), {}}),
    [](const auto &param_info) { return std::string(param_info.param.label); });

TEST(ListingParse, ConsumedLinesAreCutInPlace) {
    std::string text = "/data/\n120,0,a.txt\n0,1,sub\n";
    std::vector<char> buf(text.begin(), text.end());
    ListingCursor cursor;
    ListingEntry e;
    ASSERT_TRUE(next_listing_entry(buf.data(), buf.size(), cursor, e));
    // The text began with "/data/"; the cut falls on the closing slash, and cursor.dir is an
    // offset into the buffer.
    EXPECT_STREQ(buf.data() + cursor.dir, "/data");
    // The directory line takes indexes 0 to 6 and the first entry 7 to 17, so its line feed is at
    // 18 and the next one at 26.
    EXPECT_EQ(buf[18], '\0');  // the line feed after "a.txt"
    EXPECT_EQ(buf[26], '\n');  // the next line is not touched yet
}

}  // namespace
}  // namespace nuv
