/*
 * Turns a report's module path, section and offset into source frames. Resolve asks Choose for the
 * file of the crashed build, Choose has PrepareDebugInfo match and stage its debug file, and
 * DebugReader then looks the address up in the staged copy. Impl holds the state these steps
 * share: the file index, the binaries read, the decisions made and the files found damaged. A file
 * marked damaged sends Resolve back to choose again, so decisions can change between passes. The
 * state lasts until Rescan, which has to run before files changed in the symbol directories are
 * noticed.
 */
#include "Symbolizer.h"

#include <stdio.h>
#include <ctype.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <set>

#include "BinaryInfo.h"
#include "DebugReader.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/Support/CRC.h"

namespace fs = std::filesystem;

namespace {

std::string Hex8(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%08X", v);
  return text;
}

std::string VersionText(const uint16_t v[4]) {
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
  return text;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// GCC's clones of a function (".cold" for its rarely run part, ".constprop.0",
// ".isra.0", ".part.0" and chains of them) as c++filt writes them:
// " [clone .cold]", one per clone suffix with its numbers.
std::string CloneText(const std::string& suffix) {
  // Traced for ".constprop.0.isra.1": the first piece ends at the dot before "0", the digit moves
  // the end on to the dot before "isra", and the result is " [clone .constprop.0] [clone
  // .isra.1]". The end lies at least one past the start, so the loop advances even over doubled
  // dots.
  std::string out;
  size_t at = 0;
  while (at < suffix.size()) {
    size_t end = suffix.find('.', at + 1);
    while (end != std::string::npos && end + 1 < suffix.size() &&
           isdigit((unsigned char)suffix[end + 1])) {
      size_t next = suffix.find('.', end + 1);
      bool number = true;
      for (size_t k = end + 1; k < (next == std::string::npos ? suffix.size() : next); ++k)
        number = number && isdigit((unsigned char)suffix[k]);
      // A part that starts with a digit but is no plain number opens a clone of its own:
      // ".part.0a" gives " [clone .part] [clone .0a]".
      if (!number) break;
      end = next;
    }
    if (end == std::string::npos) end = suffix.size();
    out += " [clone " + suffix.substr(at, end - at) + "]";
    at = end;
  }
  return out;
}

}  // namespace

std::string DemangledName(std::string name) {
  // mingw's i386 names carry the platform's extra leading underscore before
  // the C++ mangling; LLVM takes off only the underscore there.
  if (name.compare(0, 3, "__Z") == 0) name.erase(0, 1);
  // The clone suffix is cut off before demangling and put back in c++filt's form: "__Z3foov.cold"
  // becomes "foo() [clone .cold]". A name that LLVM rejects is returned mangled, with its suffix,
  // less the extra underscore.
  if (name.compare(0, 2, "_Z") == 0) {
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    int status = 0;
    char* text = llvm::itaniumDemangle(base.c_str(), nullptr, nullptr, &status);
    if (text != nullptr && status == 0)
      name = text + (dot == std::string::npos ? std::string() : CloneText(name.substr(dot)));
    // The demangler returns a malloc buffer that the caller owns; on failure it is null, which
    // free accepts.
    free(text);
    return name;
  }
  // A name LLVM demangled itself writes the clone suffix as " (.cold)".
  size_t open = name.rfind(" (.");
  // The text between " (." and the final ")" must hold no bracket or blank, so an argument list is
  // not taken for a suffix. In "foo() (.cold)" the match is at 5, the search from 8 first stops at
  // 12, the last character, and ".cold" is passed on.
  if (open != std::string::npos && name.back() == ')' &&
      name.find_first_of("() ", open + 3) == name.size() - 1)
    name = name.substr(0, open) + CloneText(name.substr(open + 2, name.size() - open - 3));
  return name;
}

namespace {

// Why a binary is not the build a report describes; empty when it is.
std::string IdentityMismatch(const zrl::ModuleEntry& m, const BinaryInfo& b) {
  // Either pair is proof enough by itself: time stamp with image size, or, on the next line,
  // CodeView GUID with Age. A binary whose header fields differ is still accepted when its
  // CodeView record agrees.
  if (b.TimeDateStamp == m.TimeDateStamp && b.SizeOfImage == m.SizeOfImage) return "";
  if (m.HasCodeView && b.HasCodeView && b.Guid == m.Guid && b.Age == m.Age) return "";
  std::string why =
      "TimeDateStamp=" + Hex8(b.TimeDateStamp) + " SizeOfImage=" + Hex8(b.SizeOfImage);
  if (b.HasCodeView) why += " GUID " + b.Guid + " Age=" + std::to_string(b.Age);
  why += ", the crashed build has TimeDateStamp=" + Hex8(m.TimeDateStamp) +
         " SizeOfImage=" + Hex8(m.SizeOfImage);
  if (m.HasCodeView) why += " GUID " + m.Guid + " Age=" + std::to_string(m.Age);
  return why;
}

// Returns the first difference found, or an empty string when nothing contradicts the report. The
// block must have a File Version, as its numbers are compared without a check; Choose drops blocks
// that lack one.
std::string VersionMismatch(const zrl::VersionBlock& v, const BinaryInfo& b) {
  if (!b.HasVersion)
    return "it has no version resource, the report's module has File Version " +
           VersionText(v.FileVersion);
  if (!std::equal(v.FileVersion, v.FileVersion + 4, b.FileVersion))
    return "File Version " + VersionText(b.FileVersion) + ", the report has " +
           VersionText(v.FileVersion);
  if (v.HasProductVersion && !std::equal(v.ProductVersion, v.ProductVersion + 4, b.ProductVersion))
    return "Product Version " + VersionText(b.ProductVersion) + ", the report has " +
           VersionText(v.ProductVersion);
  // Strings only where both are plain ASCII: the report holds them in the
  // crashing machine's ANSI code page, the resource in UTF-16.
  for (const auto& pair : v.Values) {
    // A key that the binary lacks is passed over and does not count as a difference.
    auto found = b.Strings.find(pair.first);
    if (found == b.Strings.end() || !IsAscii(pair.second) || !IsAscii(found->second)) continue;
    if (found->second != pair.second)
      return pair.first + " \"" + found->second + "\", the report has \"" + pair.second + "\"";
  }
  return "";
}

bool ReadWhole(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// What was decided for one module of one report.
struct Choice {
  LookupStatus Status = LookupStatus::NotFound;
  MatchKind Match = MatchKind::None;
  // Staged is the path of the binary's link in the staging directory and stays empty unless Status
  // is Resolved. A Resolved choice with an empty DebugFile means that the binary itself is read
  // for debug information.
  std::string Binary, DebugFile, Staged, Message;
  BinaryInfo Info;
};

}  // namespace

struct Symbolizer::Impl {
  std::vector<std::string> Dirs;
  bool Indexed = false;
  std::map<std::string, std::vector<std::string>> ByName;  // lower-case file name -> paths
  std::map<std::string, BinaryInfo> Infos;
  // Keyed by the string Resolve builds from module path and build identity. Failed decisions are
  // kept too, so their message is repeated without a new search.
  std::map<std::string, Choice> Choices;
  std::string Staging;
  unsigned StagedCount = 0;
  DebugReader Reader;
  std::function<void(const std::string&)> Warn;
  std::set<std::string> Damaged;  // files whose reading ended the reader

