#pragma once
// LLVM's readers of binaries, debug files and PDBs, in a process of their
// own. A damaged debug file can make LLVM fault or loop (a broken
// .debug_abbrev ends LLVM 14 with SIGSEGV); here that ends only the reader
// process, and the caller learns which file it was reading. The reader is a
// child made with fork() at the first request and kept for the ones after,
// so that LLVM's cache of the files it has read serves every frame; after a
// loss the next request starts a new one.
//
// The child runs no code of the caller's and takes no lock a thread of the
// caller could hold but the C library's own, which fork() leaves usable.
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "Lookup.h"

class DebugReader {
 public:
  // A request that takes longer than this ends the reader process.
  explicit DebugReader(unsigned secondsPerRequest);
  ~DebugReader();
  DebugReader(const DebugReader&) = delete;
  DebugReader& operator=(const DebugReader&) = delete;

  struct Answer {
    // Lost: the reader ended (or was ended) while reading the file.
    enum { Ok, Refused, Lost } Result = Lost;
    std::string Error;  // Refused: LLVM's reason (or no reader); Lost: how the reader ended
    bool Found = false;
    std::string Text;
    uint32_t Number = 0;
    std::vector<SourceFrame> Frames;  // function names as LLVM gives them
  };

  // Function, line and inlined frames at an address of a (staged) binary.
  Answer Symbolize(const std::string& path, uint64_t address);
  // A PDB's GUID (Text, the symbol-store form) and age (Number); Found.
  Answer PdbIdentity(const std::string& path);
  // A binary's ".gnu_debuglink": the debug file's name (Text) and CRC (Number); Found.
  Answer DebugLink(const std::string& path);

  // Reader processes started so far.
  unsigned Starts() const { return starts_; }
  // Ends the reader process (and LLVM's cache with it); the next request
  // starts another.
  void Stop();

 private:
  Answer Ask(uint8_t kind, const std::string& path, uint64_t address);
  bool Start();

  unsigned seconds_;
  pid_t child_ = -1;
  int fd_ = -1;
  unsigned starts_ = 0;
};
