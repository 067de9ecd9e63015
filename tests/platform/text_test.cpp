// UTF-8 and UTF-16 both ways, strict and lossy, on the inputs that go wrong.
#include <gtest/gtest.h>

#include "platform/text/utf.h"

namespace {

TEST(Text, StrictConversionsRefuseWhatIsNotText) {
  std::u16string wide;
  EXPECT_TRUE(text::utf8ToUtf16("Prim\xC3\xA1rio \xF0\x9F\x8E\xA5", wide));
  EXPECT_EQ(wide, u"Prim\u00E1rio \U0001F3A5");
  std::string narrow;
  EXPECT_TRUE(text::utf16ToUtf8(wide, narrow));
  EXPECT_EQ(narrow, "Prim\xC3\xA1rio \xF0\x9F\x8E\xA5");

  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80", "a\x80"})
    EXPECT_FALSE(text::utf8ToUtf16(bad, wide)) << bad;
  EXPECT_FALSE(text::utf16ToUtf8(std::u16string(1, char16_t(0xD800)), narrow));
}

TEST(Text, LossyConversionsReplaceWhatIsNotText) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"ok", u"ok"},
      {"a\x80z", u"a\uFFFDz"},        // a lone continuation byte
      {"a\xC3", u"a\uFFFD"},          // cut short at the end
      {"\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong: each byte replaced
      {"\xE2\x82\xAC", u"\u20AC"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::toUtf16Lossy(c.utf8), c.utf16) << c.utf8;
  EXPECT_EQ(text::toUtf8Lossy(std::u16string{u'a', char16_t(0xDC00), u'b'}),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