  Impl(std::vector<std::string> dirs, unsigned readerSeconds,
       std::function<void(const std::string&)> warn)
      : Dirs(std::move(dirs)), Reader(readerSeconds), Warn(std::move(warn)) {}

  ~Impl() { RemoveStaging(); }

  void RemoveStaging() {
    if (!Staging.empty()) {
      std::error_code ignored;
      // The directory holds symbolic links, and remove_all deletes a link without touching its
      // target, so the user's binaries and debug files stay.
      fs::remove_all(Staging, ignored);
    }
    Staging.clear();
  }

  // A file that LLVM cannot read without faulting (or in time) is used no
  // more: the next file of its name is tried in its place.
  bool MarkDamaged(const std::string& path, const std::string& why) {
    // False means that the file was known as damaged already. Resolve relies on this to stop
    // retrying, and it keeps the warning to one per file.
    if (!Damaged.insert(path).second) return false;
    if (Warn)
      Warn(path + ": damaged debug information, not used (" + why +
           "); other files of that name are tried");
    return true;
  }

  void Index() {
    if (Indexed) return;
    Indexed = true;
    for (const std::string& dir : Dirs) {
      std::error_code error;
      if (fs::is_regular_file(dir, error)) {
        // An entry of Dirs may be a single file; it is then indexed under its own name.
        ByName[zrl::LowerCase(fs::path(dir).filename().string())].push_back(dir);
        continue;
      }
      // Directory links are not followed, so a link loop cannot hold the walk.
      fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied,
                                          error),
          end;
      // A missing directory sets the error at construction and is skipped. An error while
      // advancing ends the walk of that directory, but the files found so far stay indexed. The
      // type check has its own error code, so one unreadable entry does not stop the walk.
      while (!error && it != end) {
        std::error_code typeError;
        if (it->is_regular_file(typeError))
          ByName[zrl::LowerCase(it->path().filename().string())].push_back(it->path().string());
        it.increment(error);
      }
    }
    // Directory walks come in no fixed order; sorting makes the choice among equal candidates the
    // same on every run.
    for (auto& entry : ByName) std::sort(entry.second.begin(), entry.second.end());
  }

