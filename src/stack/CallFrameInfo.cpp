// The reader of .eh_frame and .debug_frame records, through SafeRead.
#include "stack/CallFrameInfo.h"

#include <string.h>

#include "image/PeFormat.h"
#include "stack/StackScan.h"
#include "support/SafeMemory.h"

namespace {
// Reads past the window, straight from memory: used for the image's headers and for stack slots.
// On failure *value is left as it was.
bool Read32(uint32_t address, uint32_t* value) {
  uint8_t bytes[4];
  if (SafeRead(address, bytes, 4) != 4) return false;
  *value = pe::Get32(bytes);
  return true;
}

// The section's bytes for one lookup, 4 KB at a time: a lookup reads
// record after record, and one SafeRead a block costs far less than a few a
// record. Refilled at each lookup's start, so that no lookup sees another's
// bytes.
struct Window {
  // Base is the address of Bytes[0] and Size the number of valid bytes behind it, which may be
  // under 4096 near the end of readable memory.
  uint32_t Base, Size;
  uint8_t Bytes[4096];
};
// One window serves all lookups, so two of them must not run at the same time.
Window Section;

// With Size 0 no read of one byte or more fits the window, so the next one refills it. Base may
// keep its old value.
void ForgetWindow() { Section.Size = 0; }

// Reads larger than the block go straight to SafeRead and leave the window as it is. True means
// that all size bytes were copied.
bool WindowRead(uint32_t address, void* to, uint32_t size) {
  if (size > sizeof Section.Bytes) return SafeRead(address, to, size) == size;
  // A read that straddles the end moves the window to its own start. With Base 0x408000 and 4096
  // bytes held, 4 bytes at 0x408FFE would end at 0x409002, so the block is refilled from 0x408FFE.
  if (address < Section.Base || uint64_t(address) + size > uint64_t(Section.Base) + Section.Size) {
    Section.Base = address;
    Section.Size = SafeRead(address, Section.Bytes, sizeof Section.Bytes);
    // The refill came up short of the request, so the outcome rests on one exact read of these
    // bytes.
    if (size > Section.Size) return SafeRead(address, to, size) == size;
  }
  memcpy(to, Section.Bytes + (address - Section.Base), size);
  return true;
}

bool WindowRead32(uint32_t address, uint32_t* value) {
  uint8_t bytes[4];
  if (!WindowRead(address, bytes, 4)) return false;
  *value = pe::Get32(bytes);
  return true;
}

// A record's bytes, copied whole, and a cursor over them that fails (and
// stays failed) at its end.
struct Cursor {
  const uint8_t* Bytes;
  uint32_t Size, At;
  uint32_t Address;  // of Bytes[0] in the loaded image, for pc-relative pointers
  bool Bad;
  uint32_t Delta;  // added to absolute pointers (the image's move)

