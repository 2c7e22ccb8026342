// The frame-chain walk over a stack of arbitrary bytes, with an unreadable
// stretch and a read-only one, from arbitrary registers: every frame it adds
// must be the one a model of the chain's rules adds, in the same order, and
// the walk must ask for the time bound where the model does. Besides, each
// frame after the first lies on the stack, aligned, writable and above the one
// before, and the walk stops where the sink's count bound says.
//
// Input: a 28-byte header, then the stack's bytes (at most 4 KB).
//   0  flags: 1 EBP as given, 2 ESP as given (else both near the stack),
//      4 the stack at the given base (else at 0x0012F000)
//   1  the sink's count bound (0: none)   2  TimeUp answers true at this call (0: never)
//   4  base   8  EIP   12  EBP   16  ESP
//   20 hole offset, size (16 bits each)   24 read-only offset, size
// A code address lies "in a module" when its top bit is clear.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "stack/FrameChainWalk.h"
#include "support/HostMemory.h"
#include "support/SafeMemory.h"

namespace {
const uint32_t HeaderSize = 28;
const uint32_t MostBytes = 4096;
const uint32_t MostFrames = MostBytes / 4 + 2;

struct Frame {
  uint32_t Code, Frame;
};

// The memory as the model sees it: its own reading of the bytes, the hole and
// the read-only stretch.
struct Memory {
  uint32_t Base, Size;
  const uint8_t* Bytes;
  uint32_t HoleAt, HoleSize, ReadOnlyAt, ReadOnlySize;

