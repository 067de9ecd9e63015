// The rule by which callers read a stored number back, and how numbers are written.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

#include "platform/registry/utf.h"
#include "settings/settings.h"

namespace {

using settings::decimalText;
using settings::readNumber;

constexpr std::int32_t F = 777;  // the fallback in the table

struct NumberCase {
  std::u16string text;
  std::int32_t expected;
};

TEST(ReadNumber, Table) {
  const std::vector<NumberCase> cases = {
      // decimal
      {u"0", 0},
      {u"7", 7},
      {u"-1", -1},
      {u"+5", 5},
      {u"-0", 0},
      {u"007", 7},
      {u"1920", 1920},
      {u"2147483647", INT_MAX},
      {u"2147483648", F},
      {u"-2147483648", INT_MIN},
      {u"-2147483649", F},
      {u"99999999999999999999999", F},
      {u"-00000000000000000002147483648", INT_MIN},
      // leading spaces, and only spaces
      {u"  12", 12},
      {u" -3", -3},
      {u" +3", 3},
      {u"12 ", F},
      {u" 12 ", F},
      {u"- 3", F},
      {u"\t12", F},
      {u"\n12", F},
      {u"\u00a012", F},
      // hexadecimal, every prefix, either case of digit
      {u"$C", 12},
      {u"$c", 12},
      {u"0xC", 12},
      {u"0XC", 12},
      {u"xC", 12},
      {u"XC", 12},
      {u"$1f", 31},
      {u"  $10", 16},
      {u"$7FFFFFFF", INT_MAX},
      {u"$80000000", INT_MIN},
      {u"$FFFFFFFF", -1},
      {u"0xffffffff", -1},
      {u"$100000000", F},
      {u"$000000000000000A", 10},
      {u"$0", 0},
      // a sign before the prefix negates the 32-bit pattern
      {u"-$10", -16},
      {u"+$10", 16},
      {u"-0x80000000", INT_MIN},
      {u"-$FFFFFFFF", 1},
      {u"-$7FFFFFFF", -INT_MAX},
      // needs a digit, and nothing may follow
      {u"", F},
      {u" ", F},
      {u"-", F},
      {u"+", F},
      {u"$", F},
      {u"0x", F},
      {u"x", F},
      {u"-$", F},
      {u"$G", F},
      {u"0xC ", F},
      {u"12abc", F},
      {u"C", F},
      {u"1e3", F},
      {u"1.0", F},
      {u"1,000", F},
      {u"1_000", F},
      {u"--1", F},
      {u"+-1", F},
      {u"$-1", F},
      {u"0x-1", F},
      {u"$ 1", F},
      {u"00x1", F},
      {u"0$1", F},
      {u"\uff11", F},  // a full-width digit one
      {u"\u0661", F},  // an Arabic-Indic digit one
      {std::u16string(u"1\0", 2), F},
      {u"Nenhuma", F},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(readNumber(c.text, F), c.expected) << "'" << registry::toUtf8Lossy(c.text) << "'";
  }
}

TEST(ReadNumber, EachCallerItsOwnFallback) {
  EXPECT_EQ(readNumber(u"", 0), 0);
  EXPECT_EQ(readNumber(u"", 1), 1);
  EXPECT_EQ(readNumber(u"x", -5), -5);
  EXPECT_EQ(readNumber(u"2147483648", INT_MIN), INT_MIN);
}

TEST(DecimalText, Table) {
  EXPECT_EQ(decimalText(0), u"0");
  EXPECT_EQ(decimalText(-1), u"-1");
  EXPECT_EQ(decimalText(1920), u"1920");
  EXPECT_EQ(decimalText(INT_MAX), u"2147483647");
  EXPECT_EQ(decimalText(INT_MIN), u"-2147483648");
}

TEST(DecimalText, ReadsBackAsItself) {
  std::mt19937 random(20211012);
  std::uniform_int_distribution<std::int32_t> any(INT_MIN, INT_MAX);
  for (int i = 0; i < 10000; ++i) {
    std::int32_t n = any(random);
    ASSERT_EQ(readNumber(decimalText(n), n == 5 ? 6 : 5), n);
  }
}

}  // namespace
