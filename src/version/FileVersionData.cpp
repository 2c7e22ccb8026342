// The "File Version Data" block of one module: its record read without the
// process heap, its lines from VersionLines.cpp.
#include "version/FileVersionData.h"

#include "version/VersionFormat.h"

#include <new>
#include <string.h>

#include "image/PeImage.h"
#include "support/GuardedCall.h"
#include "support/LoaderList.h"
#include "support/SafeMemory.h"

namespace {
static_assert(sizeof(VS_FIXEDFILEINFO) == 13 * sizeof(uint32_t), "thirteen words");

// As the version block reads a resource: at most 64 KiB of it (its own length
// field can say no more), code page 1252 without a translation, a text of at
// most 32K wide characters, and the fixed information's signature.
const uint32_t MostResourceBytes = 0x10000;
const uint16_t DefaultCodePage = 1252;
const uint32_t FixedSignature = 0xFEEF04BD;

// Where one text is converted. Process-wide and mutable: used by the one
// report that runs at a time.
char NarrowRoom[65536];

const char* TextOf(const void* context, uint32_t index) {
  return static_cast<const ModuleFileVersion*>(context)->Texts[index];
}

void PutLine(void* out, const char* text, uint32_t length) {
  static_cast<ReportText*>(out)->Put(text, length);
}

// Full paths compared as the loader's list spells them: ASCII letters fold.
bool SamePath(const WCHAR* a, uint32_t units, const WCHAR* b) {
  uint32_t i = 0;
  for (; i < units && b[i]; ++i) {
    WCHAR x = a[i], y = b[i];
    if (x >= L'a' && x <= L'z') x = WCHAR(x - L'a' + L'A');
    if (y >= L'a' && y <= L'z') y = WCHAR(y - L'a' + L'A');
    if (x == L'/') x = L'\\';
    if (y == L'/') y = L'\\';
    if (x != y) return false;
  }
  return i == units && b[i] == 0;
}

// The base of the loaded module whose file is fileName, and its SizeOfImage,
// from the loader's own list (no loader lock); 0 when none is.
uint32_t LoadedBaseOf(const char* fileName, uint32_t* size) {
  WCHAR wide[PathSize];
  if (MultiByteToWideChar(CP_ACP, 0, fileName, -1, wide, PathSize) == 0) return 0;
  LoaderWalk walk;
  if (!StartLoaderWalk(&walk)) return 0;
  LoaderEntry entry;
  const uint32_t MostModules = 4096;  // a list that loops ends here
  while (NextLoaderEntry(&walk, MostModules, &entry)) {
    uint32_t units = entry.NameBytes / 2;
    if (units == 0 || units >= PathSize) continue;
    WCHAR name[PathSize];
    if (SafeRead(entry.NameBuffer, name, units * 2) != units * 2) continue;
    if (SamePath(name, units, wide)) {
      *size = entry.Size;
      return entry.Base;
    }
  }
  return 0;
}

// A copy of text on the library's heap, up to its first zero byte; "" when
// none could be made.
const char* KeepText(const char* text) {
  size_t length = strlen(text);
  char* copy = new (std::nothrow) char[length + 1];
  if (copy == nullptr) return "";
  memcpy(copy, text, length + 1);
  return copy;
}
}  // namespace

ModuleFileVersion::~ModuleFileVersion() {
  if (!OwnsTexts) return;
  for (uint32_t i = 0; i < TextCount; ++i) {
    if (Texts[i][0] != 0) delete[] Texts[i];
  }
}

bool ModuleFileVersion::Read(const char* fileName) {
  if (fileName == nullptr || !fileName[0]) return false;
  return FromCache(fileName) || FromResource(fileName);
}

bool ModuleFileVersion::FromCache(const char* fileName) {
  VersionCache& cache = ProcessVersionCache();
  VersionCache::Node* node = cache.Root ? cache.Find(fileName) : nullptr;
  if (node == nullptr || node->Record == nullptr) return false;
  const VersionInfo& record = *node->Record;
  // The pairs in use and allocated both; a record whose array could not be
  // allocated has none. The narrow texts stay the cache's.
  int32_t texts = record.PairCount < record.PairSlots ? record.PairCount : record.PairSlots;
  if (record.Pairs == nullptr || texts < 0) texts = 0;
  if (texts > 2 * VersionKeyCount) texts = 2 * VersionKeyCount;
  for (int32_t i = 0; i < texts; ++i) {
    const SharedString& s = record.Pairs[i];
    const char* text = s.HasBody() ? s.NarrowText() : nullptr;
    Texts[i] = text ? text : "";
  }
  TextCount = uint32_t(texts);
  memcpy(FixedInfo, &record.FixedInfo, sizeof FixedInfo);
  HasFixedInfo = record.HasFixedInfo != 0;
  OwnsTexts = false;
  return true;
}

bool ModuleFileVersion::FromResource(const char* fileName) {
  PeImage file(fileName);
  const PeImage* image = &file;
  // No view of the file (the address space may be used up): the module's
  // loaded image holds the same resource.
  uint32_t extent = 0;
  uint32_t loaded = file.GetNtHeaders() == nullptr ? LoadedBaseOf(fileName, &extent) : 0;
  // The whole image is mapped: the resource lies past the headers' region,
  // and a page that cannot be read faults inside the block's own guard.
  PeImage memory(reinterpret_cast<const void*>(uintptr_t(loaded)), loaded ? extent : 0);
  if (loaded) image = &memory;
  // As the record reader does, only the last entry counts.
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!FindVersionResource(image, &data, &size)) return false;
  if (data != nullptr) {
    OwnsTexts = true;
    // Read in place, the texts converted into fixed storage: with the
    // address space used up, not even the library's heap may grow.
    uint32_t keep = size < MostResourceBytes ? size : MostResourceBytes;
    uint32_t words[13];
    if (ReadVersionFixedInfo(data, keep, words) && words[0] == FixedSignature) {
      HasFixedInfo = true;
      memcpy(FixedInfo, words, sizeof FixedInfo);
      uint16_t language = 0, codePage = DefaultCodePage;
      ReadVersionTranslation(data, keep, &language, &codePage);
      for (int i = 0; i < VersionKeyCount; ++i) {
        uint32_t length;
        if (!LoadVersionText(data, keep, language, codePage, VersionKeyNames[i], NarrowRoom,
                             sizeof NarrowRoom, &length))
          continue;
        Texts[TextCount++] = KeepText(VersionKeyNames[i]);
        Texts[TextCount++] = KeepText(NarrowRoom);
      }
    }
    // The record for later reads, as before: its strings are the system's,
    // which take the process heap.
    if (HeapLockedReason() == nullptr) {
      VersionInfo* built = nullptr;
      if (BuildVersionInfo(&built, data, size) && built != nullptr) {
        ProcessVersionCache().Insert(fileName, *built);
        delete built;
      }
    }
  }
  return true;
}

void WriteFileVersionData(ReportText& out, const char* fileName) {
  ModuleFileVersion version;
  if (!version.Read(fileName)) return;
  VersionLinesSource source = {fileName, version.TextCount, TextOf, &version,
                               version.HasFixedInfo ? version.FixedInfo : nullptr};
  WriteVersionLines(source, PutLine, &out);
}

void WriteFileVersionData(HANDLE file, const char* fileName) {
  ReportText out(file);
  WriteFileVersionData(out, fileName);
}
