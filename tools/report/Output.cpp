/*
 * Renders parsed reports and their lookups as annotated text, as JSON objects and as counted
 * signatures. Lookups are matched to a report's frames by index, so ReportResult::Frames must keep
 * the report's order, and the Report behind the pointer must still exist. The text output first
 * collects added lines under the index of the line they follow, then replays the file once. The
 * JSON output appends to one string: report bytes go through the code page, the tool's own strings
 * through ValidUtf8. Signatures are built per report, then counted and sorted.
 */
#include "Output.h"

#include <stdio.h>

#include <algorithm>
#include <map>

#include "TextCode.h"

const char* MatchName(MatchKind kind) {
  switch (kind) {
    case MatchKind::Identity: return "identity";
    case MatchKind::Version: return "version";
    case MatchKind::Unverified: return "unverified";
    // None leaves the switch, so it shares the final return with a value outside the enumeration.
    case MatchKind::None: break;
  }
  return "none";
}

const char* StatusName(LookupStatus status) {
  switch (status) {
    case LookupStatus::Resolved: return "resolved";
    case LookupStatus::NoModule: return "no-module";
    case LookupStatus::NotFound: return "not-found";
    case LookupStatus::Mismatch: return "mismatch";
    case LookupStatus::NoSection: return "no-section";
    case LookupStatus::NoDebugInfo: return "no-debug-info";
  }
  // Reached only by a value that is none of the enumerators, since each case above returns.
  return "?";
}

namespace {

// Pads to eight digits: 0x4018F3 becomes "004018F3".
std::string Hex8(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%08X", v);
  return text;
}

std::string Location(const SourceFrame& f) {
  std::string text = f.Function.empty() ? "??" : f.Function;
  if (!f.File.empty()) text += " at " + f.File + ":" + std::to_string(f.Line);
  return text;
}

// A JSON string of UTF-8 text.
std::string JsonUtf8(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where plain char is signed, a byte from 0x80 up is negative and would pass the test for
    // control characters below; the cast keeps UTF-8 sequences whole.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04X", c);
      out += esc;
    } else {
      // Bytes from 0x80 up are copied unchecked, so the argument must be valid UTF-8 already.
      // Json() and ReportText convert before they call.
      out += ch;
    }
  }
  return out + "\"";
}

// Text of this tool's own (names from debug information, paths, messages).
std::string Json(const std::string& s) { return JsonUtf8(zrl::ValidUtf8(s)); }

// Empty means unknown in SourceFrame and Lookup, and the JSON says so with null instead of "".
std::string JsonOrNull(const std::string& s) { return s.empty() ? "null" : Json(s); }

// Text of the report, in its code page.
struct ReportText {
  // A reference, so the code page must outlive this object; JsonLine makes one for the length of a
  // call.
  const zrl::CodePage& Page;
  std::string operator()(const std::string& s) const { return JsonUtf8(Page.ToUtf8(s)); }
  std::string OrNull(const std::string& s) const { return s.empty() ? "null" : (*this)(s); }
};

// The longest result, "65535.65535.65535.65535", has 23 characters and fits the buffer.
std::string VersionText(const uint16_t v[4]) {
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
  return text;
}

// The lookup's fields of a frame (or the fault) object, after an opening "{...,".
std::string JsonLookup(const Lookup& l) {
  std::string o;
  // The innermost frame supplies "function" and "file"; a lookup without frames writes null for
  // both and an empty "inlined" array.
  const SourceFrame* f = l.Frames.empty() ? nullptr : &l.Frames.front();
  o += "\"function\":" + (f ? JsonOrNull(f->Function) : "null");
  o += ",\"file\":" + (f ? JsonOrNull(f->File) : "null");
  // Without a file the line is null even if a number is set, so a reader of the JSON does not meet
  // a line of no file.
  o += ",\"line\":" + (f && !f->File.empty() ? std::to_string(f->Line) : "null");
  o += ",\"inlined\":[";
  // Starts at 1 because frame 0 is written above. With A inlined into B and B into C, "function"
  // is A and this array holds B, then C.
  for (size_t i = 1; i < l.Frames.size(); ++i) {
    const SourceFrame& g = l.Frames[i];
    if (i > 1) o += ",";
    o += "{\"function\":" + JsonOrNull(g.Function) + ",\"file\":" + JsonOrNull(g.File) +
         ",\"line\":" + (g.File.empty() ? "null" : std::to_string(g.Line)) + "}";
  }
  o += "],\"status\":" + Json(StatusName(l.Status));
  o += ",\"match\":" + Json(MatchName(l.Match));
  o += ",\"binary\":" + JsonOrNull(l.Binary);
  o += ",\"debugFile\":" + JsonOrNull(l.DebugFile);
  o += ",\"message\":" + JsonOrNull(l.Message);
  return o;
}

