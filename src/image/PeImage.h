#pragma once
// A read-only view of a PE image's headers and data directories, over a module
// loaded in the process or over a file on disk (read-only mapping).
//
// The image may be damaged or hostile: every read stays inside base..base+size,
// and a header, table or name that leads outside is treated as absent. Over a
// loaded module the bound is SizeOfImage and reads go through SafeRead, since a
// damaged header may claim more than is mapped.
//
// This header includes no windows.h: handles are plain pointers here, so the
// byte interpretation also builds natively for fuzzing and benchmarks.
#include <stdint.h>

#include "image/PeFormat.h"

// How RVAs translate: as the loader lays the image out, or as the file holds it.
enum class PeLayout : uint8_t { File, Module };

// INVALID_HANDLE_VALUE without windows.h.
inline void* PeInvalidHandle() { return reinterpret_cast<void*>(intptr_t(-1)); }

// RvaToFileOffset's and OffsetOf's answer when there is no offset.
constexpr uint32_t NoOffset = 0xFFFFFFFFu;

// How far opening the view got.
enum class MappingStatus : int32_t {
  Open = 0,
  NotOpen = 1,        // never opened, released, or the file failed to open
  MappingFailed = 2,  // creating the file mapping failed
  NoView = 3,         // the base address is null, or mapping the view failed
};

// The DOS header check.
enum class HeaderStatus : int32_t {
  Accepted = 0,
  NotOpen = 1,        // the mapping is not open
  NotExecutable = 2,  // fewer than 64 bytes, or no "MZ"
};

class ImageMapping {
 public:
  virtual ~ImageMapping();

  // Copies n bytes at view offset `offset` to dest; false (nothing promised in
  // dest) when any of them lies outside the view or cannot be read.
  bool Read(uint32_t offset, void* dest, uint32_t n) const;
  // The same for a pointer into the view.
  bool ReadAt(const void* at, void* dest, uint32_t n) const;
  // Offset of `at` from base, or NoOffset when it is not inside the view.
  uint32_t OffsetOf(const void* at) const;
  // True when a zero byte ends the string at `at` before the view ends.
  bool IsStringInView(const void* at) const;

  uint32_t size;        // bytes that may be read from base
  void* file;           // PeInvalidHandle() when none
  void* mapping;        // null when none
  const uint8_t* base;  // byte 0 of the image, or null
  MappingStatus status;
  PeLayout layout;       // File for a view over a file's bytes
  bool guarded;          // reads past directBytes go through SafeRead (a real loaded module)
  uint32_t directBytes;  // leading bytes known readable in place

 private:
  // Pages of a guarded view already found readable: a scan of an export
  // table reads the same few pages thousands of times.
  mutable uintptr_t readablePages_[8];
  mutable uint32_t nextPage_;
  bool IsKnownReadable(uintptr_t first, uintptr_t last) const;
  void NoteReadable(uintptr_t page) const;

 public:
 protected:
  ImageMapping();
  // Unmaps the view, then closes the mapping, then the file; status = 1. Safe to
  // repeat, and a view over a module releases nothing.
  void ReleaseMapping();

 private:
  ImageMapping(const ImageMapping&) = delete;
  ImageMapping& operator=(const ImageMapping&) = delete;
};

class ExecutableImage : public ImageMapping {
 public:
  ~ExecutableImage() override;

  HeaderStatus headerStatus;
  int32_t newHeaderOffset;  // e_lfanew once it passed the bound test, else -1
  bool isPe;                // "PE\0\0" at newHeaderOffset

 protected:
  ExecutableImage();
  void CheckHeaders();
};

class PeImage : public ExecutableImage {
 public:
#if !defined(PELORIN_HOST)
  // Over the module loaded at moduleBase (null gives MappingStatus::NoView). The module must
  // stay loaded while the view lives; the view does not load or pin it.
  explicit PeImage(const void* moduleBase);
  // Over the file named by the narrow path, through a read-only mapping.
  explicit PeImage(const char* filePath);
#endif
  // Over a module as it lies in memory at moduleBase, whose first region
  // (as VirtualQuery reports it; 0 when unknown) is regionSize bytes: every
  // read past the region's known bytes goes through SafeRead. The host build
  // passes an address of SafeRead's buffer, which is never read in place.
  PeImage(const void* moduleBase, uint32_t regionSize);
  // Over `length` bytes already in memory, laid out as a file or as a loaded
  // module. The bytes are not copied and must outlive the view.
  PeImage(const void* bytes, uint32_t length, PeLayout how);
  ~PeImage() override;

  const uint8_t* GetNtHeaders() const { return ntHeaders; }
  const uint8_t* GetBase() const { return base; }
  // Data that slot `index` (0..15) describes, or null.
  const uint8_t* GetDataDirectory(uint32_t index) const;
  const uint8_t* RvaToPointer(uint32_t rva) const;
  // File offset of an RVA, or NoOffset when no section's file data holds it.
  uint32_t RvaToFileOffset(uint32_t rva) const;

  // VirtualAddress of data directory slot `index`, 0 when absent or unreadable.
  uint32_t DataDirectoryRva(uint32_t index) const;
  // Section headers: how many lie in the view, and one of them.
  uint32_t SectionCount() const;
  bool GetSection(uint32_t index, PeSection* section) const;

  const uint8_t* ntHeaders;  // the PE signature inside the view, or null

 private:
  void FinishOpen();
};

// The named export that begins closest below `address` in the module (or file)
// that `image` views. True when one was found. Then *name is its
// name inside the view (null when its name entry is 0 or leads outside) and
// *start its entry point as RvaToPointer gives it. Either out may be null. Both
// point into the view and stay valid only while the view and its module do.
// False with no export directory leaves the outputs untouched.
bool FindNearestExport(const PeImage& image, const void* address, const char** name,
                       const void** start);

// The lowest entry point of any export (named or not) above `entry` in the
// image `image` views, or null when there is none (the image's end is then the
// bound). Table entries that cannot be read end the scan.
const void* NextExportAbove(const PeImage& image, const void* entry);

#if !defined(PELORIN_HOST)
// For the call-stack writers: opens a view over the module loaded at
// moduleBase (an HMODULE or allocation base), finds the nearest named export
// below `address` and releases the view. *name points into the loaded image
// (valid while the module stays loaded), or is null when the export has no
// readable name; *exportAddress is the export's entry point. False when no
// export lies below the address.
bool FindModuleNearestExport(const void* moduleBase, uint32_t address, const char** name,
                             uint32_t* exportAddress);
#endif
