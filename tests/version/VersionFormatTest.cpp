// The bounded reader of the version-information format, over resources laid
// out by the test builder: the same tests run natively and under Wine.
#include <gtest/gtest.h>

#include "image/PeBuilder.h"
#include "version/VersionFormat.h"

using namespace pebuild;

namespace {

const uint32_t kFixed[13] = {0xFEEF04BD, 0x00010000, 0x00050001, 0x001A0000, 0x00020003,
                             0x00040005, 0x3F,       0x01,       0x00040004, 2,
                             0,          0x11,       0x22};

std::string TextAt(const Bytes& r, const char* path) {
  VersionValue v;
  if (!QueryVersionValue(r.data(), uint32_t(r.size()), path, &v)) return "<none>";
  uint32_t units = VersionTextUnits(r.data(), v);
  std::string out;
  for (uint32_t i = 0; i < units; ++i)
    out.push_back(v.Wide ? char(r[v.Offset + 2 * i]) : char(r[v.Offset + i]));
  return out;
}

Bytes Sample() {
  return VersionResource(
      kFixed, "040904B0",
      {{"CompanyName", u"Pelorin Test"}, {"FileVersion", u"5.1.26.0"}, {"Comments", u""}}, true);
}

TEST(VersionFormat, ReadsTheThreeKindsOfPath) {
  Bytes r = Sample();
  uint32_t words[13];
  ASSERT_TRUE(ReadVersionFixedInfo(r.data(), uint32_t(r.size()), words));
  for (int i = 0; i < 13; ++i) EXPECT_EQ(words[i], kFixed[i]) << i;
  uint16_t language = 0, codePage = 0;
  ASSERT_TRUE(ReadVersionTranslation(r.data(), uint32_t(r.size()), &language, &codePage));
  EXPECT_EQ(language, 0x0409);
  EXPECT_EQ(codePage, 0x04B0);
  // Keys compare without regard to case; empty path components are skipped.
  EXPECT_EQ(TextAt(r, "\\StringFileInfo\\040904b0\\CompanyName"), "Pelorin Test");
  EXPECT_EQ(TextAt(r, "\\stringfileinfo\\\\040904B0\\fileversion"), "5.1.26.0");
  EXPECT_EQ(TextAt(r, "\\StringFileInfo\\040904b0\\Comments"), "");  // empty, not absent
  EXPECT_EQ(TextAt(r, "\\StringFileInfo\\040904b0\\ProductName"), "<none>");
  EXPECT_EQ(TextAt(r, "\\StringFileInfo\\040904b0\\CompanyNam"), "<none>");
  EXPECT_EQ(TextAt(r, "\\StringFileInfo\\000004e4\\CompanyName"), "<none>");
  VersionValue v;
  ASSERT_TRUE(QueryVersionValue(r.data(), uint32_t(r.size()), "\\", &v));
  EXPECT_EQ(v.Length, 52u);
  EXPECT_FALSE(v.IsText);
  EXPECT_TRUE(v.Wide);
}

TEST(VersionFormat, MissingOrShortTranslation) {
  Bytes none = VersionResource(kFixed, "000004e4", {{"CompanyName", u"X"}}, false);
  uint16_t language = 1, codePage = 1;
  EXPECT_FALSE(ReadVersionTranslation(none.data(), uint32_t(none.size()), &language, &codePage));
  EXPECT_EQ(TextAt(none, "\\StringFileInfo\\000004e4\\CompanyName"), "X");

  VersionNode shortOne = VersionNode::Block(
      "VS_VERSION_INFO",
      {VersionNode::Block("VarFileInfo", {VersionNode::Block("Translation", {}, Bytes{9, 4})})},
      FixedInfo(kFixed));
  Bytes r = SerializeVersion(shortOne);
  EXPECT_FALSE(ReadVersionTranslation(r.data(), uint32_t(r.size()), &language, &codePage));
}

TEST(VersionFormat, LyingLengthsGiveNoDataOrAPartialAnswer) {
  const Bytes good = Sample();
  // Offsets in the sample: root header 0..5, key to 38, fixed info 40..91,
  // StringFileInfo block at 92, its table at 92 + 36, the first string after it.
  const uint32_t sfi = 92, table = sfi + 36, firstString = table + 24;
  struct Case {
    const char* what;
    uint32_t at;
    uint16_t value;
    bool fixed;           // the fixed info is still read
    const char* company;  // CompanyName's text, or "<none>"
  };
  const Case cases[] = {
      {"root longer than the resource", 0, 0xFFFF, true, "Pelorin Test"},
      {"root shorter than its header", 0, 3, false, "<none>"},
      {"root too short for its key", 0, 10, false, "<none>"},
      {"fixed info value length 0", 2, 0, true, "<none>"},
      {"value length beyond the root", 2, 0xFFFF, true, "<none>"},
      {"string table of length 0", table, 0, true, "<none>"},
      {"string block longer than its table", firstString, 0x7FFF, true, "Pelorin Test"},
      {"string value length far too long", firstString + 2, 0x7FFF, true, "Pelorin Test"},
      // The value length bounds a text value, whatever follows it in its block.
      {"string value length 0", firstString + 2, 0, true, ""},
      {"string value length 3", firstString + 2, 3, true, "Pel"},
      {"string value length without the terminator", firstString + 2, 12, true, "Pelorin Test"},
      {"StringFileInfo longer than the root", sfi, 0xFFF0, true, "Pelorin Test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes r = good;
    Put16(r, c.at, c.value);
    uint32_t words[13];
    bool fixed = ReadVersionFixedInfo(r.data(), uint32_t(r.size()), words);
    EXPECT_EQ(fixed && words[0] == kFixed[0], c.fixed);
    EXPECT_EQ(TextAt(r, "\\StringFileInfo\\040904b0\\CompanyName"), c.company);
  }
}

TEST(VersionFormat, KeyWithoutTerminatorAndEveryTruncation) {
  Bytes r = Sample();
  // Every cut of the resource answers without reading past it (the sanitised
  // build checks the reads), and a cut never invents text.
  for (size_t n = 0; n <= r.size(); ++n) {
    Bytes cut(r.begin(), r.begin() + n);
    uint32_t words[13];
    uint16_t l, cp;
    ReadVersionFixedInfo(cut.empty() ? nullptr : cut.data(), uint32_t(n), words);
    ReadVersionTranslation(cut.data(), uint32_t(n), &l, &cp);
    std::string text = TextAt(cut, "\\StringFileInfo\\040904b0\\CompanyName");
    EXPECT_TRUE(text == "<none>" || std::string("Pelorin Test").compare(0, text.size(), text) == 0)
        << n;
  }
  // A key that runs to the end of its block without a terminator: no block.
  Bytes k = r;
  for (uint32_t i = 6; i < 6 + 2 * 16; i += 2) Put16(k, i, 'A');
  uint32_t words[13];
  EXPECT_FALSE(ReadVersionFixedInfo(k.data(), 38, words));
  EXPECT_TRUE(ReadVersionFixedInfo(k.data(), 40, words));  // the padding ends it
}

TEST(VersionFormat, SixteenBitLayout) {
  // wLength, wValueLength, narrow key, padding to 4, value, children.
  auto block = [](const std::string& key, const Bytes& value, const std::vector<Bytes>& children) {
    // Built byte by byte: GCC 12 misreads a range insert into a 4-byte vector.
    Bytes b(4, 0);
    for (char c : key) b.push_back(uint8_t(c));
    b.push_back(0);
    Align(b, 4);
    b.insert(b.end(), value.begin(), value.end());
    for (const Bytes& c : children) {
      Align(b, 4);
      b.insert(b.end(), c.begin(), c.end());
    }
    Put16(b, 0, uint32_t(b.size()));
    Put16(b, 2, uint32_t(value.size()));
    return b;
  };
  Bytes name = block("CompanyName", Bytes{'O', 'l', 'd', 0}, {});
  Bytes r =
      block("VS_VERSION_INFO", FixedInfo(kFixed),
            {block("StringFileInfo", {}, {block("040904E4", {}, {name})}),
             block("VarFileInfo", {}, {block("Translation", Translation(0x409, 0x4E4), {})})});
  uint32_t words[13];
  ASSERT_TRUE(ReadVersionFixedInfo(r.data(), uint32_t(r.size()), words));
  EXPECT_EQ(words[2], kFixed[2]);
  uint16_t language, codePage;
  ASSERT_TRUE(ReadVersionTranslation(r.data(), uint32_t(r.size()), &language, &codePage));
  EXPECT_EQ(codePage, 0x4E4);
  EXPECT_EQ(TextAt(r, "\\StringFileInfo\\040904e4\\CompanyName"), "Old");
}

}  // namespace