  // Files named `name` (without regard to case): the symbol-store place for
  // `key` first when there is one, then any other in the directories.
  std::vector<std::string> Candidates(const std::string& name, const std::string& key) {
    std::vector<std::string> found;
    if (!key.empty()) {
      for (const std::string& dir : Dirs) {
        // The symbol-store layout is name/key/name, for example foo.dll/5F3A1B2C1A000/foo.dll. The
        // name is used here as the report spells it, unlike in the index lookup below.
        fs::path p = fs::path(dir) / name / key / name;
        std::error_code error;
        if (fs::is_regular_file(p, error)) found.push_back(p.string());
      }
    }
    Index();
    auto it = ByName.find(zrl::LowerCase(name));
    if (it != ByName.end())
      for (const std::string& p : it->second)
        if (std::find(found.begin(), found.end(), p) == found.end()) found.push_back(p);
    return found;
  }

  // Reads a binary once per path and keeps the result, also for files that turn out not to be
  // valid. Map entries do not move, so the reference holds until Rescan clears the map.
  const BinaryInfo& Info(const std::string& path) {
    auto it = Infos.find(path);
    if (it == Infos.end()) it = Infos.emplace(path, ReadBinaryInfo(path)).first;
    return it->second;
  }

  // Links the files side by side in a fresh numbered directory, so two builds with the same file
  // name do not collide. The list must not be empty and must start with the binary, since the path
  // of its link is returned; an empty string means failure.
  std::string Stage(const std::vector<std::pair<std::string, std::string>>& files) {
    if (Staging.empty()) {
      std::string pattern = (fs::temp_directory_path() / "pelorin-symbolize.XXXXXX").string();
      // mkdtemp writes the generated name into the pattern itself, which is why the pattern
      // becomes the staging path afterwards.
      if (mkdtemp(pattern.data()) == nullptr) return "";
      Staging = pattern;
    }
    fs::path dir = fs::path(Staging) / std::to_string(++StagedCount);
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return "";
    for (const auto& file : files) {
      // The target is made absolute because a relative one would be resolved from the staging
      // directory.
      fs::create_symlink(fs::absolute(file.second, error), dir / file.first, error);
      if (error) return "";
    }
    return (dir / files.front().first).string();
  }

