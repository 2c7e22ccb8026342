// The modules' files, mapped for one walk, and the lookups over them.
#include <windows.h>

#include "debuginfo/ModuleDebugInfo.h"

#include <string.h>

#include "debuginfo/DebugImage.h"
#include "image/PeFormat.h"
#include "support/FileOpen.h"
#include "support/GuardedCall.h"
#include "support/Limits.h"
#include "support/LoaderList.h"
#include "support/SafeMemory.h"

namespace {
// A file bigger than this is not mapped: a crashed process may have little
// address space left.
const DWORD MaxFileSize = 256u << 20;

struct MappedFile {
  HANDLE File, Mapping;
  const uint8_t* View;
  uint32_t Size;
};

void Unmap(MappedFile& m) {
  if (m.View) UnmapViewOfFile(m.View);
  if (m.Mapping) CloseHandle(m.Mapping);
  if (m.File != INVALID_HANDLE_VALUE) CloseHandle(m.File);
  m.File = INVALID_HANDLE_VALUE;
  m.Mapping = nullptr;
  m.View = nullptr;
  m.Size = 0;
}

bool Map(const char* path, MappedFile& m) {
  m.File = OpenFileWithoutHeapA(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, nullptr);
  if (m.File == INVALID_HANDLE_VALUE) return false;
  DWORD high = 0;
  DWORD size = GetFileSize(m.File, &high);
  if (size == INVALID_FILE_SIZE || high != 0 || size == 0 || size > MaxFileSize) {
    Unmap(m);
    return false;
  }
  m.Mapping = CreateFileMappingA(m.File, nullptr, PAGE_READONLY, 0, 0, nullptr);
  m.View = m.Mapping ? static_cast<const uint8_t*>(MapViewOfFile(m.Mapping, FILE_MAP_READ, 0, 0, 0))
                     : nullptr;
  if (!m.View) {
    Unmap(m);
    return false;
  }
  m.Size = size;
  return true;
}

struct ModuleSlot {
  uint32_t Base;
  bool Usable;
  MappedFile Image, Debug;
  DebugImage ImageInfo, DebugInfo;
};

const int SlotCount = 16;
ModuleSlot Slots[SlotCount];
int SlotsUsed;
bool SourceLines;

// A name as long as debug-help's longest (its record holds 512 characters).
char Name[513];
char Source[LineSize];
bool HaveSource;

// The file beside the module (folder "" or ".debug\") with the linked name.
bool LinkedPath(const char* modulePath, const char* folder, const char* name, char* path) {
  const char* slash = nullptr;
  for (const char* p = modulePath; *p; ++p)
    if (*p == '\\' || *p == '/') slash = p;
  if (!slash) return false;
  size_t directory = size_t(slash - modulePath) + 1;
  size_t folderLength = strlen(folder), nameLength = strlen(name);
  if (directory + folderLength + nameLength + 1 > PathSize) return false;
  memcpy(path, modulePath, directory);
  memcpy(path + directory, folder, folderLength);
  memcpy(path + directory + folderLength, name, nameLength + 1);
  return true;
}

// The loaded image's time stamp and size, as its header in memory gives them.
bool LoadedIdentity(uint32_t base, uint32_t* stamp, uint32_t* size) {
  uint8_t field[4];
  if (SafeRead(base + pe::DosHeader::e_lfanew, field, 4) != 4) return false;
  uint32_t nt = base + pe::Get32(field);
  if (SafeRead(nt + pe::NtFileHeaderField(pe::FileHeader::TimeDateStamp), field, 4) != 4)
    return false;
  *stamp = pe::Get32(field);
  if (SafeRead(nt + pe::NtOptionalField(pe::OptionalHeader::SizeOfImage), field, 4) != 4)
    return false;
  *size = pe::Get32(field);
  return true;
}

// Whether the file's headers are the loaded image's: the loader copies them
// as they are (only ImageBase changes, where the image was moved). Two links
// of one program in the same second share time stamp and maybe image size;
// their section tables differ.
bool SameHeaders(uint32_t base, const MappedFile& file) {
  const uint32_t MaxHeaders = 4096;
  uint8_t loaded[MaxHeaders];
  if (file.Size < pe::DosHeader::Size) return false;
  uint32_t nt = pe::Get32(file.View + pe::DosHeader::e_lfanew);
  uint32_t field = nt + pe::NtOptionalField(pe::OptionalHeader::SizeOfHeaders);
  if (nt > file.Size || field > file.Size - 4) return false;
  uint32_t headers = pe::Get32(file.View + field);
  if (headers > MaxHeaders) headers = MaxHeaders;
  if (headers > file.Size) headers = file.Size;
  if (SafeRead(base, loaded, headers) != headers) return false;
  uint32_t imageBase = nt + pe::NtOptionalField(pe::OptionalHeader::ImageBase);
  for (uint32_t i = 0; i < headers; ++i)
    if (loaded[i] != file.View[i] && (i < imageBase || i >= imageBase + 4)) return false;
  return true;
}

// Whether the file's CRC-32 is crc; false too when the report's time runs
// out on the way (a debug file may be tens of megabytes).
bool CrcInTime(const MappedFile& m, uint32_t crc) {
  const uint32_t chunk = 1u << 20;
  uint32_t value = 0;
  for (uint32_t at = 0; at < m.Size; at += chunk) {
    if (ReportTimeUp()) return false;
    uint32_t n = m.Size - at < chunk ? m.Size - at : chunk;
    value = Crc32(m.View + at, n, value);
  }
  return value == crc;
}

// Opens what a module's names come from. Runs guarded: a fault leaves the
// slot unusable.
void OpenModule(ModuleSlot& slot) {
  char path[PathSize];
  if (LoadedModuleFileName(reinterpret_cast<HMODULE>(uintptr_t(slot.Base)), path, sizeof path) == 0)
    return;
  uint32_t stamp = 0, size = 0;
  if (!LoadedIdentity(slot.Base, &stamp, &size)) return;
  if (!Map(path, slot.Image)) return;
  if (!slot.ImageInfo.Open(slot.Image.View, slot.Image.Size) ||
      slot.ImageInfo.TimeDateStamp != stamp || slot.ImageInfo.SizeOfImage != size ||
      !SameHeaders(slot.Base, slot.Image)) {
    Unmap(slot.Image);
    return;
  }
  slot.Usable = true;
  const char* link = nullptr;
  uint32_t crc = 0;
  if (slot.ImageInfo.HasDwarf() || !slot.ImageInfo.DebugLink(&link, &crc)) return;
  const char* const folders[] = {"", ".debug\\"};
  for (const char* folder : folders) {
    char debugPath[PathSize];
    if (ReportTimeUp()) return;
    if (!LinkedPath(path, folder, link, debugPath) || !Map(debugPath, slot.Debug)) continue;
    if (CrcInTime(slot.Debug, crc) && slot.DebugInfo.Open(slot.Debug.View, slot.Debug.Size)) return;
    slot.DebugInfo.Clear();
    Unmap(slot.Debug);
  }
}

ModuleSlot* SlotFor(uint32_t base) {
  for (int i = 0; i < SlotsUsed; ++i)
    if (Slots[i].Base == base) return &Slots[i];
  if (SlotsUsed == SlotCount) return nullptr;
  ModuleSlot& slot = Slots[SlotsUsed++];
  slot.Base = base;
  slot.Usable = false;
  slot.Image = slot.Debug = MappedFile{INVALID_HANDLE_VALUE, nullptr, nullptr, 0};
  slot.ImageInfo.Clear();
  slot.DebugInfo.Clear();
  auto open = [&] { OpenModule(slot); };
  StepFault fault;
  if (!RunReportStep(nullptr, "debug information", open, &fault)) slot.Usable = false;
  return &slot;
}

struct Lookup {
  ModuleSlot* Slot;
  uint32_t Va;
  FunctionName Found;
  bool Named;
  uint32_t Line;
};

void Find(Lookup& l, bool wantName) {
  const DebugImage& file = l.Slot->ImageInfo;
  const DebugImage& debug = l.Slot->DebugInfo;
  if (wantName) {
    l.Named = FindFunction(file, debug, l.Va, &l.Found);
    if (!l.Named) return;
    ReportFunctionName(l.Found, Name, sizeof Name);
  }
  // Room for the label and the line number around the path.
  if (SourceLines && FindLine(file, debug, l.Va, Source, sizeof Source - 40, &l.Line))
    HaveSource = true;
}
}  // namespace

