// How pelorin-send splits a report file and tells the reports it sent
// from those it did not (natively, sanitized: the same code as the tool's).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SentLog.h"

namespace {
using namespace sending;

const std::string Head = "\r\n\r\n=========================\r\n";

std::vector<std::string> Split(const std::string& bytes) {
  std::vector<std::string> reports;
  for (const ReportSpan& span : SplitReports(bytes))
    reports.push_back(bytes.substr(span.Offset, span.Length));
  return reports;
}

TEST(SplitReports, EachBeginsAtItsHeaderAndEndsAtTheNext) {
  const std::string a = Head + "1/2/2027  4:00:00:001\r\nC0000005 (ACCESS_VIOLATION)\r\n";
  const std::string b = Head + "1/2/2027  4:00:00:002\r\n";
  struct Case {
    std::string Bytes;
    std::vector<std::string> Reports;
  } cases[] = {
      {"", {}},
      {"no header at all\r\n", {}},
      {a, {a}},
      {a + b, {a, b}},
      {"bytes before the first header\r\n" + a + b, {a, b}},  // are no report
      {a + b + Head, {a, b, Head}},                           // a report cut after its rule
      {a.substr(0, a.size() - 3), {a.substr(0, a.size() - 3)}},
      // A rule not after two empty lines is not a header.
      {a + "x\r\n=========================\r\n", {a + "x\r\n=========================\r\n"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.Bytes), c.Reports) << c.Bytes;
}

TEST(SentLog, ALineIsItsReportsLengthAndHashWhereverItStandsNow) {
  const std::string a = Head + "first\r\n", b = Head + "second\r\n", c = Head + "third\r\n";
  const std::string file = a + b;
  std::vector<SentEntry> sent;
  for (const ReportSpan& span : SplitReports(file))
    sent.push_back({span.Offset, span.Length, ReportHash(file.data() + span.Offset, span.Length)});
  std::string log = SentLogHeading;
  for (const SentEntry& e : sent) log += SentLine(e, 201, "id-1");
  const std::vector<SentEntry> read = ParseSentLog(log);
  ASSERT_EQ(read.size(), 2u);

  struct Case {
    std::string Bytes;
    std::vector<bool> Pending;
  } cases[] = {
      {file, {false, false}},
      {file + c, {false, false, true}},          // appended later
      {b, {false}},                              // the first removed: b moved
      {a + Head + "sec0nd\r\n", {false, true}},  // changed
      {a + a, {false, true}},                    // the same bytes twice: one line each
  };
  for (const Case& t : cases) {
    const std::vector<ReportSpan> spans = SplitReports(t.Bytes);
    EXPECT_EQ(Pending(t.Bytes, spans, read), t.Pending) << t.Bytes;
  }
}

TEST(SentLog, LinesOfAnotherFormAndRefusedAnswersCountForNothing) {
  const std::string log = std::string(SentLogHeading) +
                          "0 20 00000000000000AA 201 x\r\n"
                          "20 20 00000000000000BB 200\n"      // no id, LF only
                          "40 20 00000000000000CC 401 y\r\n"  // not a 2xx
                          "garbage\r\n"
                          "60 x 00000000000000DD 201\r\n"
                          "80 20 00000000000000EE 201";  // the last line without its end
  std::vector<SentEntry> read = ParseSentLog(log);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].Hash, 0xAAu);
  EXPECT_EQ(read[1].Offset, 20u);
  EXPECT_EQ(read[2].Hash, 0xEEu);
  // The server's id goes in only as plain characters.
  EXPECT_EQ(SentLine({1, 2, 0xAB}, 201, "a\"b\r\nc-9_"), "1 2 00000000000000AB 201 abc-9_\r\n");
  EXPECT_EQ(SentLine({1, 2, 0xAB}, 200, ""), "1 2 00000000000000AB 200\r\n");
}

}  // namespace
