#include "handler/Annotations.h"

#include <windows.h>

#include "Pelorin.h"
#include "support/GuardedCall.h"
#include "support/ReportText.h"

static_assert(MaxAnnotations == PELORIN_MAX_ANNOTATIONS, "the header names the table's size");

namespace {
struct Slot {
  // Odd while a setter writes the slot; the report reads it only when even,
  // and only when the count is the same after the copy.
  volatile LONG Sequence;
  // When the key was first set (a count over all slots); 0: the slot is free.
  volatile LONG Order;
  char Key[MaxAnnotationKey + 1];
  char Value[MaxAnnotationValue + 1];
};

Slot Slots[MaxAnnotations];
volatile LONG SetterTurn;  // 1 while a setter changes the table
volatile LONG FirstSetCount;

// A setter waits for another setter at most this long (they hold their turn
// for a few hundred bytes of copying; this is for a setter stopped in it).
const DWORD TurnWaitMs = 1000;
// How often the report tries a slot that a setter is changing.
const unsigned SlotReadTries = 16;

bool TakeTurn() {
  DWORD start = GetTickCount();
  for (unsigned spin = 0; InterlockedCompareExchange(&SetterTurn, 1, 0) != 0; ++spin) {
    if (GetTickCount() - start > TurnWaitMs) return false;
    Sleep(spin < 64 ? 0 : 1);
  }
  return true;
}

void GiveTurn() { InterlockedExchange(&SetterTurn, 0); }

// The caller's text, read behind a guard (a bad pointer is a refusal, not a
// fault in the application): at most limit bytes into to (limit + 1 bytes).
// False when reading it faulted; *whole is false when the text was longer.
bool CopyCallerText(const char* text, char* to, unsigned limit, unsigned* length, bool* whole) {
  struct Copy {
    const char* From;
    char* To;
    unsigned Limit;
    unsigned Length;
    bool Whole;
  } copy = {text, to, limit, 0, false};
  auto run = [&copy] {
    unsigned n = 0;
    while (n < copy.Limit && copy.From[n]) {
      copy.To[n] = copy.From[n];
      ++n;
    }
    copy.Whole = copy.From[n] == 0;
    copy.To[n] = 0;
    copy.Length = n;
  };
  if (!GuardedCall(run, nullptr)) return false;
  *length = copy.Length;
  *whole = copy.Whole;
  return true;
}

bool KeyAllowed(const char* key, unsigned length) {
  if (length == 0) return false;
  for (unsigned i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == '=') return false;
  }
  return true;
}

// Cuts text to MaxAnnotationValue bytes, never inside a double-byte
// character, and writes its control bytes as '?'.
void TidyValue(char* text, unsigned length) {
  unsigned n = 0;
  while (n < length) {
    unsigned step = (IsDBCSLeadByte(static_cast<BYTE>(text[n])) && n + 1 < length) ? 2 : 1;
    if (n + step > MaxAnnotationValue) break;
    n += step;
  }
  text[n] = 0;
  for (unsigned i = 0; i < n; ++i)
    if (static_cast<unsigned char>(text[i]) < 0x20) text[i] = '?';
}

bool SameKey(const char* a, const char* b) {
  unsigned i = 0;
  while (a[i] && a[i] == b[i]) ++i;
  return a[i] == b[i];
}

void CopyBytes(char* to, const char* from, unsigned size) {
  for (unsigned i = 0; i < size; ++i) to[i] = from[i];
}

// A slot as the report saw it: whole, or not at all.
struct SlotCopy {
  LONG Order;
  char Key[MaxAnnotationKey + 1];
  char Value[MaxAnnotationValue + 1];
};