  // Finds the separate debug information of a chosen binary and stages the
  // binary with it, so that LLVM reads exactly the files checked here.
  void PrepareDebugInfo(Choice* c) {
    // Binary and Info must be filled in before the call. The early returns leave NoDebugInfo and a
    // message; Resolved is set at the very end, once the links exist.
    std::vector<std::pair<std::string, std::string>> files = {
        {fs::path(c->Binary).filename().string(), c->Binary}};
    const BinaryInfo& b = c->Info;
    if (b.HasCodeView && !b.Pdb.empty()) {
      std::string pdbName = zrl::BaseName(b.Pdb);
      char age[16];
      // The store key of a PDB is its GUID digits followed by the Age in hex without padding, so
      // Age 10 adds "A".
      snprintf(age, sizeof age, "%X", b.Age);
      std::vector<std::string> pdbs = Candidates(pdbName, b.Guid + age);
      fs::path beside = fs::path(c->Binary).parent_path() / pdbName;
      std::error_code error;
      if (fs::is_regular_file(beside, error) &&
          std::find(pdbs.begin(), pdbs.end(), beside.string()) == pdbs.end())
        pdbs.push_back(beside.string());
      std::string refused;
      for (const std::string& p : pdbs) {
        if (Damaged.count(p)) continue;
        DebugReader::Answer identity = Reader.PdbIdentity(p);
        if (identity.Result == DebugReader::Answer::Lost) MarkDamaged(p, identity.Error);
        if (!identity.Found) continue;
        const std::string& guid = identity.Text;
        uint32_t pdbAge = identity.Number;
        // Both must agree: a PDB with the same GUID but another Age counts as another build.
        if (guid == b.Guid && pdbAge == b.Age) {
          c->DebugFile = p;
          break;
        }
        if (refused.empty())
          refused = p + " (GUID " + guid + " Age=" + std::to_string(pdbAge) + ")";
      }
      if (c->DebugFile.empty()) {
        c->Status = LookupStatus::NoDebugInfo;
        c->Message = "no " + pdbName + " with GUID " + b.Guid + " Age=" + std::to_string(b.Age) +
                     " in the symbol directories" +
                     (refused.empty() ? "" : "; refused another build: " + refused);
        return;
      }
      files.emplace_back(zrl::BaseName(c->DebugFile), c->DebugFile);
    } else {
      DebugReader::Answer link = Reader.DebugLink(c->Binary);
      if (link.Result == DebugReader::Answer::Lost) {
        // Marking the binary itself makes Choose discard this choice and go on to its next
        // candidate.
        MarkDamaged(c->Binary, link.Error);
        c->Status = LookupStatus::NoDebugInfo;
        c->Message = c->Binary + " cannot be read: " + link.Error;
        return;
      }
      std::string linkName = link.Text;
      uint32_t crc = link.Number;
      // Without a link the binary is staged alone. If it holds no debug information either, that
      // shows in Resolve, when the lookup yields no frames.
      if (link.Found) {
        std::vector<std::string> debugs = Candidates(linkName, "");
        fs::path beside = fs::path(c->Binary).parent_path() / linkName;
        std::error_code error;
        if (fs::is_regular_file(beside, error)) debugs.insert(debugs.begin(), beside.string());
        for (const std::string& d : debugs) {
          if (Damaged.count(d)) continue;
          std::string bytes;
          if (!ReadWhole(d, &bytes)) continue;
          // The debug link names its file by CRC-32 over the whole content, so the file is read
          // completely and a file of the right name from another build is passed over.
          if (llvm::crc32(llvm::ArrayRef<uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  bytes.size())) == crc) {
            c->DebugFile = d;
            break;
          }
        }
        if (c->DebugFile.empty()) {
          c->Status = LookupStatus::NoDebugInfo;
          c->Message = c->Binary + " is stripped and no " + linkName +
                       " with its CRC is in the symbol directories";
          return;
        }
        files.emplace_back(linkName, c->DebugFile);
      }
    }
    c->Staged = Stage(files);
    if (c->Staged.empty()) {
      c->Status = LookupStatus::NoDebugInfo;
      c->Message = "cannot prepare a temporary directory for " + c->Binary;
      return;
    }
    c->Status = LookupStatus::Resolved;
  }

