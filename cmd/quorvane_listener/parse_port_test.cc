// SPDX-License-Identifier: BSD-2-Clause
#include "cmd/quorvane_listener/parse_port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

// The two ends of the accepted range; the refused cases include the value one past each.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A want of nullopt means that text must be refused, which is distinct from an accepted 0.
struct Case {
  std::string text;
  std::optional<std::int64_t> want;
};

class ParsePortTest : public testing::TestWithParam<Case> {};

TEST_P(ParsePortTest, ReadsOnlyTheStrictForm) {
  EXPECT_EQ(ParsePort(GetParam().text), GetParam().want);
}

// Values that are no port are accepted here on purpose, since the parser only bounds them to 64
// bits. 4294967376 is 2^32 + 80, so a result narrowed to 32 or 16 bits would show up as 80. The
// long run of zeros shows that the value, not the number of digits, decides what is out of range.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParsePortTest,
    testing::Values(Case{"5000", 5000}, Case{"+5000", 5000}, Case{"00080", 80}, Case{"0", 0},
                    Case{"-0", 0}, Case{"+0", 0}, Case{"-1", -1}, Case{"65536", 65536},
                    Case{"4294967376", 4294967376}, Case{"9223372036854775807", kMax},
                    Case{"-9223372036854775808", kMin},
                    Case{"0000000000000000000000009223372036854775807", kMax}));

// The case with a NUL inside gives its length, 5, because a string built from the bare literal
// would end at the NUL and become "50", which is accepted. The literal is split after \0 since
// "\000" would be read as a single octal escape, leaving three characters instead of five.
INSTANTIATE_TEST_SUITE_P(Refused, ParsePortTest,
                         testing::Values(Case{"", std::nullopt}, Case{"+", std::nullopt},
                                         Case{"-", std::nullopt}, Case{"+-5", std::nullopt},
                                         Case{"-+5", std::nullopt}, Case{"++5", std::nullopt},
                                         Case{"--5", std::nullopt}, Case{" 5000", std::nullopt},
                                         Case{"5000 ", std::nullopt}, Case{"5000\n", std::nullopt},
                                         Case{"\t5000", std::nullopt}, Case{"0x10", std::nullopt},
                                         Case{"1_000", std::nullopt}, Case{"1,000", std::nullopt},
                                         Case{"1'000", std::nullopt}, Case{"5e3", std::nullopt},
                                         Case{"5.0", std::nullopt}, Case{"abc", std::nullopt},
                                         // Arabic-Indic and fullwidth digits: not ASCII.
                                         Case{"\xd9\xa5\xd9\xa0", std::nullopt},
                                         Case{"\xef\xbc\x95\xef\xbc\x90", std::nullopt},
                                         Case{std::string("50\0"
                                                          "00",
                                                          5),
                                              std::nullopt},
                                         Case{"9223372036854775808", std::nullopt},
                                         Case{"-9223372036854775809", std::nullopt},
                                         Case{"99999999999999999999999", std::nullopt}));

}  // namespace
