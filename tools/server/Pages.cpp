/*
 * Builds the server's HTML as strings: the login form, a message page, the crash groups per
 * product, one group and one report. The page functions work on rows their caller has already read
 * from the store; Head opens all of them but the login page, and Foot closes each. The report page
 * is the involved one: it parses the stored text again, cuts it into summary, listing, frames and
 * modules by the look of its lines, and lays the symbolizer's JSON over the frames by position.
 * Text is escaped where it is joined into the markup, so arguments come in plain.
 */
#include "Pages.h"

#include <string.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "ReportParser.h"
#include "Text.h"

namespace server {

// The markup carries no style attributes, because the service's policy header allows styles only
// from the server itself. A new look therefore needs a class here and the same class name in the
// page.
const char StyleSheet[] = R"(body{font-family:sans-serif;margin:1.5em;color:#222}
h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.5em}
table{border-collapse:collapse;margin:.5em 0}td,th{border-bottom:1px solid #ddd;padding:.25em .6em;text-align:left;vertical-align:top}
th{background:#f4f4f4}code,pre{font-family:monospace;font-size:.9em}pre{background:#f8f8f8;padding:.5em;overflow-x:auto}
.sig{font-family:monospace;word-break:break-all}.num{text-align:right}
details{margin:.3em 0}summary{cursor:pointer;color:#036}
.frame{border-left:3px solid #ccd;padding-left:.6em;margin:.6em 0}.src{color:#060}.miss{color:#900}
svg.chart rect{fill:#47a}form.inline{display:inline}form.filter input{width:10em}nav{margin-bottom:1em}
)";

namespace {

// Takes the title as plain text and escapes it itself, so a caller that escaped it first would
// show the entities. Logging out is a form and not a link because the route answers only a POST.
std::string Head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + Html(title) +
         "</title><link rel=\"stylesheet\" href=\"/static/style.css\"></head><body>\n"
         "<nav><a href=\"/\">Top crashes</a> &middot; <form method=\"post\" action=\"/logout\" "
         "class=\"inline\"><button type=\"submit\">Log out</button></form></nav>\n";
}

const char Foot[] = "</body></html>\n";

std::string Num(int64_t n) { return std::to_string(n); }

// Bars of reports per day, oldest left, today right.
std::string Chart(const std::vector<Tally>& days, const std::string& fromDay, int span) {
  std::map<std::string, int64_t> byDay;
  // Starting at 1 keeps the division below defined when days is empty.
  int64_t most = 1;
  for (const Tally& t : days) {
    byDay[t.Name] = t.Count;
    most = std::max(most, t.Count);
  }
  // Each day has a slot 4 wide: a bar of 3 and a gap of 1. A span of 30 gives a picture 120 wide,
  // with today's bar starting at 29 * 4 = 116.
  const int width = 4, height = 24;
  std::string svg = "<svg class=\"chart\" width=\"" + Num(span * width) + "\" height=\"" +
                    Num(height) + "\" role=\"img\" aria-label=\"reports per day\">";
  for (int i = 0; i < span; ++i) {
    std::string day = DaysAgo(span - 1 - i);
    // Days written YYYY-MM-DD sort as text in the order of time, so comparing strings is enough. A
    // day left out keeps its empty slot, and the bars after it do not shift.
    if (day < fromDay) continue;
    auto found = byDay.find(day);
    if (found == byDay.end()) continue;
    // Heights are shares of the busiest day. With most at 100, a day of 50 gets 50 * 24 / 100 = 12
    // and starts at y = 12, as SVG counts y downwards; a day of 1 comes to 0 and is raised to 1 so
    // that it still shows.
    int h = int(std::max<int64_t>(1, found->second * height / most));
    svg += "<rect x=\"" + Num(i * width) + "\" y=\"" + Num(height - h) + "\" width=\"" +
           Num(width - 1) + "\" height=\"" + Num(h) + "\"><title>" + day + ": " +
           Num(found->second) + "</title></rect>";
  }
  return svg + "</svg>";
}

// Joins at most `most` items and marks the cut: five versions with a limit of 4 give the first
// four and then "...", while exactly four give no mark.
std::string Join(const std::vector<std::string>& items, size_t most) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < most; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > most) out += ", ...";
  return out;
}

std::string TallyTable(const char* what, const std::vector<Tally>& tallies) {
  std::string out = "<table><tr><th>" + std::string(what) + "</th><th>Reports</th></tr>";
  for (const Tally& t : tallies)
    out +=
        "<tr><td>" + HtmlReport(t.Name) + "</td><td class=\"num\">" + Num(t.Count) + "</td></tr>";
  return out + "</table>\n";
}

// A missing key, a value that is not a string and a j that is not an object all give "", so
// callers can test for emptiness alone and no odd JSON throws here.
std::string JsonText(const nlohmann::json& j, const char* key) {
  auto found = j.find(key);
  if (found == j.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

// The source place of a frame object of the report's JSON, or "".
std::string SourceOf(const nlohmann::json& f) {
  std::string function = JsonText(f, "function");
  std::string file = JsonText(f, "file");
  // A frame without function and file counts as unplaced even if it has other keys; the caller
  // then shows the frame's message instead.
  if (function.empty() && file.empty()) return "";
  std::string out = "<span class=\"src\">" + Html(function.empty() ? "??" : function);
  // The key is looked for before it is read, since operator[] on a const JSON object must not be
  // given a key that is missing.
  if (!file.empty() && f.contains("line") && f["line"].is_number())
    out += " at " + Html(file) + ":" + Num(f["line"].get<int64_t>());
  out += "</span>";
  // Each inlined entry is put in front of what is there, so the last one of the array ends on top:
  // function F with inlined A, B reads B, A, F from top to bottom.
  if (f.contains("inlined") && f["inlined"].is_array())
    for (const auto& g : f["inlined"]) {
      std::string where = Html(JsonText(g, "function"));
      if (!JsonText(g, "file").empty() && g.contains("line") && g["line"].is_number())
        where += " at " + Html(JsonText(g, "file")) + ":" + Num(g["line"].get<int64_t>());
      out = "<span class=\"src\">" + where + " (inlined)</span><br>" + out;
    }
  if (JsonText(f, "match") == "unverified") out += " [unverified]";
  return out;
}

// A frame head is exactly two groups of eight hex digits with two spaces between, such as
// "0040121F  0018FF44". The length is tested first, which makes the fixed indexes valid.
bool IsFrameHead(const std::string& line) {
  if (line.size() != 18 || line[8] != ' ' || line[9] != ' ') return false;
  // The cast matters: isxdigit is undefined for negative values, which a plain char above 127 can
  // be.
  for (size_t i = 0; i < 18; ++i)
    if (i != 8 && i != 9 && !isxdigit(static_cast<unsigned char>(line[i]))) return false;
  return true;
}

// The range is half open, from up to but not including to, and is cut at the end of the file, so
// an empty or overlong range does no harm.
std::string Lines(const zrl::File& file, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < file.Lines.size(); ++i)
    out += HtmlReport(file.Lines[i].Text) + "\n";
  return out;
}

}  // namespace

// Counts in UTC, where a day is 86400 seconds with no summer time, so successive counts give
// successive days. The charts look up tallies by this exact text, so the format must stay that of
// the tallies' names.
std::string DaysAgo(int count) {
  time_t when = time(nullptr) - time_t(count) * 86400;
  struct tm t;
  gmtime_r(&when, &t);
  char text[16];
  strftime(text, sizeof text, "%Y-%m-%d", &t);
  return text;
}

// Writes its own opening instead of Head's, as there is no session yet to log out of. The csrf
// value goes back in the hidden field, and the login route compares it with the one in the cookie.
std::string LoginPage(const std::string& csrf, const std::string& message) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Log in - Pelorin "
      "crashes</title><link rel=\"stylesheet\" href=\"/static/style.css\"></head><body>\n"
      "<h1>Pelorin crashes</h1>\n";
  if (!message.empty()) out += "<p class=\"miss\">" + Html(message) + "</p>\n";
  out += "<form method=\"post\" action=\"/login\"><input type=\"hidden\" name=\"csrf\" value=\"" +
         Html(csrf) +
         "\"><label>Viewer token <input type=\"password\" name=\"token\" id=\"token\" "
         "autocomplete=\"off\" size=\"60\"></label> <button type=\"submit\" id=\"login\">Log "
         "in</button></form>\n";
  return out + Foot;
}

std::string MessagePage(const std::string& title, const std::string& message) {
  return Head(title) + "<h1>" + Html(title) + "</h1><p>" + Html(message) + "</p>" + Foot;
}

std::string TopPage(const std::vector<ProductGroups>& products,
                    const std::map<int64_t, std::vector<Tally>>& days, const std::string& fromDay,
                    const GroupFilter& filter) {
  std::string out = Head("Top crashes") + "<h1>Top crashes</h1>\n";
  out +=
      "<form class=\"filter\" method=\"get\" action=\"/\">Version <input name=\"version\" "
      "value=\"" +
      Html(filter.Version) + "\"> Annotation <input name=\"key\" value=\"" + Html(filter.Key) +
      "\"> = <input name=\"value\" value=\"" + Html(filter.Value) +
      "\"> <button type=\"submit\">Filter</button></form>\n";
  if (products.empty()) out += "<p>No reports yet.</p>\n";
  for (const ProductGroups& p : products) {
    out += "<h2>" + HtmlReport(p.Product) + "</h2>\n";
    if (p.Groups.empty()) {
      out += "<p>No reports.</p>\n";
      continue;
    }
    out +=
        "<table class=\"groups\"><tr><th>Signature</th><th>Reports</th><th>Versions</th><th>First "
        "seen</th><th>Last seen</th><th>Last 30 days</th></tr>\n";
    // A group with no entry in days still gets a chart, only without bars. The shared empty list
    // lets both sides of the choice below be references, so no tallies are copied.
    static const std::vector<Tally> none;
    for (const GroupRow& g : p.Groups) {
      auto d = days.find(g.Id);
      out += "<tr><td class=\"sig\"><a href=\"/groups/" + Num(g.Id) + "\">" +
             HtmlReport(g.Signature) + "</a></td><td class=\"num\">" + Num(g.Count) + "</td><td>" +
             HtmlReport(Join(g.Versions, 4)) + "</td><td>" + Html(g.FirstSeen) + "</td><td>" +
             Html(g.LastSeen) + "</td><td>" +
             Chart(d == days.end() ? none : d->second, fromDay, 30) + "</td></tr>\n";
    }
    out += "</table>\n";
  }
  return out + Foot;
}

std::string GroupPage(const GroupRow& g, const std::vector<Tally>& versions,
                      const std::vector<Tally>& systems, const std::vector<ReportRow>& reports,
                      const std::vector<Tally>& days, const std::string& fromDay) {
  std::string out = Head("Crash group " + Num(g.Id)) + "<h1>Crash group " + Num(g.Id) + " of " +
                    HtmlReport(g.Product) + "</h1>\n";
  out += "<p class=\"sig\" id=\"signature\">" + HtmlReport(g.Signature) + "</p>\n";
  // The span of 30 belongs with the caller's fromDay, which is 29 days before today; change both
  // together.
  out += "<p>" + Num(g.Count) + " reports, first seen " + Html(g.FirstSeen) + ", last seen " +
         Html(g.LastSeen) + ". " + Chart(days, fromDay, 30) + "</p>\n";
  out += "<h2>By version</h2>\n" + TallyTable("Version", versions);
  out += "<h2>By operating system</h2>\n" + TallyTable("Operating system", systems);
  out +=
      "<h2>Reports</h2>\n<table class=\"reports\"><tr><th>Report</th><th>Received</th><th>Crashed "
      "at</th><th>Version</th><th>Operating system</th></tr>\n";
  for (const ReportRow& r : reports)
    out += "<tr><td><a href=\"/reports/" + Num(r.Id) + "\">" + Num(r.Id) + "</a></td><td>" +
           Html(r.Received) + "</td><td>" + HtmlReport(r.Crashed) + "</td><td>" +
           HtmlReport(r.Version) + "</td><td>" + HtmlReport(r.System) + "</td></tr>\n";
  return out + "</table>\n" + Foot;
}

std::string ReportPage(const ReportRow& row, const std::string& json) {
  zrl::File file = zrl::Parse(row.Text);
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object. It is
  // replaced by an empty one, and the page then shows the report without source places.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) j = nlohmann::json::object();
  std::string out = Head("Report " + Num(row.Id)) + "<h1>Report " + Num(row.Id) + " of " +
                    HtmlReport(row.Product) + "</h1>\n";
  out += "<p>Group <a href=\"/groups/" + Num(row.Group) + "\" class=\"sig\">" +
         HtmlReport(row.Signature) + "</a></p>\n";
  out += "<table><tr><th>Version</th><td>" + HtmlReport(row.Version) +
         "</td></tr><tr><th>Received</th><td>" + Html(row.Received) + "</td></tr>";
  // The link leads to the API route, which also accepts the viewer's session cookie, so it works
  // from the browser.
  if (row.HasMinidump)
    out += "<tr><th>Minidump</th><td><a href=\"/api/v1/reports/" + Num(row.Id) +
           "/minidump\">download</a></td></tr>";
  out += "</table>\n";
  // Without this way out, front() below would be called on an empty list when the text parses to
  // no report.
  if (file.Reports.empty()) return out + "<pre>" + HtmlReport(row.Text) + "</pre>" + Foot;
  const zrl::Report& r = file.Reports.front();

  out += "<h2>Summary</h2>\n<pre id=\"summary\">";
  // summaryEnd becomes the index of the first line after the summary, and the searches for the
  // listing and the call stack start there.
  size_t summaryEnd = r.FirstLine;
  for (size_t i = r.FirstLine; i < r.EndLine; ++i) {
    const std::string& line = file.Lines[i].Text;
    // rfind with position 0 can match only at the start of the line, so it is a prefix test; the
    // same form is used for the other markers below.
    if (line.rfind("EAX=", 0) == 0) break;
    // Blank lines and rulers made only of '=' are left out of the summary but still move
    // summaryEnd on.
    if (!line.empty() && line.find_first_not_of('=') != std::string::npos)
      out += HtmlReport(line) + "\n";
    summaryEnd = i + 1;
  }
  out += "</pre>\n";
  if (j.contains("summary") && j["summary"].is_object()) {
    std::string where = SourceOf(j["summary"]);
    if (!where.empty()) out += "<p>Faulting instruction: " + where + "</p>\n";
  }
  if (!r.Notes.empty()) {
    out += "<ul>";
    for (const std::string& note : r.Notes) out += "<li>" + HtmlReport(note) + "</li>";
    out += "</ul>\n";
  }

  if (!row.Notes.empty()) {
    out += "<h2>Annotations</h2>\n<table id=\"annotations\">";
    for (const auto& note : row.Notes)
      out += "<tr><th>" + Html(note.first) + "</th><td>" + Html(note.second) + "</td></tr>";
    out += "</table>\n";
  }

  out += "<h2>Registers</h2>\n<table id=\"registers\"><tr>";
  for (size_t i = 0; i < r.Registers.size(); ++i) {
    const std::string& name = r.Registers[i].first;
    // CS, DS, ES, FS, GS and SS hold 16 bits and print as four digits, the rest as eight. The
    // length test keeps out ESP, whose second letter is S too.
    bool segment = name.size() == 2 && name[1] == 'S' && strchr("CSDEFG", name[0]) != nullptr;
    char value[16];
    snprintf(value, sizeof value, segment ? "%04X" : "%08X", r.Registers[i].second);
    out += "<td><code>" + HtmlReport(r.Registers[i].first) + "=" + value + "</code></td>";
    // Starts a new row after each sixth cell, that is after i = 5, 11 and so on.
    if (i % 6 == 5) out += "</tr><tr>";
  }
  out += "</tr></table>\n";

  // The report's own lines, placed: the listing at the fault, then each frame.
  size_t stackLine = r.EndLine;
  for (size_t i = summaryEnd; i < r.EndLine; ++i)
    if (file.Lines[i].Text == "Call stack:") {
      stackLine = i;
      break;
    }
  // The listing starts at the first line that is indented by eight spaces or has the arrow, and
  // runs to the call stack. If none comes before stackLine, the section is left out.
  size_t listingStart = summaryEnd;
  while (listingStart < stackLine && file.Lines[listingStart].Text.rfind("        ", 0) != 0 &&
         file.Lines[listingStart].Text.rfind("------>", 0) != 0)
    ++listingStart;
  if (listingStart < stackLine)
    out += "<details><summary>Listing at the fault</summary><pre>" +
           Lines(file, listingStart, stackLine) + "</pre></details>\n";

  out += "<h2>Call stack</h2>\n<div id=\"stack\">\n";
  // Indexes of the frames' head lines, in the order of the report. A frame's text reaches to the
  // next head, and the last one's to stackEnd.
  std::vector<size_t> heads;
  size_t stackEnd = r.EndLine;
  for (size_t i = stackLine; i < r.EndLine; ++i) {
    const std::string& line = file.Lines[i].Text;
    if (IsFrameHead(line)) {
      heads.push_back(i);
    } else if (!heads.empty() && (line.empty() || (line[0] != ' '))) {
      stackEnd = i;
      break;
    }
  }
  // The k-th head is matched with the k-th JSON frame, so both must list the frames in the same
  // order. Heads beyond the JSON's end, or all of them when it has no frames array, show only the
  // report's own text.
  const nlohmann::json* frames =
      j.contains("frames") && j["frames"].is_array() ? &j["frames"] : nullptr;
  for (size_t k = 0; k < heads.size(); ++k) {
    size_t end = k + 1 < heads.size() ? heads[k + 1] : stackEnd;
    out += "<div class=\"frame\"><code>" + Num(int64_t(k)) + " " +
           HtmlReport(file.Lines[heads[k]].Text) + "</code>";
    if (frames && k < frames->size()) {
      std::string where = SourceOf((*frames)[k]);
      if (!where.empty())
        out += "<br>" + where;
      else if (!JsonText((*frames)[k], "message").empty())
        out += "<br><span class=\"miss\">" + Html(JsonText((*frames)[k], "message")) + "</span>";
    }
    // The frame's detail lines, then its listing and stack dump folded.
    size_t i = heads[k] + 1;
    std::string detail;
    // What stands before the first listing or dump line stays in view, and the rest of the frame
    // up to end is folded, so no line of it is dropped. If i reaches end here, nothing is left to
    // fold.
    while (i < end && file.Lines[i].Text.rfind("        ", 0) != 0 &&
           file.Lines[i].Text.rfind("    Stack Dump", 0) != 0 &&
           file.Lines[i].Text.rfind("------>", 0) != 0)
      detail += HtmlReport(file.Lines[i++].Text) + "\n";
    if (!detail.empty()) out += "<pre>" + detail + "</pre>";
    if (i < end)
      out += "<details><summary>Listing and stack dump</summary><pre>" + Lines(file, i, end) +
             "</pre></details>";
    out += "</div>\n";
  }
  out += "</div>\n";

  if (r.HasModules) {
    out +=
        "<h2>Modules</h2>\n<table id=\"modules\"><tr><th>Base</th><th>Size</th><th>Time "
        "stamp</th><th>Version</th><th>Path</th><th>CodeView</th></tr>\n";
    for (const zrl::ModuleEntry& m : r.Modules) {
      // Each cell takes 4 + 8 + 5 = 17 characters, so the three need 51 and the closing zero; a
      // further cell would not fit in 64.
      char numbers[64];
      snprintf(numbers, sizeof numbers, "<td>%08X</td><td>%08X</td><td>%08X</td>", m.Base, m.Size,
               m.TimeDateStamp);
      out += "<tr>" + std::string(numbers) + "<td>" + HtmlReport(m.Version) + "</td><td>" +
             HtmlReport(m.Path) + "</td><td>" +
             (m.HasCodeView ? HtmlReport(m.GuidText + " " + std::to_string(m.Age) + " " + m.Pdb)
                            : std::string()) +
             "</td></tr>\n";
    }
    out += "</table>\n";
  }
  // Repeats all lines of the report, so those that no section above picked up can still be read
  // here.
  out += "<details><summary>The whole report</summary><pre id=\"text\">" +
         Lines(file, r.FirstLine, r.EndLine) + "</pre></details>\n";
  return out + Foot;
}

}  // namespace server