  // Tries the candidates in order and stops at the first that fits the report, even if its debug
  // file cannot be found. Files that do not fit are remembered for the message.
  Choice Choose(const zrl::Report& report, const std::string& modulePath) {
    Choice c;
    std::string name = zrl::BaseName(modulePath);
    const zrl::ModuleEntry* m = report.FindModule(modulePath);
    const zrl::VersionBlock* v = report.FindVersion(modulePath);
    if (v != nullptr && !v->HasFileVersion) v = nullptr;
    char key[32] = "";
    // The store key of a binary is the time stamp in eight digits and the image size unpadded:
    // 5F3A1B2C and 1A000 give "5F3A1B2C1A000". Without a "Modules" entry the key stays empty and
    // the store place is not tried.
    if (m != nullptr) snprintf(key, sizeof key, "%08X%X", m->TimeDateStamp, m->SizeOfImage);
    std::vector<std::string> candidates = Candidates(name, key);
    std::string refused, refusedWhy, damaged;
    for (const std::string& path : candidates) {
      const BinaryInfo& b = Info(path);
      if (!b.Valid) continue;
      std::string why;
      MatchKind kind;
      if (m != nullptr) {
        why = IdentityMismatch(*m, b);
        kind = MatchKind::Identity;
      } else if (v != nullptr) {
        why = VersionMismatch(*v, b);
        kind = MatchKind::Version;
      } else {
        // The report says nothing to compare with, so the reason stays empty and the first valid
        // file is taken, marked as unverified.
        kind = MatchKind::Unverified;
      }
      // The right build, but unusable. The search goes on, as another copy of the same build may
      // lie elsewhere.
      if (why.empty() && Damaged.count(path)) {
        if (damaged.empty()) damaged = path;
        continue;
      }
      if (why.empty()) {
        c.Match = kind;
        c.Binary = path;
        c.Info = b;
        PrepareDebugInfo(&c);
        if (Damaged.count(path)) {
          damaged = path;
          // Clears what the failed attempt filled in, so that no status or path of it reaches the
          // final result.
          c = Choice();
          continue;
        }
        return c;
      }
      if (refused.empty()) {
        refused = path;
        refusedWhy = why;
      }
    }
    // The build that crashed was found, but damaged: said before any other
    // build of the name that was refused.
    if (!damaged.empty()) {
      c.Status = LookupStatus::NoDebugInfo;
      c.Binary = damaged;
      c.Message = "the debug information of " + damaged +
                  " is damaged, and no other file of that name is the build that crashed";
      return c;
    }
    if (!refused.empty()) {
      c.Status = LookupStatus::Mismatch;
      c.Binary = refused;
      c.Message = "not the build that crashed: " + refused + " has " + refusedWhy;
      if (candidates.size() > 1)
        c.Message += " (and " + std::to_string(candidates.size() - 1) + " more refused)";
      return c;
    }
    c.Status = LookupStatus::NotFound;
    c.Message = "no binary named " + name + " in the symbol directories";
    return c;
  }
};

Symbolizer::Symbolizer(std::vector<std::string> symbolDirs, unsigned readerSeconds,
                       std::function<void(const std::string&)> warn)
    : impl_(new Impl(std::move(symbolDirs), readerSeconds, std::move(warn))) {}
Symbolizer::~Symbolizer() = default;

void Symbolizer::Rescan() {
  // The reader is stopped before the staged files it was given are deleted. The choices must go
  // together with the staging directory, because they hold paths into it.
  impl_->Reader.Stop();
  impl_->RemoveStaging();
  impl_->Indexed = false;
  impl_->ByName.clear();
  impl_->Infos.clear();
  impl_->Choices.clear();
  impl_->Damaged.clear();
}

