// The demangler reads a name into a small tree of fixed-size nodes (the
// substitution and template-argument tables refer to nodes by index, so the
// tree is shared where the name reuses a part), then prints the tree as
// pelorin-symbolize shows the name (LLVM 14's demangler): pointers and arrays
// of functions wrapped in parentheses, qualifiers after what they qualify,
// "> >" between closing brackets, "std::string" for the standard library's
// abbreviations (spelled out as the scope of a constructor or destructor),
// lambdas as "'lambda'(int)", "'lambda0'(int)", unnamed types as "'unnamed'",
// expressions in LLVM's parentheses, and, like c++filt, clone suffixes as
// " [clone .cold]". It reads what LLVM 14 reads, and refuses what it refuses
// in real programs (transaction clones, an unresolved name scoped by "St",
// template arguments of a substitution inside a conversion operator's type).
//
// Everything is bounded: nodes, list items, substitutions, template
// arguments, recursion while reading and while printing, and the steps of
// printing (a name can refer to one part many times over). A name past a bound
// is refused, never cut.
#include "support/Demangle.h"

#include <stdint.h>

namespace {

// The bounds. Real names of GCC and clang programs (deeply nested standard
// containers included) stay well inside them.
const uint16_t MostNodes = 640;
const uint16_t MostItems = 640;
const uint16_t MostSubstitutions = 160;
const uint16_t MostTemplateArgs = 48;
const uint16_t MostListItems = 32;
const int MostParseDepth = 40;
const int MostPrintDepth = 64;
const uint32_t MostPrintSteps = 1u << 15;
// How far past the room printing goes on: the separators before empty
// packs, taken back at the end of their lists, are two bytes for each item of
// each list open at once.
const size_t MostTakenBack = 2 * MostListItems * MostPrintDepth;

enum class Kind : uint8_t {
  None,
  Text,           // Str; Extra: the builtin type's code letter, or 0
  StdName,        // Extra: index into StdNames; A 1 for the full spelling
  Nested,         // A::B
  Template,       // A<list B>
  List,           // items [A, A + B)
  Qualified,      // A with the qualifiers in Extra
  Vendor,         // A with the vendor's qualifier Str (a calling convention)
  Pointer,        // A followed by "*" (Extra 0), "&" (1) or "&&" (2)
  Function,       // return A (or none), parameters list B, qualifiers in Extra
  Array,          // element A, dimension B (or none)
  Vector,         // element A, " vector[", dimension B, "]"
  MemberPointer,  // class A, member type B
  Ctor,           // the name of the class A
  Dtor,           // "~" and the name of the class A
  Operator,       // "operator" and Str
  Conversion,     // "operator " and type A
  LiteralOp,      // "operator\"\" " and name A
  AbiTag,         // A, then "[abi:" Str "]"
  Local,          // A::B, A an encoding
  Encoding,       // name A, function type B (or none: data)
  Lambda,         // "'lambda" ordinal Number "'(" list A ")"
  Unnamed,        // "'unnamed" ordinal Number "'"
  AutoParam,      // "auto": a generic lambda's parameter
  Expansion,      // pattern A, once for each element of the pack it holds
  Pack,           // list A, its elements separated by ", "
  Param,          // a template parameter: the argument A
  Literal,        // type A, digits Str, Extra 1 when negative
  FloatN,         // "_Float" Str
  Special,        // Str, then A
  Construction,   // "construction vtable for " B "-in-" A
  StringLiteral,  // "string literal"
  Unary,          // Str, then operand A
  Binary,         // A, Str, B
  Call,           // callee A, arguments list B
  FunctionParam,  // "fp" ordinal Number
  Decltype,       // "decltype(" A ")"
  SizeofType,     // "sizeof (" A ")", A a type or an expression
};

// Qualifier bits (Qualified, Function and the names of member functions).
const uint8_t Const = 1;
const uint8_t Volatile = 2;
const uint8_t Restrict = 4;
const uint8_t LvalueRef = 8;
const uint8_t RvalueRef = 16;

struct Node {
  Kind Type;
  uint8_t Extra;
  uint16_t A;
  uint16_t B;
  uint16_t Len;
  uint32_t Number;
  const char* Str;
};

struct StdAbbreviation {
  char Code;
  const char* Short;
  const char* Full;  // as the scope of a constructor or destructor
  const char* Base;  // the name a constructor or destructor takes
};

// clang-format off
const StdAbbreviation StdNames[] = {
  {'a', "std::allocator", "std::allocator", "allocator"},
  {'b', "std::basic_string", "std::basic_string", "basic_string"},
  {'s', "std::string", "std::basic_string<char, std::char_traits<char>, std::allocator<char> >", "basic_string"},
  {'i', "std::istream", "std::basic_istream<char, std::char_traits<char> >", "basic_istream"},
  {'o', "std::ostream", "std::basic_ostream<char, std::char_traits<char> >", "basic_ostream"},
  {'d', "std::iostream", "std::basic_iostream<char, std::char_traits<char> >", "basic_iostream"},
};

struct Builtin {
  char Code;
  const char* Name;
};

const Builtin Builtins[] = {
  {'v', "void"}, {'w', "wchar_t"}, {'b', "bool"}, {'c', "char"}, {'a', "signed char"},
  {'h', "unsigned char"}, {'s', "short"}, {'t', "unsigned short"}, {'i', "int"},
  {'j', "unsigned int"}, {'l', "long"}, {'m', "unsigned long"}, {'x', "long long"},
  {'y', "unsigned long long"}, {'n', "__int128"}, {'o', "unsigned __int128"}, {'f', "float"},
  {'d', "double"}, {'e', "long double"}, {'g', "__float128"}, {'z', "..."},
};

// After "D".
const Builtin DBuiltins[] = {
  {'d', "decimal64"}, {'e', "decimal128"}, {'f', "decimal32"}, {'h', "half"},
  {'i', "char32_t"}, {'s', "char16_t"}, {'u', "char8_t"}, {'a', "auto"},
  {'c', "decltype(auto)"}, {'n', "std::nullptr_t"},
};

struct OperatorName {
  char Code[2];
  const char* Symbol;
};

const OperatorName Operators[] = {
  {{'n', 'w'}, " new"}, {{'n', 'a'}, " new[]"}, {{'d', 'l'}, " delete"}, {{'d', 'a'}, " delete[]"},
  {{'p', 's'}, "+"}, {{'n', 'g'}, "-"}, {{'a', 'd'}, "&"}, {{'d', 'e'}, "*"}, {{'c', 'o'}, "~"},
  {{'p', 'l'}, "+"}, {{'m', 'i'}, "-"}, {{'m', 'l'}, "*"}, {{'d', 'v'}, "/"}, {{'r', 'm'}, "%"},
  {{'a', 'n'}, "&"}, {{'o', 'r'}, "|"}, {{'e', 'o'}, "^"}, {{'a', 'S'}, "="}, {{'p', 'L'}, "+="},
  {{'m', 'I'}, "-="}, {{'m', 'L'}, "*="}, {{'d', 'V'}, "/="}, {{'r', 'M'}, "%="},
  {{'a', 'N'}, "&="}, {{'o', 'R'}, "|="}, {{'e', 'O'}, "^="}, {{'l', 's'}, "<<"},
  {{'r', 's'}, ">>"}, {{'l', 'S'}, "<<="}, {{'r', 'S'}, ">>="}, {{'e', 'q'}, "=="},
  {{'n', 'e'}, "!="}, {{'l', 't'}, "<"}, {{'g', 't'}, ">"}, {{'l', 'e'}, "<="},
  {{'g', 'e'}, ">="}, {{'s', 's'}, "<=>"}, {{'n', 't'}, "!"}, {{'a', 'a'}, "&&"},
  {{'o', 'o'}, "||"}, {{'p', 'p'}, "++"}, {{'m', 'm'}, "--"}, {{'c', 'm'}, ","},
  {{'p', 'm'}, "->*"}, {{'p', 't'}, "->"}, {{'c', 'l'}, "()"}, {{'i', 'x'}, "[]"},
  {{'q', 'u'}, "?"}, {{'a', 'w'}, " co_await"},
};
// clang-format on

template <typename T, size_t N>
constexpr size_t CountOf(const T (&)[N]) {
  return N;
}

size_t TextLength(const char* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

class Demangler {
 public:
  // The name up to its first ".", then the clone suffixes up to length.
  Demangler(const char* name, size_t nameLength, size_t length)
      : Pos(name), End(name + nameLength), SuffixStart(End), SuffixEnd(name + length) {
    Nodes[0].Type = Kind::None;
  }

  bool Read(uint16_t* root) {
    if (!Consume('_') || !Consume('Z')) return false;
    *root = ParseEncoding();
    return *root != 0 && !Failed && AtEnd();
  }

  bool Print(uint16_t root, char* out, size_t size) {
    Out = out;
    Size = size;
    Length = 0;
    PrintNode(root);
    PrintClones();
    if (Failed || Length >= Size) return false;
    Out[Length] = 0;
    return true;
  }

 private:
  // Reading.

  char Peek(size_t ahead = 0) const {
    return static_cast<size_t>(End - Pos) > ahead ? Pos[ahead] : 0;
  }
  bool AtEnd() const { return Pos >= End; }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++Pos;
    return true;
  }

  uint16_t Fail() {
    Failed = true;
    return 0;
  }

  uint16_t NewNode(Kind type, uint16_t a = 0, uint16_t b = 0, uint8_t extra = 0) {
    if (Failed || NodeCount >= MostNodes) return Fail();
    Node& n = Nodes[NodeCount];
    n.Type = type;
    n.Extra = extra;
    n.A = a;
    n.B = b;
    n.Len = 0;
    n.Number = 0;
    n.Str = nullptr;
    return NodeCount++;
  }

  uint16_t NewText(Kind type, const char* str, size_t len, uint8_t extra = 0) {
    uint16_t n = NewNode(type, 0, 0, extra);
    if (n == 0) return 0;
    if (len > 0xFFFF) return Fail();
    Nodes[n].Str = str;
    Nodes[n].Len = static_cast<uint16_t>(len);
    return n;
  }

  uint16_t NewConstant(Kind type, const char* str, uint8_t extra = 0) {
    return NewText(type, str, TextLength(str), extra);
  }

  uint16_t NewList(const uint16_t* items, uint16_t count) {
    if (Failed || MostItems - ItemCount < count) return Fail();
    uint16_t first = ItemCount;
    for (uint16_t i = 0; i < count; ++i) Items[ItemCount++] = items[i];
    return NewNode(Kind::List, first, count);
  }

  void AddSubstitution(uint16_t n) {
    if (n == 0) return;
    if (SubstitutionCount >= MostSubstitutions) {
      Fail();
      return;
    }
    Substitutions[SubstitutionCount++] = n;
  }

  // A decimal number (no sign); false when there is none or it is too big.
  bool ParseNumber(uint32_t* value) {
    if (!IsDigit(Peek())) return false;
    uint32_t v = 0;
    while (IsDigit(Peek())) {
      if (v > 100000000u) return false;
      v = v * 10 + static_cast<uint32_t>(*Pos++ - '0');
    }
    *value = v;
    return true;
  }

  // "_" is 0, "<base 36 number>_" is that number plus one.
  bool ParseSequence(uint32_t* value) {
    if (Consume('_')) {
      *value = 0;
      return true;
    }
    uint32_t v = 0;
    bool any = false;
    for (;;) {
      char c = Peek();
      uint32_t digit;
      if (IsDigit(c)) {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'A' && c <= 'Z') {
        digit = static_cast<uint32_t>(c - 'A') + 10;
      } else {
        break;
      }
      if (v > 10000000u) return false;
      v = v * 36 + digit;
      any = true;
      ++Pos;
    }
    if (!any || !Consume('_')) return false;
    *value = v + 1;
    return true;
  }

  // "_" is 0, "<number>_" is that number plus one (lambda and unnamed types).
  bool ParseOrdinal(uint32_t* value) {
    if (Consume('_')) {
      *value = 1;
      return true;
    }
    uint32_t v;
    if (!ParseNumber(&v) || !Consume('_')) return false;
    *value = v + 2;
    return true;
  }

  // A discriminator after a local entity: "_<digit>" or "__<number>_"; ignored.
  void SkipDiscriminator() {
    if (Peek() != '_') return;
    if (IsDigit(Peek(1))) {
      Pos += 2;
      return;
    }
    if (Peek(1) == '_' && IsDigit(Peek(2))) {
      const char* start = Pos;
      Pos += 2;
      uint32_t v;
      if (!ParseNumber(&v) || !Consume('_')) Pos = start;
    }
  }

  // Qualifier letters r, V, K in any order.
  uint8_t ParseQualifiers() {
    uint8_t q = 0;
    for (;;) {
      if (Consume('r')) {
        q |= Restrict;
      } else if (Consume('V')) {
        q |= Volatile;
      } else if (Consume('K')) {
        q |= Const;
      } else {
        return q;
      }
    }
  }

  uint16_t ParseSourceName() {
    uint32_t len;
    if (!ParseNumber(&len) || len == 0 || len > static_cast<size_t>(End - Pos)) return Fail();
    const char* start = Pos;
    Pos += len;
    static const char Anonymous[] = "_GLOBAL__N";
    if (len >= sizeof(Anonymous) - 1) {
      bool same = true;
      for (size_t i = 0; i + 1 < sizeof(Anonymous); ++i) same = same && start[i] == Anonymous[i];
      if (same) return NewConstant(Kind::Text, "(anonymous namespace)");
    }
    return NewText(Kind::Text, start, len);
  }

  // <encoding>: a function's or a datum's name, or a special name.
  uint16_t ParseEncoding() {
    Depth guard(this);
    if (!guard.Ok) return Fail();
    if (Peek() == 'T' || (Peek() == 'G' && Peek(1) == 'V')) {
      return ParseSpecialName();
    }
    bool outerNameLevel = NameLevel;
    int outerArgsDepth = ArgsDepth;
    bool outerLambda = InLambda;
    NameLevel = true;
    ArgsDepth = 0;
    InLambda = false;
    uint8_t qualifiers = 0;
    uint16_t name = ParseName(&qualifiers);
    NameLevel = false;
    uint16_t encoding = name == 0 ? 0 : ParseFunctionOf(name, qualifiers);
    NameLevel = outerNameLevel;
    ArgsDepth = outerArgsDepth;
    InLambda = outerLambda;
    return encoding;
  }

  // The rest of an encoding after its name: nothing for a datum (whose
  // qualifiers, if the name has any, print nowhere), the return type
  // (templates only) and the parameter types for a function.
  uint16_t ParseFunctionOf(uint16_t name, uint8_t qualifiers) {
    if (AtEnd() || Peek() == 'E') return NewNode(Kind::Encoding, name, 0);
    uint16_t result = 0;
    if (TakesReturnType(name)) {
      result = ParseType();
      if (result == 0) return Fail();
    }
    uint16_t params = ParseParameters();
    if (params == 0) return Fail();
    uint16_t function = NewNode(Kind::Function, result, params, qualifiers);
    return NewNode(Kind::Encoding, name, function);
  }

  // Template functions carry their return type, apart from constructors,
  // destructors and conversion operators.
  bool TakesReturnType(uint16_t name) const {
    for (int i = 0; i < MostPrintDepth; ++i) {
      const Node& n = Nodes[name];
      if (n.Type == Kind::Local) {
        name = n.B;
      } else if (n.Type == Kind::Nested) {
        name = n.B;
      } else if (n.Type == Kind::Template) {
        const Node& base = Nodes[LastComponent(n.A)];
        return base.Type != Kind::Ctor && base.Type != Kind::Dtor && base.Type != Kind::Conversion;
      } else {
        return false;
      }
    }
    return false;
  }

  uint16_t LastComponent(uint16_t n) const {
    for (int i = 0; i < MostPrintDepth; ++i) {
      if (Nodes[n].Type == Kind::Nested || Nodes[n].Type == Kind::Local) {
        n = Nodes[n].B;
      } else if (Nodes[n].Type == Kind::AbiTag) {
        n = Nodes[n].A;
      } else {
        return n;
      }
    }
    return n;
  }

  // A function's parameter types, up to the end of the encoding; a leading
  // "v" is none (and nothing may follow it).
  uint16_t ParseParameters() {
    if (Consume('v')) return NewList(nullptr, 0);
    uint16_t items[MostListItems];
    uint16_t count = 0;
    while (!AtEnd() && Peek() != 'E') {
      if (count == MostListItems) return Fail();
      uint16_t t = ParseType();
      if (t == 0) return Fail();
      items[count++] = t;
    }
    if (count == 0) return Fail();
    return NewList(items, count);
  }

  uint16_t ParseSpecialName() {
    static const struct {
      char Code;
      const char* Lead;
    } TypeSpecials[] = {{'V', "vtable for "},
                        {'T', "VTT for "},
                        {'I', "typeinfo for "},
                        {'S', "typeinfo name for "}};
    if (Consume('G')) {
      Consume('V');
      uint8_t q = 0;
      uint16_t name = ParseName(&q);
      if (name == 0) return Fail();
      return Special("guard variable for ", name);
    }
    Consume('T');
    char c = Peek();
    for (const auto& s : TypeSpecials) {
      if (c == s.Code) {
        ++Pos;
        uint16_t t = ParseType();
        if (t == 0) return Fail();
        return Special(s.Lead, t);
      }
    }
    if (c == 'W' || c == 'H') {
      ++Pos;
      uint8_t q = 0;
      uint16_t name = ParseName(&q);
      if (name == 0) return Fail();
      return Special(c == 'W' ? "thread-local wrapper routine for "
                              : "thread-local initialization routine for ",
                     name);
    }
    if (c == 'h' || c == 'v') {
      if (!SkipCallOffset()) return Fail();
      uint16_t e = ParseEncoding();
      if (e == 0) return Fail();
      return Special(c == 'h' ? "non-virtual thunk to " : "virtual thunk to ", e);
    }
    if (c == 'c') {
      ++Pos;
      if (!SkipCallOffset() || !SkipCallOffset()) return Fail();
      uint16_t e = ParseEncoding();
      if (e == 0) return Fail();
      return Special("covariant return thunk to ", e);
    }
    if (c == 'C') {
      ++Pos;
      uint16_t derived = ParseType();
      uint32_t offset;
      if (derived == 0 || !ParseNumber(&offset) || !Consume('_')) return Fail();
      uint16_t base = ParseType();
      if (base == 0) return Fail();
      return NewNode(Kind::Construction, derived, base);
    }
    return Fail();
  }

  uint16_t Special(const char* lead, uint16_t child) {
    uint16_t n = NewConstant(Kind::Special, lead);
    if (n != 0) Nodes[n].A = child;
    return n;
  }

  // "h<number>_" or "v<number>_<number>_", numbers with an optional "n".
  bool SkipCallOffset() {
    char c = Peek();
    if (c != 'h' && c != 'v') return false;
    ++Pos;
    for (int part = 0; part < (c == 'h' ? 1 : 2); ++part) {
      Consume('n');
      uint32_t v;
      if (!ParseNumber(&v) || !Consume('_')) return false;
    }
    return true;
  }

  // <name>; the member function's qualifiers go to *qualifiers.
  uint16_t ParseName(uint8_t* qualifiers) {
    Depth guard(this);
    if (!guard.Ok) return Fail();
    char c = Peek();
    if (c == 'N') return ParseNested(qualifiers);
    if (c == 'Z') return ParseLocal(qualifiers);
    uint16_t n;
    if (c == 'S' && Peek(1) != 't') {
      n = ParseSubstitution();
      if (n == 0 || Peek() != 'I') return Fail();
    } else {
      n = ParseUnscoped();
      if (n == 0) return Fail();
      if (Peek() == 'I') AddSubstitution(n);
    }
    if (Peek() == 'I') {
      uint16_t args = ParseTemplateArgs();
      if (args == 0) return Fail();
      n = NewNode(Kind::Template, n, args);
    }
    return n;
  }

  uint16_t ParseUnscoped() {
    if (Peek() == 'S' && Peek(1) == 't') {
      Pos += 2;
      uint16_t std = NewConstant(Kind::Text, "std");
      uint16_t name = ParseUnqualified(std);
      if (name == 0) return Fail();
      return NewNode(Kind::Nested, std, name);
    }
    return ParseUnqualified(0);
  }

  // Z <function encoding> E <entity name> [<discriminator>]
  uint16_t ParseLocal(uint8_t* qualifiers) {
    if (!Consume('Z')) return Fail();
    uint16_t scope = ParseEncoding();
    if (scope == 0 || !Consume('E')) return Fail();
    uint16_t entity;
    if (Consume('s')) {
      entity = NewNode(Kind::StringLiteral);
    } else {
      entity = ParseName(qualifiers);
    }
    if (entity == 0) return Fail();
    SkipDiscriminator();
    return NewNode(Kind::Local, scope, entity);
  }

  uint16_t ParseNested(uint8_t* qualifiers) {
    if (!Consume('N')) return Fail();
    uint8_t q = ParseQualifiers();
    if (Consume('R')) {
      q |= LvalueRef;
    } else if (Consume('O')) {
      q |= RvalueRef;
    }
    *qualifiers = q;
    uint16_t prefix = 0;
    while (!Consume('E')) {
      if (Failed || AtEnd()) return Fail();
      char c = Peek();
      if (c == 'S' && Peek(1) == 't' && prefix == 0) {
        Pos += 2;
        prefix = NewConstant(Kind::Text, "std");
        continue;
      }
      if (c == 'S') {
        if (prefix != 0) return Fail();
        prefix = ParseSubstitution();
        if (prefix == 0) return Fail();
        continue;
      }
      if (c == 'T') {
        if (prefix != 0) return Fail();
        prefix = ParseTemplateParam();
        if (prefix == 0) return Fail();
        if (Peek() != 'E') AddSubstitution(prefix);
        continue;
      }
      if (c == 'I') {
        if (prefix == 0) return Fail();
        uint16_t args = ParseTemplateArgs();
        if (args == 0) return Fail();
        prefix = NewNode(Kind::Template, prefix, args);
        if (Peek() != 'E') AddSubstitution(prefix);
        continue;
      }
      if (c == 'M') {  // a closure's data-member scope adds nothing to the name
        ++Pos;
        continue;
      }
      uint16_t part = ParseUnqualified(prefix);
      if (part == 0) return Fail();
      // An abbreviation is spelled out in full as the scope of a constructor
      // or destructor.
      Kind last = Nodes[LastComponent(part)].Type;
      if (prefix != 0 && Nodes[prefix].Type == Kind::StdName &&
          (last == Kind::Ctor || last == Kind::Dtor)) {
        prefix = NewNode(Kind::StdName, 1, 0, Nodes[prefix].Extra);
        if (prefix == 0) return Fail();
      }
      prefix = prefix == 0 ? part : NewNode(Kind::Nested, prefix, part);
      if (Peek() != 'E') AddSubstitution(prefix);
    }
    if (prefix == 0) return Fail();
    return prefix;
  }

  // <unqualified-name>; scope names the class for a constructor or destructor.
  uint16_t ParseUnqualified(uint16_t scope) {
    char c = Peek();
    uint16_t n = 0;
    if (IsDigit(c)) {
      n = ParseSourceName();
    } else if (c == 'L' && IsDigit(Peek(1))) {  // internal linkage
      ++Pos;
      n = ParseSourceName();
      SkipDiscriminator();
    } else if (c == 'C') {
      if (scope == 0) return Fail();
      ++Pos;
      bool inheriting = Consume('I');
      char k = Peek();
      if (k < '1' || k > '5') return Fail();
      ++Pos;
      // An inheriting constructor names the class it inherits from; it
      // prints as the constructor of its own class.
      if (inheriting && ParseType() == 0) return Fail();
      n = NewNode(Kind::Ctor, scope);
    } else if (c == 'D' && (Peek(1) == '0' || Peek(1) == '1' || Peek(1) == '2' || Peek(1) == '4' ||
                            Peek(1) == '5')) {
      if (scope == 0) return Fail();
      Pos += 2;
      n = NewNode(Kind::Dtor, scope);
    } else if (c == 'U' && Peek(1) == 't') {
      Pos += 2;
      uint32_t number;
      if (!ParseOrdinal(&number)) return Fail();
      n = NewNode(Kind::Unnamed);
      if (n != 0) Nodes[n].Number = number;
    } else if (c == 'U' && Peek(1) == 'l') {
      n = ParseLambda();
    } else if (IsLower(c)) {
      n = ParseOperator();
    } else {
      return Fail();
    }
    if (n == 0) return Fail();
    while (Peek() == 'B') {
      ++Pos;
      uint32_t len;
      if (!ParseNumber(&len) || len == 0 || len > static_cast<size_t>(End - Pos)) return Fail();
      uint16_t tag = NewText(Kind::AbiTag, Pos, len);
      Pos += len;
      if (tag == 0) return Fail();
      Nodes[tag].A = n;
      n = tag;
    }
    return n;
  }

  // Ul <parameter types> E [<number>] _
  uint16_t ParseLambda() {
    Pos += 2;
    bool outer = InLambda;
    InLambda = true;
    uint16_t items[MostListItems];
    uint16_t count = 0;
    if (Peek() == 'v' && Peek(1) == 'E') {
      ++Pos;
    } else {
      while (Peek() != 'E') {
        if (AtEnd() || count == MostListItems) return Fail();
        uint16_t t = ParseType();
        if (t == 0) return Fail();
        items[count++] = t;
      }
    }
    InLambda = outer;
    uint32_t number;
    if (!Consume('E') || !ParseOrdinal(&number)) return Fail();
    uint16_t list = NewList(items, count);
    uint16_t n = NewNode(Kind::Lambda, list);
    if (n != 0) Nodes[n].Number = number;
    return n;
  }

  uint16_t ParseOperator() {
    char a = Peek(), b = Peek(1);
    if (a == 'c' && b == 'v') {
      Pos += 2;
      ++InConversion;
      uint16_t t = ParseType();
      --InConversion;
      if (t == 0) return Fail();
      return NewNode(Kind::Conversion, t);
    }
    if (a == 'l' && b == 'i') {
      Pos += 2;
      uint16_t name = ParseSourceName();
      if (name == 0) return Fail();
      return NewNode(Kind::LiteralOp, name);
    }
    for (const OperatorName& o : Operators) {
      if (o.Code[0] == a && o.Code[1] == b) {
        Pos += 2;
        return NewConstant(Kind::Operator, o.Symbol);
      }
    }
    return Fail();
  }

  // S_, S<seq>_ and the standard library's abbreviations.
  uint16_t ParseSubstitution() {
    if (!Consume('S')) return Fail();
    char c = Peek();
    for (size_t i = 0; i < CountOf(StdNames); ++i) {
      if (c == StdNames[i].Code) {
        ++Pos;
        return NewNode(Kind::StdName, 0, 0, static_cast<uint8_t>(i));
      }
    }
    uint32_t index;
    if (!ParseSequence(&index) || index >= SubstitutionCount) return Fail();
    return Substitutions[index];
  }

  // T_ and T<number>_: the template argument of that number.
  uint16_t ParseTemplateParam() {
    if (!Consume('T')) return Fail();
    uint32_t index;
    if (Consume('_')) {
      index = 0;
    } else {
      if (!ParseNumber(&index) || !Consume('_')) return Fail();
      ++index;
    }
    if (InLambda) {  // a generic lambda's "auto" parameter, its call operator's argument
      uint16_t n = NewNode(Kind::AutoParam);
      if (n != 0) Nodes[n].Number = index + 1;
      return n;
    }
    if (index >= TemplateArgCount) return Fail();
    uint16_t n = NewNode(Kind::Param, TemplateArgs[index]);
    if (n != 0) Nodes[n].Number = index;
    return n;
  }

  uint16_t ParseTemplateArgs() {
    if (!Consume('I')) return Fail();
    bool record = NameLevel && ArgsDepth == 0;
    ++ArgsDepth;
    uint16_t items[MostListItems];
    uint16_t count = 0;
    while (!Consume('E')) {
      if (AtEnd() || count == MostListItems) return Fail();
      uint16_t arg = ParseTemplateArg();
      if (arg == 0) return Fail();
      items[count++] = arg;
    }
    --ArgsDepth;
    if (record) {
      if (count > MostTemplateArgs) return Fail();
      for (uint16_t i = 0; i < count; ++i) TemplateArgs[i] = items[i];
      TemplateArgCount = count;
    }
    return NewList(items, count);
  }

  uint16_t ParseTemplateArg() {
    Depth guard(this);
    if (!guard.Ok) return Fail();
    char c = Peek();
    if (c == 'L') return ParseLiteral();
    if (c == 'J') {
      ++Pos;
      uint16_t items[MostListItems];
      uint16_t count = 0;
      while (!Consume('E')) {
        if (AtEnd() || count == MostListItems) return Fail();
        uint16_t arg = ParseTemplateArg();
        if (arg == 0) return Fail();
        items[count++] = arg;
      }
      uint16_t list = NewList(items, count);
      return NewNode(Kind::Pack, list);
    }
    if (c == 'X') {
      ++Pos;
      uint16_t e = ParseExpression();
      if (e == 0 || !Consume('E')) return Fail();
      return e;
    }
    return ParseType();
  }

  // The expressions that real template arguments and return types hold:
  // template and function parameters, literals, names (qualified or not),
  // unary and binary operators, calls, member access, sizeof and pack
  // expansions.
  uint16_t ParseExpression() {
    Depth guard(this);
    if (!guard.Ok) return Fail();
    char c = Peek(), d = Peek(1);
    if (c == 'T') return ParseTemplateParam();
    if (c == 'L') return ParseLiteral();
    if (IsDigit(c)) return ParseSimpleId();
    if (c == 'f' && d == 'p') {
      Pos += 2;
      ParseQualifiers();
      uint32_t number = 1;
      if (!Consume('_')) {
        if (!ParseNumber(&number) || !Consume('_')) return Fail();
        number += 2;
      }
      uint16_t n = NewNode(Kind::FunctionParam);
      if (n != 0) Nodes[n].Number = number;
      return n;
    }
    if (c == 's' && d == 'r') return ParseUnresolvedName();
    if (c == 's' && d == 'p') {
      Pos += 2;
      uint16_t pattern = ParseExpression();
      if (pattern == 0) return Fail();
      return NewNode(Kind::Expansion, pattern);
    }
    if (c == 's' && (d == 't' || d == 'z')) {
      Pos += 2;
      uint16_t operand = d == 't' ? ParseType() : ParseExpression();
      if (operand == 0) return Fail();
      return NewNode(Kind::SizeofType, operand);
    }
    if (c == 'c' && d == 'l') {
      Pos += 2;
      uint16_t callee = ParseExpression();
      if (callee == 0) return Fail();
      uint16_t items[MostListItems];
      uint16_t count = 0;
      while (!Consume('E')) {
        if (AtEnd() || count == MostListItems) return Fail();
        uint16_t arg = ParseExpression();
        if (arg == 0) return Fail();
        items[count++] = arg;
      }
      uint16_t list = NewList(items, count);
      return NewNode(Kind::Call, callee, list);
    }
    if ((c == 'd' || c == 'p') && d == 't') {
      Pos += 2;
      uint16_t object = ParseExpression();
      if (object == 0) return Fail();
      uint16_t member = ParseExpression();
      if (member == 0) return Fail();
      uint16_t n = NewConstant(Kind::Binary, c == 'd' ? "." : "->");
      if (n != 0) {
        Nodes[n].A = object;
        Nodes[n].B = member;
      }
      return n;
    }
    static const struct {
      char Code[2];
      const char* Symbol;
      bool Unary;
    } Expressions[] = {
        {{'n', 't'}, "!", true},   {{'n', 'g'}, "-", true},   {{'p', 's'}, "+", true},
        {{'c', 'o'}, "~", true},   {{'a', 'd'}, "&", true},   {{'d', 'e'}, "*", true},
        {{'p', 'l'}, "+", false},  {{'m', 'i'}, "-", false},  {{'m', 'l'}, "*", false},
        {{'d', 'v'}, "/", false},  {{'r', 'm'}, "%", false},  {{'a', 'n'}, "&", false},
        {{'o', 'r'}, "|", false},  {{'e', 'o'}, "^", false},  {{'l', 's'}, "<<", false},
        {{'r', 's'}, ">>", false}, {{'e', 'q'}, "==", false}, {{'n', 'e'}, "!=", false},
        {{'l', 't'}, "<", false},  {{'g', 't'}, ">", false},  {{'l', 'e'}, "<=", false},
        {{'g', 'e'}, ">=", false}, {{'a', 'a'}, "&&", false}, {{'o', 'o'}, "||", false},
    };
    for (const auto& e : Expressions) {
      if (e.Code[0] != c || e.Code[1] != d) continue;
      Pos += 2;
      uint16_t left = ParseExpression();
      if (left == 0) return Fail();
      uint16_t right = 0;
      if (!e.Unary) {
        right = ParseExpression();
        if (right == 0) return Fail();
      }
      uint16_t n = NewConstant(e.Unary ? Kind::Unary : Kind::Binary, e.Symbol);
      if (n != 0) {
        Nodes[n].A = left;
        Nodes[n].B = right;
      }
      return n;
    }
    return Fail();
  }

  // <source-name> [<template-args>]
  uint16_t ParseSimpleId() {
    uint16_t n = ParseSourceName();
    if (n == 0) return Fail();
    if (Peek() == 'I') {
      uint16_t args = ParseTemplateArgs();
      if (args == 0) return Fail();
      n = NewNode(Kind::Template, n, args);
    }
    return n;
  }

  // sr <type> <simple-id>, srN <type> <simple-id>+ E <simple-id>,
  // sr <simple-id>+ E <simple-id>
  uint16_t ParseUnresolvedName() {
    Pos += 2;
    uint16_t scope = 0;
    bool levels = false;
    if (Consume('N')) {
      scope = ParseUnresolvedType();
      levels = true;
    } else if (IsDigit(Peek())) {
      levels = true;
    } else {
      scope = ParseUnresolvedType();
      if (scope == 0) return Fail();
    }
    if (levels) {
      while (!Consume('E')) {
        if (AtEnd() || Failed) return Fail();
        uint16_t level = ParseSimpleId();
        if (level == 0) return Fail();
        scope = scope == 0 ? level : NewNode(Kind::Nested, scope, level);
      }
    }
    uint16_t base = ParseSimpleId();
    if (scope == 0 || base == 0) return Fail();
    return NewNode(Kind::Nested, scope, base);
  }

  // The scope of an unresolved name: a template parameter, a decltype or a
  // substitution (the symbolizer takes no other type there, "St" included),
  // with its template arguments.
  uint16_t ParseUnresolvedType() {
    char c = Peek();
    uint16_t n;
    if (c == 'T') {
      n = ParseTemplateParam();
      AddSubstitution(n);
    } else if (c == 'D' && (Peek(1) == 't' || Peek(1) == 'T')) {
      n = ParseDType();
    } else if (c == 'S' && Peek(1) != 't') {
      n = ParseSubstitution();
    } else {
      return Fail();
    }
    if (n == 0) return Fail();
    if (Peek() == 'I') {
      uint16_t args = ParseTemplateArgs();
      if (args == 0) return Fail();
      n = NewNode(Kind::Template, n, args);
    }
    return n;
  }

  // L <type> [n] <digits> E, L _Z <encoding> E
  uint16_t ParseLiteral() {
    if (!Consume('L')) return Fail();
    if (Peek() == '_' && Peek(1) == 'Z') {
      Pos += 2;
    } else if (Peek() == 'Z') {
      ++Pos;
    } else {
      uint16_t type = ParseType();
      if (type == 0) return Fail();
      // A floating-point value (its bytes in hex) the symbolizer prints as
      // the C library formats it: not read here.
      char code = Nodes[type].Type == Kind::Text ? static_cast<char>(Nodes[type].Extra) : 0;
      if (code == 'f' || code == 'd' || code == 'e') return Fail();
      bool negative = Consume('n');
      const char* start = Pos;
      while (IsDigit(Peek())) ++Pos;
      if (Pos == start || !Consume('E')) return Fail();
      uint16_t n =
          NewText(Kind::Literal, start, static_cast<size_t>(Pos - 1 - start), negative ? 1 : 0);
      if (n != 0) Nodes[n].A = type;
      return n;
    }
    uint16_t e = ParseEncoding();
    if (e == 0 || !Consume('E')) return Fail();
    return e;
  }

  uint16_t ParseType() {
    Depth guard(this);
    if (!guard.Ok) return Fail();
    char c = Peek();
    for (const Builtin& b : Builtins) {
      if (c == b.Code) {
        ++Pos;
        return NewConstant(Kind::Text, b.Name, static_cast<uint8_t>(b.Code));
      }
    }
    switch (c) {
      case 'u': {
        ++Pos;
        uint16_t n = ParseSourceName();
        AddSubstitution(n);
        return n;
      }
      case 'D': return ParseDType();
      case 'r':
      case 'V':
      case 'K': {
        uint8_t q = ParseQualifiers();
        if (Peek() == 'F') {
          // The qualifiers of a function type belong to it: one type, one
          // substitution.
          uint16_t function = ParseFunctionType();
          if (function == 0) return Fail();
          Nodes[function].Extra |= q;
          return function;
        }
        uint16_t base = ParseType();
        if (base == 0) return Fail();
        uint16_t n = NewNode(Kind::Qualified, base, 0, q);
        AddSubstitution(n);
        return n;
      }
      case 'P':
      case 'R':
      case 'O': {
        ++Pos;
        uint16_t base = ParseType();
        if (base == 0) return Fail();
        uint16_t n = NewNode(Kind::Pointer, base, 0, c == 'P' ? 0 : c == 'R' ? 1 : 2);
        AddSubstitution(n);
        return n;
      }
      case 'F': return ParseFunctionType();
      case 'U': {
        if (!IsDigit(Peek(1))) return Fail();
        ++Pos;
        uint16_t name = ParseSourceName();
        if (name == 0 || Peek() == 'I') return Fail();
        uint16_t base = ParseType();
        if (base == 0) return Fail();
        uint16_t n = NewText(Kind::Vendor, Nodes[name].Str, Nodes[name].Len);
        if (n != 0) Nodes[n].A = base;
        AddSubstitution(n);
        return n;
      }
      case 'A': return ParseArrayType();
      case 'M': {
        ++Pos;
        uint16_t cls = ParseType();
        if (cls == 0) return Fail();
        uint16_t member = ParseType();
        if (member == 0) return Fail();
        uint16_t n = NewNode(Kind::MemberPointer, cls, member);
        AddSubstitution(n);
        return n;
      }
      case 'T': {
        if (Peek(1) == 's' || Peek(1) == 'u' || Peek(1) == 'e') {  // struct, union, enum
          Pos += 2;
          return ParseClassType();
        }
        uint16_t n = ParseTemplateParam();
        if (n == 0) return Fail();
        AddSubstitution(n);
        if (Peek() == 'I' && InConversion == 0) {
          uint16_t args = ParseTemplateArgs();
          if (args == 0) return Fail();
          n = NewNode(Kind::Template, n, args);
          AddSubstitution(n);
        }
        return n;
      }
      case 'S': {
        if (Peek(1) == 't') return ParseClassType();
        uint16_t n = ParseSubstitution();
        if (n == 0) return Fail();
        if (Peek() == 'I' && InConversion == 0) {
          uint16_t args = ParseTemplateArgs();
          if (args == 0) return Fail();
          n = NewNode(Kind::Template, n, args);
          AddSubstitution(n);
        }
        return n;
      }
      case 'N':
      case 'Z': return ParseClassType();
      default:
        if (IsDigit(c)) return ParseClassType();
        return Fail();
    }
  }

  uint16_t ParseClassType() {
    uint8_t q = 0;
    uint16_t n = ParseName(&q);
    if (n == 0 || q != 0) return Fail();
    AddSubstitution(n);
    return n;
  }

  uint16_t ParseDType() {
    char c = Peek(1);
    for (const Builtin& b : DBuiltins) {
      if (c == b.Code) {
        Pos += 2;
        return NewConstant(Kind::Text, b.Name);
      }
    }
    if (c == 'F') {  // _Float<N>
      Pos += 2;
      const char* start = Pos;
      while (IsDigit(Peek())) ++Pos;
      if (Pos == start || !Consume('_')) return Fail();
      return NewText(Kind::FloatN, start, static_cast<size_t>(Pos - 1 - start));
    }
    if (c == 't' || c == 'T') {
      Pos += 2;
      uint16_t e = ParseExpression();
      if (e == 0 || !Consume('E')) return Fail();
      uint16_t n = NewNode(Kind::Decltype, e);
      AddSubstitution(n);
      return n;
    }
    if (c == 'v') {  // Dv <number> _ <type>
      Pos += 2;
      const char* start = Pos;
      while (IsDigit(Peek())) ++Pos;
      if (Pos == start || !Consume('_')) return Fail();
      uint16_t dimension = NewText(Kind::Text, start, static_cast<size_t>(Pos - 1 - start));
      uint16_t element = ParseType();
      if (dimension == 0 || element == 0) return Fail();
      uint16_t n = NewNode(Kind::Vector, element, dimension);
      AddSubstitution(n);
      return n;
    }
    if (c == 'p') {
      Pos += 2;
      uint16_t pattern = ParseType();
      if (pattern == 0) return Fail();
      uint16_t n = NewNode(Kind::Expansion, pattern);
      AddSubstitution(n);
      return n;
    }
    return Fail();
  }

  // F [Y] <return type> <parameter types> [<ref-qualifier>] E
  uint16_t ParseFunctionType() {
    if (!Consume('F')) return Fail();
    Consume('Y');
    uint16_t result = ParseType();
    if (result == 0) return Fail();
    uint16_t items[MostListItems];
    uint16_t count = 0;
    uint8_t q = 0;
    for (;;) {
      if ((Peek() == 'R' || Peek() == 'O') && Peek(1) == 'E') {
        q = Peek() == 'R' ? LvalueRef : RvalueRef;
        ++Pos;
        break;
      }
      if (Peek() == 'E') break;
      if (Consume('v')) continue;  // "void" among a function type's parameters is none
      if (AtEnd() || count == MostListItems) return Fail();
      uint16_t t = ParseType();
      if (t == 0) return Fail();
      items[count++] = t;
    }
    if (!Consume('E')) return Fail();
    uint16_t list = NewList(items, count);
    uint16_t n = NewNode(Kind::Function, result, list, q);
    AddSubstitution(n);
    return n;
  }

  // A <number> _ <type>, A <template param> _ <type>, A _ <type>
  uint16_t ParseArrayType() {
    if (!Consume('A')) return Fail();
    uint16_t dimension = 0;
    if (IsDigit(Peek())) {
      const char* start = Pos;
      while (IsDigit(Peek())) ++Pos;
      dimension = NewText(Kind::Text, start, static_cast<size_t>(Pos - start));
    } else if (Peek() == 'T') {
      dimension = ParseTemplateParam();
      if (dimension == 0) return Fail();
    }
    if (!Consume('_')) return Fail();
    uint16_t element = ParseType();
    if (element == 0) return Fail();
    uint16_t n = NewNode(Kind::Array, element, dimension);
    AddSubstitution(n);
    return n;
  }

  // Printing.

  // Length counts what was put, also past the room: a separator taken back
  // may bring it under the room again. Only what fits is stored; a text that
  // goes further than any taking back could undo ends the printing.
  void Put(const char* s, size_t len) {
    if (Failed) return;
    if (Length + len > Size + MostTakenBack) {
      Failed = true;
      return;
    }
    for (size_t i = 0; i < len; ++i) {
      if (Length + i < Size) Out[Length + i] = s[i];
    }
    Length += len;
    if (len > 0) LastChar = s[len - 1];
  }
  void Put(const char* s) { Put(s, TextLength(s)); }
  void PutNumber(uint32_t v) {
    char digits[12];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    char text[12];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    Put(text, static_cast<size_t>(n));
  }

  // The numbers of lambdas, unnamed types and function parameters: none for
  // the first ("_"), then the number the name gave ("<number>_").
  void PutOrdinal(uint32_t v) {
    if (v > 1) PutNumber(v - 2);
  }

  // Whatever follows the name from its first ".": GCC's clones of a
  // function (".cold", ".constprop.0", ".isra.0", ".part.0" and chains of
  // them), each written " [clone .cold]", a suffix taking the "." and digits
  // parts after it (".constprop.0.isra.0" is two).
  void PrintClones() {
    const char* p = SuffixStart;
    while (p < SuffixEnd && !Failed) {
      const char* start = p++;
      while (p < SuffixEnd && *p != '.') ++p;
      for (;;) {
        const char* q = p + 1;
        while (q < SuffixEnd && IsDigit(*q)) ++q;
        if (p >= SuffixEnd || q == p + 1 || (q < SuffixEnd && *q != '.')) break;
        p = q;
      }
      Put(" [clone ");
      Put(start, static_cast<size_t>(p - start));
      Put("]");
    }
  }

  // The node a template parameter stands for.
  uint16_t Resolve(uint16_t n) const {
    for (int i = 0; i < MostPrintDepth; ++i) {
      if (Nodes[n].Type != Kind::Param) break;
      // A template parameter names an argument of the template argument list
      // read last at the level of a function's name when it was read (as the
      // symbolizer takes it, also where that list belongs to a nested name).
      n = Nodes[n].A;
      // A pack stands for its current element, outside an expansion for its
      // first (an empty one for nothing).
      if (Nodes[n].Type == Kind::Pack) {
        const Node& list = Nodes[Nodes[n].A];
        uint32_t index = PackIndex >= 0 ? static_cast<uint32_t>(PackIndex) : 0;
        if (index < list.B) n = Items[list.A + index];
      }
    }
    return n;
  }

  bool HasRight(uint16_t n, int depth = 0) const {
    if (depth > MostPrintDepth) return false;
    n = Resolve(n);
    const Node& node = Nodes[n];
    switch (node.Type) {
      case Kind::Function:
      case Kind::Array: return true;
      case Kind::Pointer:
      case Kind::Qualified: return HasRight(node.A, depth + 1);
      case Kind::MemberPointer: return HasRight(node.B, depth + 1);
      default: return false;
    }
  }

  struct Depth {
    explicit Depth(Demangler* d) : Owner(d) { Ok = ++Owner->Level <= MostParseDepth; }
    ~Depth() { --Owner->Level; }
    Demangler* Owner;
    bool Ok;
  };

  struct PrintGuard {
    explicit PrintGuard(Demangler* d) : Owner(d) {
      Ok = !d->Failed && ++d->PrintLevel <= MostPrintDepth && ++d->Steps <= MostPrintSteps;
      if (!Ok) d->Failed = true;
    }
    ~PrintGuard() { --Owner->PrintLevel; }
    Demangler* Owner;
    bool Ok;
  };

  void PrintNode(uint16_t n) {
    PrintLeft(n);
    PrintRight(n);
  }

  // Items separated by ", "; an item that prints nothing (an empty pack)
  // takes its separator with it.
  void PrintList(uint16_t list) {
    const Node& l = Nodes[list];
    bool first = true;
    for (uint16_t i = 0; i < l.B && !Failed; ++i) {
      size_t before = Length;
      char lastBefore = LastChar;
      if (!first) Put(", ");
      size_t start = Length;
      PrintNode(Items[l.A + i]);
      if (Failed) return;
      if (Length == start) {
        Length = before;
        LastChar = lastBefore;
        continue;
      }
      first = false;
    }
  }

  void PrintQualifiers(uint8_t q) {
    if (q & Const) Put(" const");
    if (q & Volatile) Put(" volatile");
    if (q & Restrict) Put(" restrict");
    if (q & LvalueRef) Put(" &");
    if (q & RvalueRef) Put(" &&");
  }

  // The name of the class a constructor or destructor belongs to: nothing
  // for a class with an ABI tag, a closure, an unnamed or a local class, as
  // the symbolizer prints them.
  void PrintBaseName(uint16_t n) {
    PrintGuard guard(this);
    if (!guard.Ok) return;
    n = Resolve(n);
    const Node& node = Nodes[n];
    switch (node.Type) {
      case Kind::Nested: PrintBaseName(node.B); return;
      case Kind::Template: PrintBaseName(node.A); return;
      case Kind::StdName: Put(StdNames[node.Extra].Base); return;
      case Kind::Text: PrintNode(n); return;
      default: return;
    }
  }

  void PrintEncoding(const Node& node, bool withReturn) { PrintFunction(node, withReturn); }

  void PrintFunction(const Node& node, bool withReturn) {
    if (node.B == 0) {
      PrintNode(node.A);
      return;
    }
    const Node& f = Nodes[node.B];
    if (withReturn && f.A != 0) {
      PrintLeft(f.A);
      if (!HasRight(f.A)) Put(" ");
    }
    PrintNode(node.A);
    Put("(");
    PrintList(f.B);
    Put(")");
    PrintQualifiers(f.Extra);
    if (withReturn && f.A != 0) PrintRight(f.A);
  }

  // The pack a pack expansion's pattern refers to.
  uint16_t FindPack(uint16_t n, int depth) const {
    if (depth > MostPrintDepth || n == 0) return 0;
    const Node& node = Nodes[n];
    switch (node.Type) {
      case Kind::Param:
        if (Nodes[node.A].Type == Kind::Pack) return node.A;
        return 0;
      case Kind::Nested:
      case Kind::Template:
      case Kind::Function:
      case Kind::MemberPointer:
      case Kind::Array: {
        uint16_t found = FindPack(node.A, depth + 1);
        if (found == 0 && node.Type != Kind::Template) found = FindPack(node.B, depth + 1);
        if (found == 0 && (node.Type == Kind::Template || node.Type == Kind::Function)) {
          const Node& list = Nodes[node.B];
          for (uint16_t i = 0; i < list.B && found == 0; ++i) {
            found = FindPack(Items[list.A + i], depth + 1);
          }
        }
        return found;
      }
      case Kind::Qualified:
      case Kind::Pointer: return FindPack(node.A, depth + 1);
      default: return 0;
    }
  }

  void PrintLeft(uint16_t n) {
    PrintGuard guard(this);
    if (!guard.Ok) return;
    const Node& node = Nodes[n];
    switch (node.Type) {
      case Kind::None: return;
      case Kind::Text:
      case Kind::AbiTag:
        if (node.Type == Kind::AbiTag) {
          PrintNode(node.A);
          Put("[abi:");
          Put(node.Str, node.Len);
          Put("]");
          return;
        }
        Put(node.Str, node.Len);
        return;
      case Kind::StdName:
        Put(node.A != 0 ? StdNames[node.Extra].Full : StdNames[node.Extra].Short);
        return;
      case Kind::Nested:
      case Kind::Local:
        if (node.Type == Kind::Local) {
          PrintEncoding(Nodes[node.A], true);
        } else {
          PrintNode(node.A);
        }
        Put("::");
        PrintNode(node.B);
        return;
      case Kind::Template:
        PrintNode(node.A);
        Put("<");
        PrintList(node.B);
        Put(LastChar == '>' ? " >" : ">");
        return;
      case Kind::List: PrintList(n); return;
      case Kind::Qualified:
        PrintLeft(node.A);
        PrintQualifiers(node.Extra);
        return;
      case Kind::Pointer: {
        uint8_t kind = node.Extra;
        uint16_t pointee = Collapse(node, &kind);
        Kind shape = ShapeOf(pointee);
        PrintLeft(pointee);
        if (shape == Kind::Array) {
          Put(" (");
        } else if (shape == Kind::Function) {
          Put("(");
        }
        Put(kind == 0 ? "*" : kind == 1 ? "&" : "&&");
        return;
      }
      case Kind::Vendor:  // the whole type, then the qualifier
        PrintNode(node.A);
        Put(" ");
        Put(node.Str, node.Len);
        return;
      case Kind::Unary:
        Put(node.Str, node.Len);
        Put("(");
        PrintNode(node.A);
        Put(")");
        return;
      case Kind::Binary: {
        if (node.Str[0] == '.' || (node.Str[0] == '-' && node.Len == 2 && node.Str[1] == '>')) {
          PrintNode(node.A);  // member access
          Put(node.Str, node.Len);
          PrintNode(node.B);
          return;
        }
        // ">" in parentheses of its own: it could close a template argument list.
        bool greater = node.Len == 1 && node.Str[0] == '>';
        Put(greater ? "((" : "(");
        PrintNode(node.A);
        Put(") ");
        Put(node.Str, node.Len);
        Put(" (");
        PrintNode(node.B);
        Put(greater ? "))" : ")");
        return;
      }
      case Kind::Call:
        PrintNode(node.A);
        Put("(");
        PrintList(node.B);
        Put(")");
        return;
      case Kind::FunctionParam:
        Put("fp");
        PutOrdinal(node.Number);
        return;
      case Kind::Decltype:
      case Kind::SizeofType:
        Put(node.Type == Kind::Decltype ? "decltype(" : "sizeof (");
        PrintNode(node.A);
        Put(")");
        return;
      case Kind::Function:  // a function type: a space after its return type, always
        if (node.A != 0) {
          PrintLeft(node.A);
          Put(" ");
        }
        return;
      case Kind::Array: PrintLeft(node.A); return;
      case Kind::Vector:
        PrintNode(node.A);
        Put(" vector[");
        PrintNode(node.B);
        Put("]");
        return;
      case Kind::MemberPointer: {
        uint16_t member = Resolve(node.B);
        PrintLeft(node.B);
        if (Nodes[member].Type == Kind::Function) {
          Put("(");
        } else {
          Put(" ");
        }
        PrintNode(node.A);
        Put("::*");
        return;
      }
      case Kind::Ctor: PrintBaseName(node.A); return;
      case Kind::Dtor:
        Put("~");
        PrintBaseName(node.A);
        return;
      case Kind::Operator:
        Put("operator");
        Put(node.Str, node.Len);
        return;
      case Kind::Conversion:
        Put("operator ");
        PrintNode(node.A);
        return;
      case Kind::LiteralOp:
        Put("operator\"\" ");
        PrintNode(node.A);
        return;
      case Kind::Encoding: PrintEncoding(node, true); return;
      case Kind::Lambda:
        Put("'lambda");
        PutOrdinal(node.Number);
        Put("'(");
        PrintList(node.A);
        Put(")");
        return;
      case Kind::Unnamed:
        Put("'unnamed");
        PutOrdinal(node.Number);
        Put("'");
        return;
      case Kind::AutoParam: Put("auto"); return;
      case Kind::Expansion: PrintExpansion(node.A); return;
      case Kind::Pack: PrintList(node.A); return;
      case Kind::Param: {
        uint16_t target = Resolve(n);
        if (target != n) PrintLeft(target);
        return;
      }
      case Kind::Literal: PrintLiteral(node); return;
      case Kind::FloatN:
        Put("_Float");
        Put(node.Str, node.Len);
        return;
      case Kind::Special:
        Put(node.Str, node.Len);
        PrintNode(node.A);
        return;
      case Kind::Construction:
        Put("construction vtable for ");
        PrintNode(node.B);
        Put("-in-");
        PrintNode(node.A);
        return;
      case Kind::StringLiteral: Put("string literal"); return;
    }
  }

  void PrintRight(uint16_t n) {
    PrintGuard guard(this);
    if (!guard.Ok) return;
    const Node& node = Nodes[n];
    switch (node.Type) {
      case Kind::Qualified: PrintRight(node.A); return;
      case Kind::Pointer: {
        uint8_t kind = node.Extra;
        uint16_t pointee = Collapse(node, &kind);
        Kind shape = ShapeOf(pointee);
        if (shape == Kind::Array || shape == Kind::Function) Put(")");
        PrintRight(pointee);
        return;
      }
      case Kind::Function:
        Put("(");
        PrintList(node.B);
        Put(")");
        PrintQualifiers(node.Extra);
        if (node.A != 0) PrintRight(node.A);
        return;
      case Kind::Array: {
        Put(" [");
        uint16_t element = node.A;
        uint16_t dimension = node.B;
        for (int i = 0; i < MostPrintDepth; ++i) {
          if (dimension != 0) PrintNode(dimension);
          Put("]");
          uint16_t inner = Resolve(element);
          if (Nodes[inner].Type != Kind::Array) break;
          Put("[");
          dimension = Nodes[inner].B;
          element = Nodes[inner].A;
        }
        PrintRight(element);
        return;
      }
      case Kind::MemberPointer: {
        uint16_t member = Resolve(node.B);
        if (Nodes[member].Type == Kind::Function) Put(")");
        PrintRight(node.B);
        return;
      }
      case Kind::Param:
      case Kind::AutoParam: {
        uint16_t target = Resolve(n);
        if (target != n) PrintRight(target);
        return;
      }
      default: return;
    }
  }

  // What a pointer points to, for its layout: qualifiers looked through.
  Kind ShapeOf(uint16_t n) const {
    for (int i = 0; i < MostPrintDepth; ++i) {
      n = Resolve(n);
      if (Nodes[n].Type != Kind::Qualified) break;
      n = Nodes[n].A;
    }
    return Nodes[n].Type;
  }

  // A reference to a reference is one reference, "&" unless both are "&&".
  uint16_t Collapse(const Node& node, uint8_t* kind) const {
    uint16_t pointee = node.A;
    if (*kind == 0) return pointee;
    for (int i = 0; i < MostPrintDepth; ++i) {
      const Node& t = Nodes[Resolve(pointee)];
      if (t.Type != Kind::Pointer || t.Extra == 0) break;
      if (t.Extra < *kind) *kind = t.Extra;
      pointee = t.A;
    }
    return pointee;
  }

  void PrintExpansion(uint16_t pattern) {
    uint16_t pack = FindPack(pattern, 0);
    if (pack == 0) {
      PrintNode(pattern);
      Put("...");
      return;
    }
    const Node& list = Nodes[Nodes[pack].A];
    int outer = PackIndex;
    for (uint16_t i = 0; i < list.B && !Failed; ++i) {
      PackIndex = i;
      if (i > 0) Put(", ");
      PrintNode(pattern);
    }
    PackIndex = outer;
  }

  void PrintLiteral(const Node& node) {
    const Node& type = Nodes[node.A];
    char code = type.Type == Kind::Text ? static_cast<char>(type.Extra) : 0;
    if (code == 'b' && node.Len == 1 && (node.Str[0] == '0' || node.Str[0] == '1') &&
        node.Extra == 0) {
      Put(node.Str[0] == '1' ? "true" : "false");
      return;
    }
    static const struct {
      char Code;
      const char* Suffix;
    } Suffixes[] = {{'i', ""}, {'j', "u"}, {'l', "l"}, {'m', "ul"}, {'x', "ll"}, {'y', "ull"}};
    const char* suffix = nullptr;
    for (const auto& s : Suffixes) {
      if (s.Code == code) suffix = s.Suffix;
    }
    if (suffix == nullptr) {
      Put("(");
      PrintNode(node.A);
      Put(")");
    }
    if (node.Extra != 0) Put("-");
    Put(node.Str, node.Len);
    if (suffix != nullptr) Put(suffix);
  }

  const char* Pos;
  const char* End;
  const char* SuffixStart;
  const char* SuffixEnd;
  bool Failed = false;
  int Level = 0;
  bool NameLevel = false;  // reading the encoding's own name
  int ArgsDepth = 0;       // template argument lists open
  bool InLambda = false;   // reading a lambda's parameter types
  // Reading a conversion operator's type: there, as in the symbolizer, a
  // substitution or a template parameter takes no template arguments (those
  // that follow go to the operator's name, or the name is refused).
  int InConversion = 0;

  Node Nodes[MostNodes];
  uint16_t NodeCount = 1;  // node 0 is "none"
  uint16_t Items[MostItems];
  uint16_t ItemCount = 0;
  uint16_t Substitutions[MostSubstitutions];
  uint16_t SubstitutionCount = 0;
  uint16_t TemplateArgs[MostTemplateArgs];
  uint16_t TemplateArgCount = 0;

  char* Out = nullptr;
  size_t Size = 0;
  size_t Length = 0;
  int PrintLevel = 0;
  uint32_t Steps = 0;
  int PackIndex = -1;
  char LastChar = 0;  // the last character put, kept when a separator is taken back
};

}  // namespace

bool DemangleName(const char* mangled, size_t length, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = 0;
  if (mangled == nullptr || length < 3) return false;
  for (size_t i = 0; i < length; ++i) {
    if (mangled[i] == 0) return false;
  }
  size_t nameLength = 0;
  while (nameLength < length && mangled[nameLength] != '.') ++nameLength;
  Demangler d(mangled, nameLength, length);
  uint16_t root = 0;
  if (!d.Read(&root) || !d.Print(root, out, size)) {
    out[0] = 0;
    return false;
  }
  return true;
}