  static bool Meets(uint64_t a, uint64_t n, uint64_t at, uint64_t size) {
    return n != 0 && size != 0 && a < at + size && at < a + n;
  }
  bool Readable(uint64_t a, uint64_t n) const {
    return a >= Base && a + n <= uint64_t(Base) + Size && a + n <= 0x100000000ull &&
           !Meets(a, n, HoleAt, HoleSize);
  }
  bool Writable(uint64_t a, uint64_t n) const {
    return Readable(a, n) && !Meets(a, n, ReadOnlyAt, ReadOnlySize);
  }
  uint8_t Byte(uint32_t a) const { return Bytes[a - Base]; }
  uint32_t Word(uint32_t a) const {
    return Byte(a) | Byte(a + 1) << 8 | Byte(a + 2) << 16 | uint32_t(Byte(a + 3)) << 24;
  }
};

// The sink both walks add to, each with its own record.
struct Sink {
  const Memory* Mem;
  uint32_t Bound;      // 0: none
  uint32_t TimeLimit;  // 0: never
  uint32_t TimeCalls;
  uint32_t Count;
  Frame Frames[MostFrames];
  bool Checked;  // the walk under test: its frames are checked as they come
};

bool InModule(uint32_t code) { return (code >> 31) == 0; }

__attribute__((no_sanitize("coverage"))) bool Add(Sink& s, uint32_t code, uint32_t frame) {
  if (s.Bound != 0 && s.Count >= s.Bound) return false;
  if (!InModule(code)) return false;
  if (s.Count >= MostFrames) __builtin_trap();  // a walk that never ends
  if (s.Checked && s.Count > 0) {
    // Rising, aligned, on the walked stack and writable.
    if (frame <= s.Frames[s.Count - 1].Frame) __builtin_trap();
    if (frame & 3) __builtin_trap();
    if (!s.Mem->Writable(frame, 8)) __builtin_trap();
    if (code == 0) __builtin_trap();
  }
  s.Frames[s.Count++] = Frame{code, frame};
  return true;
}

bool TimeUp(Sink& s) {
  ++s.TimeCalls;
  return s.TimeLimit != 0 && s.TimeCalls >= s.TimeLimit;
}

bool AddThunk(void* context, uint32_t code, uint32_t frame) {
  return Add(*static_cast<Sink*>(context), code, frame);
}
bool TimeUpThunk(void* context) { return TimeUp(*static_cast<Sink*>(context)); }

// The model, from the rules.

// The length of the instruction FF /2 at `at`, from its ModR/M and SIB
// bytes and its displacement: 0 when it is not /2.
__attribute__((no_sanitize("coverage"))) uint32_t ModelCallLength(const Memory& m, uint32_t at,
                                                                  uint32_t room) {
  uint8_t modrm = m.Byte(at + 1);
  if ((modrm & 0x38) != 0x10) return 0;
  uint32_t mod = modrm >> 6, rm = modrm & 7;
  if (mod == 3) return 2;
  bool hasSib = rm == 4;
  if (hasSib && room < 3) return 3;  // needs a byte the candidate does not have
  uint32_t displacement = 0;
  if (mod == 1) displacement = 1;
  if (mod == 2) displacement = 4;
  if (mod == 0 && rm == 5) displacement = 4;
  if (mod == 0 && hasSib && (m.Byte(at + 2) & 7) == 5) displacement = 4;
  return 2 + (hasSib ? 1 : 0) + displacement;
}

__attribute__((no_sanitize("coverage"))) bool ModelFollowsCall(const Memory& m, uint32_t a) {
  if (a >= 5 && m.Readable(a - 5, 5) && m.Byte(a - 5) == 0xE8) return true;
  for (uint32_t n = 2; n <= 7; ++n) {
    if (a < n || !m.Readable(a - n, n)) return false;
    if (m.Byte(a - n) == 0xFF && ModelCallLength(m, a - n, n) == n) return true;
  }
  return false;
}

__attribute__((no_sanitize("coverage"))) bool ModelFrameAddress(const Memory& m, uint32_t f) {
  return f % 4 == 0 && m.Writable(f, 8);
}

__attribute__((no_sanitize("coverage"))) void ModelFollow(const Memory& m, Sink& s, uint32_t f) {
  if (TimeUp(s) || !ModelFrameAddress(m, f)) return;
  for (;;) {
    uint32_t next = m.Word(f), code = m.Word(f + 4);
    if (next <= f || !ModelFrameAddress(m, next) || code == 0) return;
    if (!Add(s, code, next)) return;
    f = next;
    if (TimeUp(s)) return;
  }
}

__attribute__((no_sanitize("coverage"))) void ModelWalk(const Memory& m, Sink& s, uint32_t eip,
                                                        uint32_t ebp, uint32_t esp) {
  if (eip != 0 && Add(s, eip, ebp)) {
    ModelFollow(m, s, ebp);
    return;
  }
  if (!m.Readable(esp, 4)) return;
  uint32_t caller = m.Word(esp);
  if (ModelFollowsCall(m, caller) && Add(s, caller, ebp)) ModelFollow(m, s, ebp);
}

uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t Get16(const uint8_t* p) { return p[0] | p[1] << 8; }

Sink Walked, Modelled;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < HeaderSize) return 0;
  const uint8_t flags = data[0];
  Memory m;
  m.Base = (flags & 4) ? Get32(data + 4) : 0x0012F000u;
  m.Bytes = data + HeaderSize;
  m.Size = uint32_t(size - HeaderSize < MostBytes ? size - HeaderSize : MostBytes);
  if (uint64_t(m.Base) + m.Size > 0x100000000ull) m.Size = uint32_t(0x100000000ull - m.Base);
  // Registers near the stack unless given as they are: a little below it to a
  // little past it.
  const uint32_t span = m.Size + 64;
  const uint32_t eip = Get32(data + 8);
  const uint32_t ebp = (flags & 1) ? Get32(data + 12) : m.Base + Get32(data + 12) % span - 32;
  const uint32_t esp = (flags & 2) ? Get32(data + 16) : m.Base + Get32(data + 16) % span - 32;
  m.HoleAt = m.Base + Get16(data + 20) % span;
  m.HoleSize = Get16(data + 22) % 64;
  m.ReadOnlyAt = m.Base + Get16(data + 24) % span;
  m.ReadOnlySize = Get16(data + 26) % 64;

  SetHostMemory(m.Base, m.Bytes, m.Size);
  SetHostMemoryHole(m.HoleAt, m.HoleSize);
  SetHostMemoryReadOnly(m.ReadOnlyAt, m.ReadOnlySize);

  for (Sink* s : {&Walked, &Modelled}) {
    s->Mem = &m;
    s->Bound = data[1];
    s->TimeLimit = data[2];
    s->TimeCalls = 0;
    s->Count = 0;
    s->Checked = s == &Walked;
  }
  const FrameSink sink = {AddThunk, TimeUpThunk, &Walked, nullptr, nullptr, nullptr, 0};
  StartFrameChainWalk(sink, eip, ebp, esp);
  ModelWalk(m, Modelled, eip, ebp, esp);

  if (Walked.Count != Modelled.Count || Walked.TimeCalls != Modelled.TimeCalls) __builtin_trap();
  if (memcmp(Walked.Frames, Modelled.Frames, Walked.Count * sizeof(Frame)) != 0) __builtin_trap();
  if (Walked.Bound != 0 && Walked.Count > Walked.Bound) __builtin_trap();
  // The caller test on its own, at an address the input chose.
  if (FollowsCall(eip) != ModelFollowsCall(m, eip)) __builtin_trap();

  SetHostMemoryReadOnly(0, 0);
  SetHostMemoryHole(0, 0);
  SetHostMemory(0, nullptr, 0);
  return 0;
}