void ChooseSourceLines(bool sourceLines) { SourceLines = sourceLines; }

void StartModuleDebugInfo() { FinishModuleDebugInfo(); }

void FinishModuleDebugInfo() {
  for (int i = 0; i < SlotsUsed; ++i) {
    Unmap(Slots[i].Image);
    Unmap(Slots[i].Debug);
    Slots[i].ImageInfo.Clear();
    Slots[i].DebugInfo.Clear();
  }
  SlotsUsed = 0;
}

namespace {
// The lookup for the code address: the name when wantName, the source line
// when source lines are chosen. False when there is no answer.
bool LookUp(uint32_t code, bool caller, bool wantName, Lookup& l) {
  HaveSource = false;
  if (ReportTimeUp()) return false;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(code)), &info, sizeof info) == 0 ||
      info.Type != MEM_IMAGE || info.State != MEM_COMMIT)
    return false;
  uint32_t base = uint32_t(uintptr_t(info.AllocationBase));
  ModuleSlot* slot = SlotFor(base);
  if (!slot || !slot->Usable) return false;
  uint32_t at = caller && code > base ? code - 1 : code;
  memset(&l, 0, sizeof l);
  l.Slot = slot;
  l.Va = at - base + slot->ImageInfo.ImageBase;
  auto find = [&] { Find(l, wantName); };
  StepResult found = RunReportStep(nullptr, "debug information", find);
  if (!found) {
    // A fault gives the module up; a step left out (bounds used up) only this lookup.
    if (found.Faulted()) slot->Usable = false;
    HaveSource = false;
    return false;
  }
  if (HaveSource) {
    // "    Source: " before the path, ":LINE" and the line end after it.
    char number[16];
    wsprintfA(number, ":%u\r\n", l.Line);
    const char label[] = "    Source: ";
    const size_t labelLength = sizeof label - 1, numberLength = strlen(number);
    size_t length = strlen(Source);
    if (labelLength + length + numberLength + 1 > sizeof Source)
      length = sizeof Source - 1 - labelLength - numberLength;
    memmove(Source + labelLength, Source, length);
    memcpy(Source, label, labelLength);
    memcpy(Source + labelLength + length, number, numberLength + 1);
  }
  if (wantName && (!l.Named || !Name[0])) {
    HaveSource = false;
    return false;
  }
  return wantName || HaveSource;
}
}  // namespace