// Appends a member without a leading comma; the caller writes the separator. The offending line is
// report text and goes through the code page, while the reason is the tool's own.
void JsonProblems(std::string* o, const ReportText& Text,
                  const std::vector<zrl::Problem>& problems) {
  *o += "\"problems\":[";
  for (size_t i = 0; i < problems.size(); ++i) {
    const zrl::Problem& p = problems[i];
    if (i) *o += ",";
    *o += "{\"line\":" + std::to_string(p.Line) + ",\"text\":" + Text(p.Text) +
          ",\"why\":" + Json(p.Why) + "}";
  }
  *o += "]";
}

}  // namespace

// A resolved lookup gives one line per frame, a failed one a single line with its message. An
// empty result tells WriteText to add nothing at this place.
std::vector<std::string> AddedLines(const Lookup& l, const char* label) {
  std::vector<std::string> lines;
  std::string head = std::string(zrl::AddedPrefix) + label;
  if (l.Status != LookupStatus::Resolved) {
    // A frame without a module or logical address had nothing to look up, so it gets no line at
    // all.
    if (l.Status == LookupStatus::NoModule) return lines;
    lines.push_back(head +
                    (l.Status == LookupStatus::Mismatch ? "NOT SYMBOLIZED, " : "not symbolized: ") +
                    l.Message);
    return lines;
  }
  const char* mark = l.Match == MatchKind::Unverified ? " [unverified]" : "";
  for (size_t i = 0; i < l.Frames.size(); ++i) {
    // Frames run from the innermost outwards, so the last one is the real function and those
    // before it are inlined. Of three frames, 0 and 1 get the mark and 2 does not.
    bool inlined = i + 1 < l.Frames.size();
    lines.push_back(head + Location(l.Frames[i]) + (inlined ? " (inlined)" : "") + mark);
  }
  return lines;
}

// Works in two passes: the first files each group of added lines under the index of the report
// line it follows, the second writes the file line by line and puts the groups in. Indexes refer
// to file.Lines, so the results must come from reports of this same file.
void WriteText(std::ostream& out, const zrl::File& file, const std::vector<ReportResult>& results) {
  // After which line each group of added lines goes.
  std::map<size_t, std::vector<std::string>> after;
  for (const ReportResult& r : results) {
    // Without a parsed summary there is no faulting instruction to describe, and SummaryLine is
    // not used as a place.
    if (r.Report->HasSummary) {
      std::vector<std::string> lines = AddedLines(r.Fault, "Faulting instruction: ");
      if (!lines.empty()) {
        bool unverified = r.Fault.Match == MatchKind::Unverified;
        if (unverified)
          lines.push_back(std::string(zrl::AddedPrefix) +
                          "[unverified]: the report names no build of this module; the binary used "
                          "may be another");
        // Appends to the slot instead of assigning, so groups that fall on the same line are all
        // kept, in the order they were made.
        auto& slot = after[r.Report->SummaryLine];
        slot.insert(slot.end(), lines.begin(), lines.end());
      }
    }
    // Stops at the shorter of the two vectors, so a result with fewer lookups than frames is still
    // written.
    for (size_t k = 0; k < r.Frames.size() && k < r.Report->Frames.size(); ++k) {
      std::vector<std::string> lines = AddedLines(r.Frames[k], "");
      if (lines.empty()) continue;
      // The last header line of the frame, so the added lines stand below its file name, address
      // and symbol but above its stack dump.
      auto& slot = after[r.Report->Frames[k].LastHeaderLine];
      slot.insert(slot.end(), lines.begin(), lines.end());
    }
  }
  for (size_t i = 0; i < file.Lines.size(); ++i) {
    const zrl::Line& line = file.Lines[i];
    // Lines that an earlier run added are left out here; annotating an annotated report replaces
    // the old lines instead of piling up new ones.
    if (!file.Added[i]) out << line.Text << line.End;
    auto it = after.find(i);
    if (it == after.end()) continue;
    // Added lines end as the report's own lines do.
    std::string end = line.End.empty() ? "\r\n" : line.End;
    // Only the last line of a file can lack a line end. It must get one first, or the first added
    // line would run on in the same line.
    if (line.End.empty() && !file.Added[i]) out << end;
    for (const std::string& added : it->second) out << added << end;
  }
}

