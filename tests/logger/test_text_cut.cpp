// Cutting outside text to a byte bound: the cut never falls inside a character.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "modules/logger/text_cut.h"

namespace {

struct cut_case {
    const char *what;
    std::string text;
    size_t max;
    size_t want;
};

// "д" is two bytes, "€" three, "😀" four.
const std::string k_de = "\xD0\xB4";
const std::string k_euro = "\xE2\x82\xAC";
const std::string k_smile = "\xF0\x9F\x98\x80";

class Utf8Cut : public ::testing::TestWithParam<cut_case> {};

TEST_P(Utf8Cut, KeepsTheLongestWholePrefix) {
    const cut_case &c = GetParam();
    EXPECT_EQ(utf8_cut_length(c.text.c_str(), c.max), c.want);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Cut, ::testing::Values(
    cut_case{"shorter than the bound", "abc", 10, 3},
    cut_case{"exactly the bound", "abcd", 4, 4},
    cut_case{"ascii cut", "abcdef", 4, 4},
    cut_case{"bound after a whole two-byte character", "a" + k_de + k_de, 3, 3},
    cut_case{"bound inside a two-byte character", k_de + k_de, 3, 2},
    cut_case{"bound inside a three-byte character, one byte in", "ab" + k_euro, 3, 2},
    cut_case{"bound inside a three-byte character, two bytes in", "ab" + k_euro, 4, 2},
    cut_case{"two-byte text fitting exactly", k_de + k_de, 4, 4},
    cut_case{"bound inside a four-byte character", "x" + k_smile + "y", 4, 1},
    cut_case{"bound right after a four-byte character", "x" + k_smile + "y", 5, 5},
    cut_case{"bound inside the first character", k_smile, 2, 0},
    cut_case{"bound of zero", "abc", 0, 0},
    // Not UTF-8: a run of continuation bytes longer than any character is cut at the bound.
    cut_case{"stray continuation bytes", "a\x80\x80\x80\x80\x80", 4, 4}),
    [](const ::testing::TestParamInfo<cut_case> &info) {
        std::string name;
        for (const char *p = info.param.what; *p; p++) name += isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });
// clang-format on

TEST(Utf8CopyCut, CopiesWholeCharactersAndClearsTheRest) {
    char buf[6];
    memset(buf, 'z', sizeof buf);
    // Five bytes fit; the third "д" would need bytes 5 and 6.
    utf8_copy_cut(buf, sizeof buf, (k_de + k_de + k_de).c_str());
    EXPECT_EQ(std::string(buf), k_de + k_de);
    for (size_t i = 4; i < sizeof buf; i++) EXPECT_EQ(buf[i], '\0') << i;

    utf8_copy_cut(buf, sizeof buf, "ok");
    EXPECT_STREQ(buf, "ok");
    char one[1] = {'z'};
    utf8_copy_cut(one, sizeof one, "anything");
    EXPECT_EQ(one[0], '\0');
}

} // namespace