  bool More() const { return !Bad && At < Size; }
  // Past the end it gives 0 and sets Bad, so callers may read several fields in a row and test Bad
  // once afterwards.
  uint8_t U8() {
    if (At >= Size) {
      Bad = true;
      return 0;
    }
    return Bytes[At++];
  }
  uint32_t Fixed(uint32_t n) {
    uint32_t v = 0;
    // Little-endian: the bytes 34 12 give 0x1234.
    for (uint32_t i = 0; i < n; ++i) v |= uint32_t(U8()) << (8 * i);
    return v;
  }
  // Seven bits a byte, lowest first, until a byte without the top bit: 80 01 gives 128. Bits from
  // the 32nd up are dropped, and a number that runs on too long sets Bad.
  uint32_t Uleb() {
    uint32_t v = 0;
    for (uint32_t shift = 0;; shift += 7) {
      uint8_t b = U8();
      if (Bad) return 0;
      if (shift < 32) v |= uint32_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
      if (shift > 63) {
        Bad = true;
        return 0;
      }
    }
  }
  int32_t Sleb() {
    uint32_t v = 0, shift = 0;
    uint8_t b = 0;
    do {
      b = U8();
      if (Bad) return 0;
      if (shift < 32) v |= uint32_t(b & 0x7F) << shift;
      shift += 7;
      if (shift > 70) {
        Bad = true;
        return 0;
      }
    } while (b & 0x80);
    // Bit 0x40 of the last byte is the sign and is spread over the bits above. The single byte 7C
    // gives 0xFFFFFFFC, which is -4, a usual data alignment on x86.
    if (shift < 32 && (b & 0x40)) v |= ~0u << shift;
    return int32_t(v);
  }
  // A pointer in the DW_EH_PE encoding; only the forms mingw writes and their
  // plain relatives are known (absolute or pc-relative, 2 or 4 bytes).
  uint32_t Pointer(uint8_t encoding) {
    if (encoding == 0xFF) {  // omitted
      Bad = true;
      return 0;
    }
    // Taken before the value is read, because a pc-relative pointer counts from its own first
    // byte. With encoding 0x1B, a field at 0x402008 that holds 0xFFFFEFF8 gives 0x401000.
    const uint32_t here = Address + At;
    uint32_t v = 0;
    switch (encoding & 0x0F) {
      case 0x00:
      case 0x03:
      case 0x0B: v = Fixed(4); break;
      case 0x02: v = Fixed(2); break;
      case 0x0A: v = uint32_t(int32_t(int16_t(Fixed(2)))); break;
      case 0x01: v = Uleb(); break;
      case 0x09: v = uint32_t(Sleb()); break;
      default: Bad = true; return 0;
    }
    // The low four bits gave the format and these say what the value is relative to. Delta goes to
    // absolute pointers only; a pc-relative one has the move in Address already.
    switch (encoding & 0x70) {
      case 0x00: v += Delta; break;
      case 0x10: v += here; break;
      default: Bad = true; return 0;
    }
    return v;
  }
};

// One record of the section: its address, the length of its contents and
// the CIE pointer field (0 for an .eh_frame CIE, 0xffffffff for a
// .debug_frame one).
struct Record {
  uint32_t Address, Length, Id;
  bool IsCie;
};

// Where a byte that is read at `at` lies in the loaded image.
uint32_t Virtual(const CallFrameSection& frames, uint32_t at) {
  // Start is where the bytes are read and Address where they lie in the image. With Start 0x500000
  // and Address 0x408000, a byte read at 0x500024 counts as 0x408024.
  return frames.Address + (at - frames.Start);
}

// False stands for the end of the table as well as for damage: a length of 0 is the terminator,
// and 0xFFFFFFFF announces the 64-bit format, which is not read here. On success the whole record,
// its 4 length bytes included, ends at or before end.
bool ReadRecord(bool debug, uint32_t at, uint32_t end, Record* record) {
  uint32_t length = 0, id = 0;
  if (uint64_t(at) + 8 > end || !WindowRead32(at, &length) || !WindowRead32(at + 4, &id))
    return false;
  if (length == 0 || length == 0xFFFFFFFFu || length < 4 || uint64_t(at) + 4 + length > end)
    return false;
  record->Address = at;
  record->Length = length;
  record->Id = id;
  record->IsCie = debug ? id == 0xFFFFFFFFu : id == 0;
  return true;
}

// What a CIE says.
struct Cie {
  // Advances in the instructions are multiplied by CodeAlign and register offsets by DataAlign,
  // which is usually negative because saves lie below the CFA.
  uint32_t CodeAlign;
  int32_t DataAlign;
  uint32_t ReturnColumn;
  uint8_t PointerEncoding;
  bool HasAugmentationData;
  uint32_t InstructionsAt, InstructionsEnd;  // offsets into its bytes
  uint8_t Bytes[MaxCallFrameRecordSize];
  uint32_t Size;
  uint32_t Address, Delta;  // of Bytes[0] in the loaded image; the section's Delta
};

// Copies the record whole, because its instructions are run later, when the window may have moved
// on. False for any version or augmentation not handled here; *cie may then be partly filled.
bool ParseCie(const CallFrameSection& frames, const Record& record, Cie* cie) {
  cie->Size = record.Length + 4;
  if (!record.IsCie || cie->Size > sizeof cie->Bytes) return false;
  if (!WindowRead(record.Address, cie->Bytes, cie->Size)) return false;
  cie->Address = Virtual(frames, record.Address);
  cie->Delta = frames.Delta;
  // Starts at 8, behind the length and the CIE id.
  Cursor c = {cie->Bytes, cie->Size, 8, cie->Address, false, frames.Delta};
  // .eh_frame knows versions 1 and 3; .debug_frame 1, 3 and 4, whose CIE
  // says its address size (4 here) and segment size (none).
  const uint8_t version = c.U8();
  if (version != 1 && version != 3 && !(frames.Debug && version == 4)) return false;
  char augmentation[8];
  uint32_t n = 0;
  for (;;) {
    uint8_t ch = c.U8();
    // The string has to fit in 8 bytes with its final zero; testing n before the store keeps the
    // array in bounds.
    if (c.Bad || n == sizeof augmentation) return false;
    augmentation[n++] = char(ch);
    if (ch == 0) break;
  }
  if (version == 4) {
    const uint8_t addressSize = c.U8();
    if (c.U8() != 0 || addressSize != 4) return false;
  }
  cie->CodeAlign = c.Uleb();
  cie->DataAlign = c.Sleb();
  // Version 1 stores the return column as a plain byte, later versions as a ULEB128.
  cie->ReturnColumn = version == 1 ? c.U8() : c.Uleb();
  // Stays 0, a plain 4-byte absolute pointer, unless an 'R' in the augmentation says otherwise.
  cie->PointerEncoding = 0;
  cie->HasAugmentationData = augmentation[0] == 'z';
  // Without a leading 'z' there is no length to skip by, so the place where the instructions start
  // could not be found.
  if (augmentation[0] != 0 && augmentation[0] != 'z') return false;
  if (cie->HasAugmentationData) {
    const uint32_t length = c.Uleb();
    const uint32_t end = c.At + length;
    if (c.Bad || end > cie->Size) return false;
    for (uint32_t i = 1; augmentation[i] != 0; ++i) {
      if (augmentation[i] == 'R') {
        cie->PointerEncoding = c.U8();
      } else if (augmentation[i] == 'P') {
        const uint8_t encoding = c.U8();
        // The personality pointer is read only to move the cursor past it. The mask takes off the
        // indirect flag, which does not change the pointer's size.
        c.Pointer(encoding & 0x7F);
      } else if (augmentation[i] == 'L') {
        c.U8();
      } else if (augmentation[i] != 'S') {
        break;  // the rest is skipped by its length
      }
    }
    if (c.Bad) return false;
    c.At = end;
  }
  // A CodeAlign of 0 would keep the location from ever advancing, and each row would seem to apply
  // at the start.
  if (c.Bad || cie->CodeAlign == 0) return false;
  cie->InstructionsAt = c.At;
  cie->InstructionsEnd = cie->Size;
  return true;
}

// The FDE that covers address, with its CIE.
struct Fde {
  // The range is half open: Ends is the first address past the code.
  uint32_t Begins, Ends;
  uint8_t Bytes[MaxCallFrameRecordSize];
  uint32_t Size;
  uint32_t InstructionsAt;
  uint32_t Address;  // of Bytes[0] in the loaded image
};

// Walks the records from the start of the section, since they are not taken to be sorted. For each
// FDE it finds the CIE first, as that gives the pointer encoding, then decodes the range and stops
// at the first one that holds address. On success *cie belongs to *fde; on failure both may hold
// leftovers.
bool FindFde(const CallFrameSection& frames, uint32_t address, Cie* cie, Fde* fde) {
  ForgetWindow();
  const uint32_t start = frames.Start;
  // Once this holds, end and the address of any record up to it fit in 32 bits.
  if (frames.Size < 8 || uint64_t(start) + frames.Size > 0xFFFFFFFFull) return false;
  const uint32_t end = start + frames.Size;
  uint32_t parsedCie = 0;
  uint32_t at = start;
  // The cap bounds the time one lookup may take in a very large section.
  for (uint32_t i = 0; i < MaxCallFrameRecords; ++i) {
    Record record;
    if (!ReadRecord(frames.Debug, at, end, &record)) return false;
    const uint32_t next = at + 4 + record.Length;
    if (!record.IsCie) {
      // .eh_frame points back from the field; .debug_frame gives the CIE's
      // offset in the section.
      const uint32_t cieAt = frames.Debug ? start + record.Id : at + 4 - record.Id;
      Record cieRecord;
      // An .eh_frame CIE has to precede its FDE inside the section. A .debug_frame one may come
      // later, but must start in the section and not be the FDE itself.
      if (frames.Debug ? (record.Id >= frames.Size || cieAt == at) : (cieAt < start || cieAt >= at))
        return false;
      // Neighbouring FDEs tend to share a CIE, so it is parsed again only when the address
      // changes.
      if (cieAt != parsedCie) {
        if (!ReadRecord(frames.Debug, cieAt, end, &cieRecord) || !ParseCie(frames, cieRecord, cie))
          return false;
        parsedCie = cieAt;
      }
      // Enough for the length, the CIE pointer and two 4-byte pointers. The whole record is copied
      // only once its range is known to match.
      uint8_t head[16];
      const uint32_t headSize = record.Length + 4 < sizeof head ? record.Length + 4 : sizeof head;
      if (!WindowRead(at, head, headSize)) return false;
      Cursor c = {head, headSize, 8, Virtual(frames, at), false, frames.Delta};
      const uint32_t begins = c.Pointer(cie->PointerEncoding);
      c.Delta = 0;  // a length, not an address
      // The range has the format of the start address but is relative to nothing, so the
      // pc-relative bits are masked off.
      const uint32_t range = c.Pointer(cie->PointerEncoding & 0x0F);
      // Subtracting first avoids the overflow that begins + range could have. For 0x401000 with
      // range 0x50, 0x40104F is inside and 0x401050 is not. An unreadable range just counts as no
      // match.
      if (!c.Bad && address >= begins && address - begins < range) {
        fde->Size = record.Length + 4;
        if (fde->Size > sizeof fde->Bytes) return false;
        if (!WindowRead(at, fde->Bytes, fde->Size)) return false;
        fde->Address = Virtual(frames, at);
        // Goes on where the head's cursor stopped, right behind the range.
        Cursor body = {fde->Bytes, fde->Size, c.At, fde->Address, false, frames.Delta};
        if (cie->HasAugmentationData) body.At += body.Uleb();
        if (body.Bad || body.At > fde->Size) return false;
        fde->Begins = begins;
        fde->Ends = begins + range;
        fde->InstructionsAt = body.At;
        return true;
      }
    }
    at = next;
  }
  return false;
}

// The rules of one row of the table, for what a step needs.
enum class Rule : uint8_t { Same, Undefined, Offset, ValOffset, Expression, Unknown };
const uint32_t RegisterCount = 9;  // eax ecx edx ebx esp ebp esi edi eip
const uint32_t Esp = 4, Ebp = 5;

// Rule::Same is 0, so a zeroed row says that each register keeps its value. Registers are indexed
// by their DWARF number.
struct Row {
  uint32_t CfaRegister;
  int32_t CfaOffset;
  bool CfaDeref;  // the CFA is [register + offset] (DW_OP_bregN; DW_OP_deref)
  bool CfaKnown;
  Rule Rules[RegisterCount];
  int32_t Offsets[RegisterCount];       // Offset, ValOffset: from the CFA
  uint8_t ExprRegister[RegisterCount];  // Expression: [reg + offset]
};

// A DWARF expression of the one form followed here, DW_OP_breg<n> <sleb>
// with an optional DW_OP_deref: its register, offset and whether it
// dereferences. False for anything else.
bool SimpleExpression(Cursor& c, uint32_t length, uint32_t* reg, int32_t* offset, bool* deref) {
  const uint32_t end = c.At + length;
  if (end > c.Size) return false;
  const uint8_t op = c.U8();
  // 0x70 to 0x8F are DW_OP_breg0 to DW_OP_breg31, the register number being part of the opcode.
  if (op < 0x70 || op > 0x8F) return false;
  *reg = op - 0x70u;
  *offset = c.Sleb();
  *deref = false;
  if (c.At < end) {
    if (c.U8() != 0x06) return false;
    *deref = true;
  }
  // The operation has to fill the stated length exactly; anything left over would change the
  // result.
  return !c.Bad && c.At == end;
}

// A factored offset, wrapping as the 32-bit address arithmetic it feeds
// (a hostile record's factors overflow a signed product).
int32_t Factored(uint32_t value, int32_t align) { return int32_t(value * uint32_t(align)); }

// Applies instructions to *row until the location would pass target, and leaves the row in force
// there. The cursor comes by value, so the caller's stays put. initial is what the restore
// operations go back to; it is null while the CIE's own instructions run, and a restore then
// changes nothing. False means that the row must not be used.
bool RunInstructions(Cursor c, uint32_t end, const Cie& cie, uint32_t target, uint32_t* loc,
                     Row* row, const Row* initial) {
  Row stack[4];
  uint32_t depth = 0;
  c.Size = end;
  while (c.More()) {
    const uint8_t op = c.U8();
    const uint8_t low = op & 0x3F;
    uint32_t reg = 0, delta = 0;
    // The top two bits pick one of three short forms with an operand in the low six; 0 there means
    // that the whole byte is the opcode. Cases that continue have changed the row only, while
    // those that break move the location below.
    switch (op >> 6) {
      case 1: delta = low; break;
      case 2:
        // With an alignment of -4, the bytes 88 01 put register 8, eip, at CFA - 4. Registers from
        // 9 up are not tracked, but their operand still has to be consumed to stay in step.
        if (low < RegisterCount) {
          row->Rules[low] = Rule::Offset;
          row->Offsets[low] = Factored(c.Uleb(), cie.DataAlign);
        } else {
          c.Uleb();
        }
        continue;
      case 3:
        if (low < RegisterCount && initial) {
          row->Rules[low] = initial->Rules[low];
          row->Offsets[low] = initial->Offsets[low];
          row->ExprRegister[low] = initial->ExprRegister[low];
        }
        continue;
      default: break;
    }
    if (op >> 6 == 0) {
      switch (op) {
        case 0x00:  // nop
          continue;
        case 0x01:  // set_loc
          *loc = c.Pointer(cie.PointerEncoding);
          // The row built so far is the one for target, because what follows describes later code.
          if (*loc > target) return !c.Bad;
          continue;
        case 0x02: delta = c.U8(); break;
        case 0x03: delta = c.Fixed(2); break;
        case 0x04: delta = c.Fixed(4); break;
        case 0x05:    // offset_extended
        case 0x11: {  // offset_extended_sf
          reg = c.Uleb();
          const uint32_t factored = op == 0x05 ? c.Uleb() : uint32_t(c.Sleb());
          if (reg < RegisterCount) {
            row->Rules[reg] = Rule::Offset;
            row->Offsets[reg] = Factored(factored, cie.DataAlign);
          }
          continue;
        }
        case 0x06:  // restore_extended
          reg = c.Uleb();
          if (reg < RegisterCount && initial) {
            row->Rules[reg] = initial->Rules[reg];
            row->Offsets[reg] = initial->Offsets[reg];
          }
          continue;
        case 0x07:  // undefined
        case 0x08:  // same_value
          reg = c.Uleb();
          if (reg < RegisterCount) row->Rules[reg] = op == 0x07 ? Rule::Undefined : Rule::Same;
          continue;
        case 0x09:  // register
          reg = c.Uleb();
          c.Uleb();
          // The value sits in another register, which is not followed; a step that needs this
          // register then fails.
          if (reg < RegisterCount) row->Rules[reg] = Rule::Unknown;
          continue;
        case 0x0A:  // remember_state
          // Four nested saves are followed. A deeper one fails the run, since dropping it would
          // make a later restore bring back the wrong row.
          if (depth == 4) return false;
          stack[depth++] = *row;
          continue;
        case 0x0B:  // restore_state
          if (depth == 0) return false;
          *row = stack[--depth];
          continue;
        case 0x0C:  // def_cfa
        case 0x12:  // def_cfa_sf
          row->CfaRegister = c.Uleb();
          row->CfaOffset =
              op == 0x0C ? int32_t(c.Uleb()) : Factored(uint32_t(c.Sleb()), cie.DataAlign);
          row->CfaDeref = false;
          row->CfaKnown = true;
          continue;
        case 0x0D:  // def_cfa_register
          // Keeps the offset, just as def_cfa_offset keeps the register: after push ebp and mov
          // ebp, esp, a CFA of esp + 8 becomes ebp + 8.
          row->CfaRegister = c.Uleb();
          row->CfaDeref = false;
          continue;
        case 0x0E:  // def_cfa_offset
        case 0x13:  // def_cfa_offset_sf
          row->CfaOffset =
              op == 0x0E ? int32_t(c.Uleb()) : Factored(uint32_t(c.Sleb()), cie.DataAlign);
          continue;
        case 0x0F: {  // def_cfa_expression
          const uint32_t length = c.Uleb();
          const uint32_t after = c.At + length;
          uint32_t r = 0;
          int32_t offset = 0;
          bool deref = false;
          // Tried on a copy, so an expression of another form does not mark the main cursor Bad
          // and can be skipped by its length.
          Cursor e = c;
          // Only the dereferenced form is taken. Any other leaves the CFA unknown, which fails the
          // step only if that is still so at target.
          row->CfaKnown = SimpleExpression(e, length, &r, &offset, &deref) && deref;
          row->CfaRegister = r;
          row->CfaOffset = offset;
          row->CfaDeref = true;
          c.At = after;
          continue;
        }
        case 0x10:    // expression
        case 0x16: {  // val_expression
          reg = c.Uleb();
          const uint32_t length = c.Uleb();
          const uint32_t after = c.At + length;
          uint32_t r = 0;
          int32_t offset = 0;
          bool deref = false;
          Cursor e = c;
          const bool simple =
              op == 0x10 && SimpleExpression(e, length, &r, &offset, &deref) && !deref && r < 256;
          if (reg < RegisterCount) {
            row->Rules[reg] = simple ? Rule::Expression : Rule::Unknown;
            row->Offsets[reg] = offset;
            row->ExprRegister[reg] = uint8_t(r);
          }
          c.At = after;
          continue;
        }
        case 0x14:    // val_offset
        case 0x15: {  // val_offset_sf
          reg = c.Uleb();
          const uint32_t factored = op == 0x14 ? c.Uleb() : uint32_t(c.Sleb());
          if (reg < RegisterCount) {
            row->Rules[reg] = Rule::ValOffset;
            row->Offsets[reg] = Factored(factored, cie.DataAlign);
          }
          continue;
        }
        case 0x2E:  // GNU_args_size
          c.Uleb();
          continue;
        case 0x2F:  // GNU_negative_offset_extended
          reg = c.Uleb();
          if (reg < RegisterCount) {
            row->Rules[reg] = Rule::Offset;
            // The operand is negated before it is scaled: 2 with an alignment of -4 gives +8,
            // above the CFA.
            row->Offsets[reg] = Factored(0u - c.Uleb(), cie.DataAlign);
          } else {
            c.Uleb();
          }
          continue;
        // The length of its operands is unknown, so the instructions behind it cannot be found.
        default: return false;  // not known here
      }
    }
    // Computed in 64 bits, so that a large advance cannot wrap to a location below target.
    const uint64_t next = uint64_t(*loc) + uint64_t(delta) * cie.CodeAlign;
    // An advance that lands exactly on target goes on, since the next row starts there. From
    // 0x401000 with target 0x401003, an advance of 3 continues and one of 4 stops.
    if (next > target) return !c.Bad;
    *loc = uint32_t(next);
  }
  return !c.Bad;
}

// Only esp and ebp are carried from frame to frame, so a rule based on another register ends the
// step.
bool RegisterValue(uint32_t reg, const UnwoundRegisters& regs, uint32_t* value) {
  if (reg == Esp)
    *value = regs.Esp;
  else if (reg == Ebp)
    *value = regs.Ebp;
  else
    return false;
  return true;
}
}  // namespace