// Builds the object by hand, member by member, so each block writes its own commas. Names and
// values read from the report pass through Text, fixed or computed strings through Json.
std::string JsonLine(const ReportResult& result, const zrl::CodePage& page) {
  const ReportText Text{page};
  const zrl::Report& r = *result.Report;
  std::string o = "{\"time\":" + Text.OrNull(r.Time);
  o += ",\"identity\":{";
  for (size_t i = 0; i < r.Identity.size(); ++i)
    o += (i ? "," : "") + Text(r.Identity[i].first) + ":" + Text(r.Identity[i].second);
  o += "},\"summary\":";
  if (r.HasSummary) {
    o += "{\"code\":" + Json(Hex8(r.Code)) + ",\"name\":" + Text(r.CodeName) +
         ",\"address\":" + Json(Hex8(r.ExceptionAddress)) + ",\"module\":" + Text.OrNull(r.Module) +
         ",\"section\":" + (r.HasLogical ? std::to_string(r.Section) : "null") +
         ",\"offset\":" + (r.HasLogical ? Json(Hex8(r.Offset)) : "null") + "," +
         JsonLookup(result.Fault) + "}";
  } else {
    o += "null";
  }
  o += ",\"registers\":{";
  for (size_t i = 0; i < r.Registers.size(); ++i) {
    if (i) o += ",";
    const std::string& name = r.Registers[i].first;
    // Segment registers are written with four digits and the others with eight, as in "CS":"0023"
    // and "EIP":"004018F3".
    bool segment = name == "CS" || name == "SS" || name == "DS" || name == "ES" || name == "FS" ||
                   name == "GS";
    char value[16];
    snprintf(value, sizeof value, segment ? "%04X" : "%08X", r.Registers[i].second);
    o += Json(name) + ":" + Json(value);
  }
  o += "},\"frames\":[";
  for (size_t i = 0; i < r.Frames.size(); ++i) {
    const zrl::Frame& f = r.Frames[i];
    if (i) o += ",";
    o += "{\"address\":" + Json(Hex8(f.Address)) + ",\"frame\":" + Json(Hex8(f.FrameAddress)) +
         ",\"module\":" + Text.OrNull(f.Module) +
         ",\"section\":" + (f.HasLogical ? std::to_string(f.Section) : "null") +
         ",\"offset\":" + (f.HasLogical ? Json(Hex8(f.Offset)) : "null") +
         ",\"symbol\":" + Text.OrNull(f.Symbol) + ",\"export\":" + Text.OrNull(f.Export);
    // A frame without a lookup lacks these members altogether; they are not written as null.
    if (i < result.Frames.size()) o += "," + JsonLookup(result.Frames[i]);
    o += "}";
  }
  o += "],\"modules\":[";
  for (size_t i = 0; i < r.Modules.size(); ++i) {
    const zrl::ModuleEntry& m = r.Modules[i];
    if (i) o += ",";
    // A version given as "-" in the report is written as null.
    o += "{\"base\":" + Json(Hex8(m.Base)) + ",\"size\":" + Json(Hex8(m.Size)) +
         ",\"timeDateStamp\":" + Json(Hex8(m.TimeDateStamp)) +
         ",\"sizeOfImage\":" + Json(Hex8(m.SizeOfImage)) +
         ",\"version\":" + (m.Version == "-" ? "null" : Text(m.Version)) +
         ",\"path\":" + Text(m.Path) + ",\"codeView\":";
    if (m.HasCodeView)
      o += "{\"guid\":" + Json(m.GuidText) + ",\"age\":" + std::to_string(m.Age) +
           ",\"pdb\":" + Text(m.Pdb) + "}";
    else
      o += "null";
    o += "}";
  }
  o += "],\"versions\":[";
  for (size_t i = 0; i < r.Versions.size(); ++i) {
    const zrl::VersionBlock& v = r.Versions[i];
    if (i) o += ",";
    o += "{\"path\":" + Text(v.Path) +
         ",\"fileVersion\":" + (v.HasFileVersion ? Json(VersionText(v.FileVersion)) : "null") +
         ",\"productVersion\":" +
         (v.HasProductVersion ? Json(VersionText(v.ProductVersion)) : "null") + ",\"values\":[";
    // Name and value pairs are written as arrays, not as an object, so repeated names and their
    // order survive.
    for (size_t k = 0; k < v.Values.size(); ++k) {
      if (k) o += ",";
      o += "[" + Text(v.Values[k].first) + "," + Text(v.Values[k].second) + "]";
    }
    o += "]}";
  }
  o += "]";
  // The member appears only if the report has the section; a section without entries gives an
  // empty object.
  if (r.HasAnnotations) {
    o += ",\"annotations\":{";
    for (size_t i = 0; i < r.Annotations.size(); ++i)
      o += (i ? "," : "") + Text(r.Annotations[i].first) + ":" + Text(r.Annotations[i].second);
    o += "}";
  }
  o += ",\"notes\":[";
  for (size_t i = 0; i < r.Notes.size(); ++i) o += (i ? "," : "") + Text(r.Notes[i]);
  o += "],";
  JsonProblems(&o, Text, r.Problems);
  o += "}";
  return o;
}