bool ReadSlot(const Slot& slot, SlotCopy* copy) {
  for (unsigned attempt = 0; attempt < SlotReadTries; ++attempt) {
    const LONG before = slot.Sequence;
    MemoryBarrier();
    if (before & 1) {
      Sleep(0);  // a setter is in the slot; let it finish
      continue;
    }
    copy->Order = slot.Order;
    if (copy->Order == 0) return false;
    CopyBytes(copy->Key, slot.Key, sizeof copy->Key);
    CopyBytes(copy->Value, slot.Value, sizeof copy->Value);
    MemoryBarrier();
    if (slot.Sequence == before) {
      copy->Key[MaxAnnotationKey] = 0;
      copy->Value[MaxAnnotationValue] = 0;
      return copy->Key[0] != 0;
    }
  }
  return false;
}
}  // namespace

bool SetAnnotation(const char* key, const char* value) {
  // Both texts are copied before the turn is taken, so nothing under it can fault.
  char keyText[MaxAnnotationKey + 1];
  char valueText[MaxAnnotationValue + 2];
  unsigned keyLength = 0, valueLength = 0;
  bool whole = false;
  if (!key || !CopyCallerText(key, keyText, MaxAnnotationKey, &keyLength, &whole) || !whole ||
      !KeyAllowed(keyText, keyLength))
    return false;
  if (value) {
    // One byte more than fits, so that TidyValue sees a cut double-byte character.
    if (!CopyCallerText(value, valueText, MaxAnnotationValue + 1, &valueLength, &whole))
      return false;
    TidyValue(valueText, valueLength);
  }

  if (!TakeTurn()) return false;
  Slot* found = nullptr;
  Slot* free = nullptr;
  for (Slot& slot : Slots) {
    if (slot.Order == 0) {
      if (!free) free = &slot;
    } else if (SameKey(slot.Key, keyText)) {
      found = &slot;
      break;
    }
  }
  bool done = true;
  if (!value) {
    if (found) {
      InterlockedIncrement(&found->Sequence);
      found->Order = 0;
      found->Key[0] = 0;
      InterlockedIncrement(&found->Sequence);
    }
  } else if (Slot* slot = found ? found : free) {
    InterlockedIncrement(&slot->Sequence);
    CopyBytes(slot->Key, keyText, keyLength + 1);
    unsigned n = 0;
    while (valueText[n]) ++n;
    CopyBytes(slot->Value, valueText, n + 1);
    if (!found) slot->Order = InterlockedIncrement(&FirstSetCount);
    InterlockedIncrement(&slot->Sequence);
  } else {
    done = false;  // the table is full
  }
  GiveTurn();
  return done;
}

void ClearAnnotations() {
  if (!TakeTurn()) return;
  for (Slot& slot : Slots) {
    InterlockedIncrement(&slot.Sequence);
    slot.Order = 0;
    slot.Key[0] = 0;
    InterlockedIncrement(&slot.Sequence);
  }
  GiveTurn();
}

void WriteAnnotationsSection(ReportText& out) {
  // The slots' order numbers, read once each; then written smallest first.
  // A slot changed after this pass is read again when its turn comes, and
  // left out when it was removed or set anew in between.
  LONG order[MaxAnnotations];
  unsigned count = 0;
  for (unsigned i = 0; i < MaxAnnotations; ++i) {
    order[i] = Slots[i].Order;
    if (order[i] != 0) ++count;
  }
  if (count == 0) return;
  bool heading = false;
  for (unsigned written = 0; written < count; ++written) {
    unsigned next = MaxAnnotations;
    for (unsigned i = 0; i < MaxAnnotations; ++i)
      if (order[i] != 0 && (next == MaxAnnotations || order[i] < order[next])) next = i;
    if (next == MaxAnnotations) break;
    const LONG wanted = order[next];
    order[next] = 0;
    SlotCopy copy;
    if (!ReadSlot(Slots[next], &copy) || copy.Order != wanted) continue;
    if (!heading) {
      out.Put("\r\nAnnotations:\r\n");
      heading = true;
    }
    out.Put("  ", 2);
    out.Put(copy.Key);
    out.Put("=", 1);
    out.Put(copy.Value);
    out.Put("\r\n", 2);
  }
  out.Flush();
}

extern "C" int __cdecl PelorinSetAnnotation(const char* key, const char* value) {
  return SetAnnotation(key, value) ? 1 : 0;
}