// Finds the section by name where the name fits, else by content: a candidate has to begin with a
// CIE that parses. *start and *size are set only on success.
bool FindCallFrameSection(uint32_t base, uint32_t* start, uint32_t* size) {
  namespace sh = pe::SectionHeader;
  ForgetWindow();  // no bytes of an earlier lookup
  uint32_t lfanew = 0, signature = 0;
  if (!Read32(base + pe::DosHeader::e_lfanew, &lfanew) || lfanew > 0x10000000u) return false;
  const uint32_t nt = base + lfanew;
  // The signature "PE" and two zero bytes, read as a little-endian number.
  if (!Read32(nt, &signature) || signature != 0x00004550u) return false;
  uint8_t counts[20];
  if (SafeRead(nt + pe::NtHeaders::FileHeader, counts, sizeof counts) != sizeof counts)
    return false;
  const uint32_t sections = pe::Get16(counts + pe::FileHeader::NumberOfSections);
  const uint32_t optionalSize = pe::Get16(counts + pe::FileHeader::SizeOfOptionalHeader);
  uint32_t header = nt + pe::NtSectionTable(optionalSize);
  // The cap keeps a damaged section count from making the scan long.
  for (uint32_t i = 0; i < sections && i < 96; ++i, header += sh::Size) {
    uint8_t bytes[sh::Size];
    if (SafeRead(header, bytes, sizeof bytes) != sizeof bytes) return false;
    // A name over 8 characters may be stored as a slash and an offset into the string table, which
    // is not looked up here. Such a section is judged by its first record.
    const bool longName = bytes[0] == '/';
    // The name field holds 8 bytes, so a linker that cuts the name leaves it without its last
    // letter.
    if (!longName && memcmp(bytes, ".eh_fram", 8) != 0) continue;
    const uint32_t virtualSize = pe::Get32(bytes + sh::VirtualSize);
    const uint32_t address = base + pe::Get32(bytes + sh::VirtualAddress);
    // Frame records are data, so a section with executable code is passed over.
    if (virtualSize < 8 || (pe::Get32(bytes + sh::Characteristics) & sh::MemExecute)) continue;
    Record record;
    static Cie cie;  // large: kept off the stack
    const CallFrameSection frames = {address, virtualSize, address, 0, false};
    if (!ReadRecord(false, address, address + virtualSize, &record) ||
        !ParseCie(frames, record, &cie))
      continue;
    *start = address;
    *size = virtualSize;
    return true;
  }
  return false;
}

