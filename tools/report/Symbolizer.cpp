#include "Symbolizer.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "BinaryInfo.h"
#include "llvm/DebugInfo/PDB/IPDBSession.h"
#include "llvm/DebugInfo/PDB/PDB.h"
#include "llvm/DebugInfo/PDB/PDBSymbolExe.h"
#include "llvm/DebugInfo/Symbolize/Symbolize.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/Object/ObjectFile.h"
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

std::string Demangled(std::string name) {
  // mingw's i386 names carry the platform's extra leading underscore before
  // the C++ mangling; LLVM takes off only the underscore there.
  if (name.compare(0, 3, "__Z") == 0) name.erase(0, 1);
  if (name.compare(0, 2, "_Z") == 0) {
    int status = 0;
    char* text = llvm::itaniumDemangle(name.c_str(), nullptr, nullptr, &status);
    if (text != nullptr && status == 0) name = text;
    free(text);
  }
  return name;
}

// Why a binary is not the build a report describes; empty when it is.
std::string IdentityMismatch(const zrl::ModuleEntry& m, const BinaryInfo& b) {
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

// The ".gnu_debuglink" section of a stripped binary: the debug file's name and CRC.
bool ReadDebugLink(const std::string& path, std::string* name, uint32_t* crc) {
  auto object = llvm::object::ObjectFile::createObjectFile(path);
  if (!object) {
    llvm::consumeError(object.takeError());
    return false;
  }
  for (const llvm::object::SectionRef& section : object->getBinary()->sections()) {
    auto sectionName = section.getName();
    if (!sectionName) {
      llvm::consumeError(sectionName.takeError());
      continue;
    }
    if (*sectionName != ".gnu_debuglink") continue;
    auto contents = section.getContents();
    if (!contents) {
      llvm::consumeError(contents.takeError());
      return false;
    }
    llvm::StringRef data = *contents;
    size_t end = data.find('\0');
    if (end == llvm::StringRef::npos || end == 0) return false;
    size_t crcAt = (end + 4) & ~size_t(3);
    if (crcAt + 4 > data.size()) return false;
    *name = data.substr(0, end).str();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + crcAt;
    *crc = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    return true;
  }
  return false;
}

bool PdbIdentity(const std::string& path, std::string* guid, uint32_t* age) {
  std::unique_ptr<llvm::pdb::IPDBSession> session;
  if (llvm::Error error =
          llvm::pdb::loadDataForPDB(llvm::pdb::PDB_ReaderType::Native, path, session)) {
    llvm::consumeError(std::move(error));
    return false;
  }
  auto exe = session->getGlobalScope();
  if (!exe) return false;
  llvm::codeview::GUID g = exe->getGuid();
  *guid = GuidKey(g.Guid);
  *age = exe->getAge();
  return true;
}

// What was decided for one module of one report.
struct Choice {
  LookupStatus Status = LookupStatus::NotFound;
  MatchKind Match = MatchKind::None;
  std::string Binary, DebugFile, Staged, Message;
  BinaryInfo Info;
};

}  // namespace

struct Symbolizer::Impl {
  std::vector<std::string> Dirs;
  bool Indexed = false;
  std::map<std::string, std::vector<std::string>> ByName;  // lower-case file name -> paths
  std::map<std::string, BinaryInfo> Infos;
  std::map<std::string, Choice> Choices;
  std::string Staging;
  unsigned StagedCount = 0;
  llvm::symbolize::LLVMSymbolizer Llvm;

  explicit Impl(std::vector<std::string> dirs) : Dirs(std::move(dirs)), Llvm(Options()) {}

  static llvm::symbolize::LLVMSymbolizer::Options Options() {
    llvm::symbolize::LLVMSymbolizer::Options o;
    o.PrintFunctions = llvm::symbolize::FunctionNameKind::LinkageName;
    o.Demangle = true;
    o.RelativeAddresses = false;
    // Debug files are found by us and staged beside the binary; LLVM must not
    // look in this machine's own debug directories.
    o.FallbackDebugPath = "/nonexistent";
    return o;
  }

