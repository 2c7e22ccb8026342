// The shared string: text, sharing and the narrow copy. CTest runs this
// program twice: in the default code page 1252 and, with LC_ALL=ja_JP.UTF-8,
// in the double-byte code page 932.
#include <gtest/gtest.h>

#include <string>

#include "support/SharedString.h"

namespace {

bool DoubleByte() { return GetACP() == 932; }

TEST(SharedString, EmptyTextIsNotAbsentText) {
  SharedString empty("");
  ASSERT_TRUE(empty.HasText());
  EXPECT_EQ(empty.Length(), 0u);
  ASSERT_NE(empty.NarrowText(), nullptr);
  EXPECT_STREQ(empty.NarrowText(), "");

  SharedString absent(nullptr);
  EXPECT_TRUE(absent.HasBody());
  EXPECT_FALSE(absent.HasText());
  EXPECT_EQ(absent.NarrowText(), nullptr);
  EXPECT_EQ(absent.Length(), 0u);

  SharedString none;
  EXPECT_FALSE(none.HasBody());
  EXPECT_EQ(none.Length(), 0u);
}

TEST(SharedString, SharingCountsAndKeepsOneNarrowCopy) {
  SharedString a("abc");
  SharedString b;
  b.Share(a);
  EXPECT_EQ(a.ShareCount(), 2);
  EXPECT_EQ(a.NarrowText(), b.NarrowText());
  b.Share(b);
  EXPECT_EQ(a.ShareCount(), 2);
  b.Release();
  EXPECT_EQ(a.ShareCount(), 1);
  EXPECT_FALSE(b.HasBody());
}

TEST(SharedString, AppendMakesANewBodyAndLeavesSharersAlone) {
  SharedString a("abc");
  SharedString b(a);
  a.Append(SharedString("def"));
  EXPECT_STREQ(a.NarrowText(), "abcdef");
  EXPECT_STREQ(b.NarrowText(), "abc");
  EXPECT_EQ(a.ShareCount(), 1);
  EXPECT_EQ(b.ShareCount(), 1);

  SharedString c("abc");
  c.Append(SharedString(nullptr));
  EXPECT_STREQ(c.NarrowText(), "abc");
  c.Append(SharedString());
  EXPECT_STREQ(c.NarrowText(), "abc");

  SharedString d;
  d.Append(SharedString("abc"));
  EXPECT_STREQ(d.NarrowText(), "abc");
  EXPECT_EQ(d.Length(), 3u);
}

TEST(SharedString, DoubleByteTextComesBackAsTheSameBytes) {
  if (!DoubleByte()) GTEST_SKIP() << "needs code page 932";
  // Three characters, six bytes: the first narrow buffer (four bytes) is too
  // small, so the conversion takes its second road.
  const char text[] = "\x83\x65\x83\x58\x83\x67";
  SharedString s(text);
  EXPECT_EQ(s.Length(), 3u);
  ASSERT_NE(s.NarrowText(), nullptr);
  EXPECT_STREQ(s.NarrowText(), text);
  SharedString t("C:\\\x83\x5C\\x.dll, ");
  t.Append(s);
  EXPECT_STREQ(t.NarrowText(), "C:\\\x83\x5C\\x.dll, \x83\x65\x83\x58\x83\x67");
}

TEST(SharedString, TextTheCodePageRejectsKeepsWhatItCan) {
  if (!DoubleByte()) GTEST_SKIP() << "needs code page 932";
  // A lead byte with nothing after it is no character of code page 932.
  SharedString s("ab\x83");
  ASSERT_TRUE(s.HasText());
  const char* narrow = s.NarrowText();
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(std::string(narrow).substr(0, 2), "ab");
  EXPECT_LE(s.Length(), 3u);
}

}  // namespace