bool ImageCallFrameSection(uint32_t base, CallFrameSection* section) {
  uint32_t start = 0, size = 0;
  if (!FindCallFrameSection(base, &start, &size)) return false;
  *section = CallFrameSection{start, size, start, 0, false};
  return true;
}

bool FindCallFrameRange(uint32_t base, uint32_t address, uint32_t* begins, uint32_t* ends) {
  CallFrameSection section;
  return ImageCallFrameSection(base, &section) &&
         FindCallFrameRange(section, address, begins, ends);
}

bool UnwindByCallFrameInfo(uint32_t base, UnwoundRegisters* regs, bool returnAddress) {
  CallFrameSection section;
  return ImageCallFrameSection(base, &section) &&
         UnwindByCallFrameInfo(section, regs, returnAddress);
}

bool FindCallFrameRange(const CallFrameSection& section, uint32_t address, uint32_t* begins,
                        uint32_t* ends) {
  // Static because of the record buffers in them, which would weigh on the stack of a thread in
  // trouble. A nested or parallel call would overwrite them.
  static Cie cie;
  static Fde fde;
  if (!FindFde(section, address, &cie, &fde)) return false;
  *begins = fde.Begins;
  *ends = fde.Ends;
  return true;
}

// Moves *regs one frame up: finds the FDE, runs the CIE's instructions and then the FDE's up to
// the target, and applies the resulting row to the stack. *regs is written only after each read
// has succeeded, so on false it is unchanged and another method can be tried from it.
bool UnwindByCallFrameInfo(const CallFrameSection& section, UnwoundRegisters* regs,
                           bool returnAddress) {
  static Cie cie;
  static Fde fde;
  // A call may be the last instruction of its function. With code from 0x401000 to 0x401050, the
  // return address 0x401050 is outside, while 0x40104F is still in the caller.
  const uint32_t target = returnAddress ? regs->Eip - 1 : regs->Eip;
  if (!FindFde(section, target, &cie, &fde)) return false;
  Row row;
  memset(&row, 0, sizeof row);
  row.CfaKnown = false;
  uint32_t loc = fde.Begins;
  Cursor c = {cie.Bytes, cie.InstructionsEnd, cie.InstructionsAt, cie.Address, false, cie.Delta};
  // The highest target lets the CIE's instructions run to their end, as they set up the row for
  // the function's first byte.
  if (!RunInstructions(c, cie.InstructionsEnd, cie, 0xFFFFFFFFu, &loc, &row, nullptr)) return false;
  const Row initial = row;
  // The FDE's advances count from the function's start, whatever the CIE's instructions did to
  // loc.
  loc = fde.Begins;
  Cursor f = {fde.Bytes, fde.Size, fde.InstructionsAt, fde.Address, false, cie.Delta};
  if (!RunInstructions(f, fde.Size, cie, target, &loc, &row, &initial)) return false;
  if (!row.CfaKnown || cie.ReturnColumn >= RegisterCount) return false;

  uint32_t cfa = 0;
  // Uses the registers of the current frame, before any of them is replaced.
  if (!RegisterValue(row.CfaRegister, *regs, &cfa)) return false;
  cfa += uint32_t(row.CfaOffset);
  if (row.CfaDeref && !Read32(cfa, &cfa)) return false;
  // A return address that is not saved in memory at a known place ends the step.
  if (row.Rules[cie.ReturnColumn] != Rule::Offset) return false;
  uint32_t eip = 0, ebp = regs->Ebp;
  // At a function's entry the CFA is usually esp + 4 and eip is saved at CFA - 4. With esp
  // 0x19FF00 the CFA is 0x19FF04, and eip is read from 0x19FF00.
  if (!Read32(cfa + uint32_t(row.Offsets[cie.ReturnColumn]), &eip)) return false;
  switch (row.Rules[Ebp]) {
    // Also the case when no instruction mentioned ebp: the function has not changed it so far.
    case Rule::Same: break;
    case Rule::Offset:
      if (!Read32(cfa + uint32_t(row.Offsets[Ebp]), &ebp)) return false;
      break;
    case Rule::ValOffset: ebp = cfa + uint32_t(row.Offsets[Ebp]); break;
    case Rule::Expression: {
      uint32_t address = 0;
      if (!RegisterValue(row.ExprRegister[Ebp], *regs, &address)) return false;
      if (!Read32(address + uint32_t(row.Offsets[Ebp]), &ebp)) return false;
      break;
    }
    // ebp cannot be recovered, and later frames may need it for their CFA, so the step fails
    // rather than pass on a wrong value.
    default: return false;
  }
  regs->Eip = eip;
  // The CFA is by convention the value esp had in the caller just before the call, so it is the
  // caller's esp once the return address is popped.
  regs->Esp = cfa;
  regs->Ebp = ebp;
  return true;
}