  ~Impl() {
    Llvm.flush();
    if (!Staging.empty()) {
      std::error_code ignored;
      fs::remove_all(Staging, ignored);
    }
  }

  void Index() {
    if (Indexed) return;
    Indexed = true;
    for (const std::string& dir : Dirs) {
      std::error_code error;
      if (fs::is_regular_file(dir, error)) {
        ByName[zrl::LowerCase(fs::path(dir).filename().string())].push_back(dir);
        continue;
      }
      // Directory links are not followed, so a link loop cannot hold the walk.
      fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied,
                                          error),
          end;
      while (!error && it != end) {
        std::error_code typeError;
        if (it->is_regular_file(typeError))
          ByName[zrl::LowerCase(it->path().filename().string())].push_back(it->path().string());
        it.increment(error);
      }
    }
    for (auto& entry : ByName) std::sort(entry.second.begin(), entry.second.end());
  }

  // Files named `name` (without regard to case): the symbol-store place for
  // `key` first when there is one, then any other in the directories.
  std::vector<std::string> Candidates(const std::string& name, const std::string& key) {
    std::vector<std::string> found;
    if (!key.empty()) {
      for (const std::string& dir : Dirs) {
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

  const BinaryInfo& Info(const std::string& path) {
    auto it = Infos.find(path);
    if (it == Infos.end()) it = Infos.emplace(path, ReadBinaryInfo(path)).first;
    return it->second;
  }

  std::string Stage(const std::vector<std::pair<std::string, std::string>>& files) {
    if (Staging.empty()) {
      std::string pattern = (fs::temp_directory_path() / "pelorin-symbolize.XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) return "";
      Staging = pattern;
    }
    fs::path dir = fs::path(Staging) / std::to_string(++StagedCount);
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return "";
    for (const auto& file : files) {
      fs::create_symlink(fs::absolute(file.second, error), dir / file.first, error);
      if (error) return "";
    }
    return (dir / files.front().first).string();
  }

  // Finds the separate debug information of a chosen binary and stages the
  // binary with it, so that LLVM reads exactly the files checked here.
  void PrepareDebugInfo(Choice* c) {
    std::vector<std::pair<std::string, std::string>> files = {
        {fs::path(c->Binary).filename().string(), c->Binary}};
    const BinaryInfo& b = c->Info;
    if (b.HasCodeView && !b.Pdb.empty()) {
      std::string pdbName = zrl::BaseName(b.Pdb);
      char age[16];
      snprintf(age, sizeof age, "%X", b.Age);
      std::vector<std::string> pdbs = Candidates(pdbName, b.Guid + age);
      fs::path beside = fs::path(c->Binary).parent_path() / pdbName;
      std::error_code error;
      if (fs::is_regular_file(beside, error) &&
          std::find(pdbs.begin(), pdbs.end(), beside.string()) == pdbs.end())
        pdbs.push_back(beside.string());
      std::string refused;
      for (const std::string& p : pdbs) {
        std::string guid;
        uint32_t pdbAge = 0;
        if (!PdbIdentity(p, &guid, &pdbAge)) continue;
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
      std::string linkName;
      uint32_t crc = 0;
      if (ReadDebugLink(c->Binary, &linkName, &crc)) {
        std::vector<std::string> debugs = Candidates(linkName, "");
        fs::path beside = fs::path(c->Binary).parent_path() / linkName;
        std::error_code error;
        if (fs::is_regular_file(beside, error)) debugs.insert(debugs.begin(), beside.string());
        for (const std::string& d : debugs) {
          std::string bytes;
          if (!ReadWhole(d, &bytes)) continue;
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

  Choice Choose(const zrl::Report& report, const std::string& modulePath) {
    Choice c;
    std::string name = zrl::BaseName(modulePath);
    const zrl::ModuleEntry* m = report.FindModule(modulePath);
    const zrl::VersionBlock* v = report.FindVersion(modulePath);
    if (v != nullptr && !v->HasFileVersion) v = nullptr;
    char key[32] = "";
    if (m != nullptr) snprintf(key, sizeof key, "%08X%X", m->TimeDateStamp, m->SizeOfImage);
    std::vector<std::string> candidates = Candidates(name, key);
    std::string refusedWhy;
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
        kind = MatchKind::Unverified;
      }
      if (why.empty()) {
        c.Match = kind;
        c.Binary = path;
        c.Info = b;
        PrepareDebugInfo(&c);
        return c;
      }
      if (c.Binary.empty()) {
        c.Binary = path;
        refusedWhy = why;
      }
    }
    if (!c.Binary.empty()) {
      c.Status = LookupStatus::Mismatch;
      c.Message = "not the build that crashed: " + c.Binary + " has " + refusedWhy;
      if (candidates.size() > 1)
        c.Message += " (and " + std::to_string(candidates.size() - 1) + " more refused)";
      return c;
    }
    c.Status = LookupStatus::NotFound;
    c.Message = "no binary named " + name + " in the symbol directories";
    return c;
  }
};

Symbolizer::Symbolizer(std::vector<std::string> symbolDirs)
    : impl_(new Impl(std::move(symbolDirs))) {}
Symbolizer::~Symbolizer() = default;

Lookup Symbolizer::Resolve(const zrl::Report& report, const std::string& modulePath,
                           uint32_t section, uint32_t offset, bool returnAddress) {
  Lookup out;
  if (modulePath.empty() || section == 0) {
    out.Message = "the report gives no module or logical address";
    return out;
  }
  // One decision per module and report identity: the same path in two
  // reports may be two builds.
  std::string cacheKey = zrl::LowerCase(modulePath);
  if (const zrl::ModuleEntry* m = report.FindModule(modulePath))
    cacheKey +=
        "|" + Hex8(m->TimeDateStamp) + Hex8(m->SizeOfImage) + m->Guid + std::to_string(m->Age);
  else if (const zrl::VersionBlock* v = report.FindVersion(modulePath))
    cacheKey += "|v" + VersionText(v->FileVersion) + VersionText(v->ProductVersion);
  auto it = impl_->Choices.find(cacheKey);
  if (it == impl_->Choices.end())
    it = impl_->Choices.emplace(cacheKey, impl_->Choose(report, modulePath)).first;
  const Choice& c = it->second;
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
  uint32_t span = std::max(s.VirtualSize, s.SizeOfRawData);
  if (offset >= span) {
    out.Status = LookupStatus::NoSection;
    out.Message = "offset " + Hex8(offset) + " lies past the end of section " +
                  std::to_string(section) + " of " + c.Binary;
    return out;
  }
  uint32_t at = returnAddress && offset > 0 ? offset - 1 : offset;
  out.Address = c.Info.ImageBase + s.VirtualAddress + at;

  auto info = impl_->Llvm.symbolizeInlinedCode(
      c.Staged, {out.Address, llvm::object::SectionedAddress::UndefSection});
  if (!info) {
    out.Status = LookupStatus::NoDebugInfo;
    out.Message = "the debug information of " + c.Binary +
                  " cannot be read: " + llvm::toString(info.takeError());
    return out;
  }
  for (uint32_t i = 0; i < info->getNumberOfFrames(); ++i) {
    const llvm::DILineInfo& line = info->getFrame(i);
    SourceFrame f;
    if (line.FunctionName != llvm::DILineInfo::BadString) f.Function = Demangled(line.FunctionName);
    if (line.FileName != llvm::DILineInfo::BadString) f.File = line.FileName;
    f.Line = line.Line;
    f.Column = line.Column;
    if (f.Function.empty() && f.File.empty()) continue;
    out.Frames.push_back(f);
  }
  if (out.Frames.empty()) {
    out.Status = LookupStatus::NoDebugInfo;
    out.Message = "no debug information at " + Hex8(uint32_t(out.Address)) + " in " +
                  (c.DebugFile.empty() ? c.Binary : c.DebugFile);
  }
  return out;
}