bool ModuleSymbolAt(uint32_t code, bool caller, const char** name, uint32_t* displacement) {
  Lookup l;
  if (!LookUp(code, caller, true, l)) return false;
  uint32_t start = l.Found.Start - l.Slot->ImageInfo.ImageBase + l.Slot->Base;
  *name = Name;
  *displacement = code - start;
  return true;
}

bool ModuleLineAt(uint32_t code, bool caller) {
  Lookup l;
  return SourceLines && LookUp(code, caller, false, l);
}

const char* ModuleSourceLine() { return HaveSource ? Source : nullptr; }

bool ModuleFrameRecords(uint32_t base, const uint8_t** bytes, uint32_t* size, uint32_t* imageBase) {
  if (ReportTimeUp()) return false;
  ModuleSlot* slot = SlotFor(base);
  if (!slot || !slot->Usable) return false;
  ByteRange frames = slot->ImageInfo.Sections[int(DwarfSection::Frame)];
  if (frames.Empty() && slot->Debug.View)
    frames = slot->DebugInfo.Sections[int(DwarfSection::Frame)];
  if (frames.Empty()) return false;
  *bytes = frames.Data;
  *size = frames.Size;
  *imageBase = slot->ImageInfo.ImageBase;
  return true;
}

bool ModuleFunctionStart(uint32_t code, uint32_t* start, bool* exact) {
  if (ReportTimeUp()) return false;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(code)), &info, sizeof info) == 0 ||
      info.Type != MEM_IMAGE || info.State != MEM_COMMIT)
    return false;
  const uint32_t base = uint32_t(uintptr_t(info.AllocationBase));
  ModuleSlot* slot = SlotFor(base);
  if (!slot || !slot->Usable) return false;
  const DebugImage& file = slot->ImageInfo;
  const DebugImage& debug = slot->DebugInfo;
  const uint32_t va = code - base + file.ImageBase;
  FunctionName found;
  bool dwarf = false, named = false;
  auto find = [&] {
    dwarf = file.DwarfFunctionAt(va, &found) || debug.DwarfFunctionAt(va, &found);
    named = dwarf || file.CoffSymbolAt(va, &found) || debug.CoffSymbolAt(va, &found);
  };
  StepResult result = RunReportStep(nullptr, "debug information", find);
  if (!result) {
    if (result.Faulted()) slot->Usable = false;
    return false;
  }
  if (!named || found.Start > va || va - found.Start > code - base) return false;
  *start = code - (va - found.Start);
  *exact = dwarf;
  return true;
}