Lookup Symbolizer::Resolve(const zrl::Report& report, const std::string& modulePath,
                           uint32_t section, uint32_t offset, bool returnAddress) {
  Lookup out;
  // Sections count from one, so zero stands for no logical address.
  if (modulePath.empty() || section == 0) {
    out.Message = "the report gives no module or logical address";
    return out;
  }
  // One decision per module and report identity: the same path in two
  // reports may be two builds.
  std::string cacheKey = zrl::LowerCase(modulePath);
  // The "|v" keeps version keys apart from identity keys. A module with neither record is cached
  // under its path alone, so such reports share one decision.
  if (const zrl::ModuleEntry* m = report.FindModule(modulePath))
    cacheKey +=
        "|" + Hex8(m->TimeDateStamp) + Hex8(m->SizeOfImage) + m->Guid + std::to_string(m->Age);
  else if (const zrl::VersionBlock* v = report.FindVersion(modulePath))
    cacheKey += "|v" + VersionText(v->FileVersion) + VersionText(v->ProductVersion);
  // A file found damaged while reading it is left out, and the module
  // chosen anew: at most once per file of that name.
  for (;;) {
    auto it = impl_->Choices.find(cacheKey);
    if (it == impl_->Choices.end())
      it = impl_->Choices.emplace(cacheKey, impl_->Choose(report, modulePath)).first;
    const Choice& c = it->second;
    // Starts afresh, since an earlier pass may have filled in the file now discarded.
    out = Lookup();
    out.Status = c.Status;
    out.Match = c.Match;
    out.Binary = c.Binary;
    out.DebugFile = c.DebugFile;
    out.Message = c.Message;
    if (c.Status != LookupStatus::Resolved) return out;

    if (section > c.Info.Sections.size()) {
      out.Status = LookupStatus::NoSection;
      out.Message = "section " + std::to_string(section) + " is not in " + c.Binary + " (it has " +
                    std::to_string(c.Info.Sections.size()) + ")";
      return out;
    }
    const PeSection& s = c.Info.Sections[section - 1];
    // The larger size is the limit because either can exceed the other: raw data is padded to the
    // file alignment, while zero-filled data takes no room in the file. With sizes 1234 and 1400
    // (hex), offsets up to 13FF pass.
    uint32_t span = std::max(s.VirtualSize, s.SizeOfRawData);
    if (offset >= span) {
      out.Status = LookupStatus::NoSection;
      out.Message = "offset " + Hex8(offset) + " lies past the end of section " +
                    std::to_string(section) + " of " + c.Binary;
      return out;
    }
    // A return address points behind its call, possibly at the next source line or function. One
    // byte back lies inside the call: offset 1A5 is looked up as 1A4. Offset 0 is left alone, as
    // it would wrap around.
    uint32_t at = returnAddress && offset > 0 ? offset - 1 : offset;
    // Uses the image base from the file, not the address the module was loaded at: 400000 + 1000 +
    // 1A4 gives 4011A4 (hex).
    out.Address = c.Info.ImageBase + s.VirtualAddress + at;

    DebugReader::Answer info = impl_->Reader.Symbolize(c.Staged, out.Address);
    if (info.Result == DebugReader::Answer::Lost) {
      std::string file = c.DebugFile.empty() ? c.Binary : c.DebugFile;
      // A file lost a second time ends the lookup. Each further pass therefore adds a new file to
      // the damaged set, which bounds the loop.
      if (!impl_->MarkDamaged(file, info.Error)) {
        out.Status = LookupStatus::NoDebugInfo;
        out.Message = "the debug information of " + file + " cannot be read: " + info.Error;
        return out;
      }
      // Ends the life of c, which refers into this entry; the next pass finds no entry and chooses
      // without the damaged file.
      impl_->Choices.erase(it);
      continue;
    }
    // Here the reader did answer, so the file is not marked damaged and no other candidate is
    // tried.
    if (info.Result == DebugReader::Answer::Refused) {
      out.Status = LookupStatus::NoDebugInfo;
      out.Message = "the debug information of " + c.Binary + " cannot be read: " + info.Error;
      return out;
    }
    for (SourceFrame& f : info.Frames) {
      // A frame with neither function nor file tells nothing. If no other frame is left, the
      // status changes to NoDebugInfo below.
      if (f.Function.empty() && f.File.empty()) continue;
      f.Function = DemangledName(f.Function);
      out.Frames.push_back(f);
    }
    if (out.Frames.empty()) {
      out.Status = LookupStatus::NoDebugInfo;
      out.Message = "no debug information at " + Hex8(uint32_t(out.Address)) + " in " +
                    (c.DebugFile.empty() ? c.Binary : c.DebugFile);
    }
    return out;
  }
}