void WriteJson(std::ostream& out, const std::vector<ReportResult>& results,
               const zrl::CodePage& page) {
  // JsonUtf8 escapes line feeds inside strings, so each object stays on one line and the output
  // can be read line by line.
  for (const ReportResult& result : results) out << JsonLine(result, page) << "\n";
}

// Each frame takes the best name there is: the looked-up function, then the report's own symbol,
// then section and offset, then the bare module. A result may read "C0000005 game.exe!Draw <
// game.exe+0001:000018F3". A change to this text separates new crashes from groups already stored
// under the old form.
std::string Signature(const ReportResult& result, const zrl::CodePage& page) {
  const zrl::Report& r = *result.Report;
  // Eight dashes stand in for the eight digits of a missing code.
  std::string s = r.HasSummary ? Hex8(r.Code) : "--------";
  for (size_t i = 0; i < r.Frames.size() && i < SignatureFrames; ++i) {
    const zrl::Frame& f = r.Frames[i];
    // Only the file name counts, so the same crash from two install folders falls into one group.
    std::string module = page.ToUtf8(zrl::BaseName(f.Module));
    s += i == 0 ? " " : " < ";
    const Lookup* l = i < result.Frames.size() ? &result.Frames[i] : nullptr;
    // Searches from the end, so only the final distance is cut: "Load+0x1C" gives "Load". A symbol
    // that starts with "+0x" has no name and falls through to the next choice.
    size_t plus = f.Symbol.rfind("+0x");
    if (l != nullptr && l->Status == LookupStatus::Resolved &&
        !l->Frames.front().Function.empty()) {
      s += module + "!" + zrl::ValidUtf8(l->Frames.front().Function);
      // Code inlined into several callers crashes in several places: the
      // caller it was inlined into tells them apart.
      if (l->Frames.size() > 1 && !l->Frames[1].Function.empty())
        s += " (inlined into " + zrl::ValidUtf8(l->Frames[1].Function) + ")";
    } else if (plus != std::string::npos && plus > 0) {
      // The report's own "Nearest symbol": a function name, without the distance.
      s += module + "!" + page.ToUtf8(f.Symbol.substr(0, plus));
    } else if (f.HasLogical) {
      char where[32];
      snprintf(where, sizeof where, "+%04X:%08X", f.Section, f.Offset);
      s += module + where;
    } else {
      s += module.empty() ? "?" : module;
    }
  }
  return s;
}

void WriteSignatureCounts(std::ostream& out, std::vector<std::string> order,
                          std::map<std::string, size_t>& counts) {
  // Most frequent first; equal counts in the order first met.
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    // Looking up with [] adds a zero count for a signature that is missing, so `order` should hold
    // only keys of `counts`.
    return counts[a] > counts[b];
  });
  for (const std::string& s : order) out << counts[s] << " " << s << "\n";
}

void WriteSignatures(std::ostream& out, const std::vector<ReportResult>& results,
                     const zrl::CodePage& page) {
  std::vector<std::string> order;
  std::map<std::string, size_t> counts;
  for (const ReportResult& r : results) {
    std::string s = Signature(r, page);
    // The count is zero only at the first meeting, so each signature enters `order` once.
    if (counts[s]++ == 0) order.push_back(s);
  }
  WriteSignatureCounts(out, std::move(order), counts);
}
