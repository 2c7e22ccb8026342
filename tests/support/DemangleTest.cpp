// The demangler against the text the symbolizer prints (LLVM 14's demangler,
// GCC's clone suffixes as " [clone .cold]") for names GCC 12 and clang 14
// emit, its refusals (where LLVM 14 refuses too), and its bounds on input and
// output.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Demangle.h"

namespace {

// The name in a buffer of exactly its length, so that a read past it is a
// fault under the sanitizers; the text, or "<refused>".
std::string Demangle(const std::string& name, size_t size = 4096) {
  std::vector<char> exact(name.begin(), name.end());
  std::vector<char> out(size + 16, '#');
  bool ok = DemangleName(exact.data(), exact.size(), out.data(), size);
  for (size_t i = size; i < out.size(); ++i) {
    if (out[i] != '#') return "<wrote past size>";
  }
  if (memchr(out.data(), 0, size) == nullptr) return "<not terminated>";
  if (!ok) return out[0] == 0 ? "<refused>" : "<refused, text left>";
  return out.data();
}

struct Case {
  const char* Mangled;
  const char* Text;
};

// clang-format off
const Case Cases[] = {
  // Plain, nested and std:: names; data.
  {"_Z1fv", "f()"},
  {"_Z1fiz", "f(int, ...)"},
  {"_ZN5Outer5InnerIiE3getEv", "Outer::Inner<int>::get()"},
  {"_ZN12_GLOBAL__N_11fEv", "(anonymous namespace)::f()"},
  {"_ZL6hiddeni", "hidden(int)"},
  {"_ZSt4cout", "std::cout"},
  {"_ZN1A1xE", "A::x"},
  {"_ZNK1A1xE", "A::x"},  // a datum's qualifiers print nowhere
  // The standard library's abbreviations: short, but in full as the scope of
  // a constructor or destructor.
  {"_Z1fSaIcE", "f(std::allocator<char>)"},
  {"_Z1fSbIwE", "f(std::basic_string<wchar_t>)"},
  {"_Z1fSs", "f(std::string)"},
  {"_Z1fRSi", "f(std::istream&)"},
  {"_ZNSoD1Ev", "std::basic_ostream<char, std::char_traits<char> >::~basic_ostream()"},
  {"_ZNSdC1Ev", "std::basic_iostream<char, std::char_traits<char> >::basic_iostream()"},
  {"_ZNSaIcEC1Ev", "std::allocator<char>::allocator()"},
  {"_ZNSs4sizeEv", "std::string::size()"},
  {"_ZNSsC1Ev",
   "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
  {"_Z1fSo", "f(std::ostream)"},
  // Substitutions and template parameters.
  {"_ZNSt6vectorIiSaIiEE9push_backERKi",
   "std::vector<int, std::allocator<int> >::push_back(int const&)"},
  {"_ZSt4swapIiEvRT_S1_", "void std::swap<int>(int&, int&)"},
  {"_Z1fIiEvT_S_", "void f<int>(int, f)"},
  {"_Z1fPKiS_", "f(int const*, int const)"},
  {"_Z1fPFvvEPS_", "f(void (*)(), void (*)())"},
  {"_ZNSt3mapIiiSt4lessIiESaISt4pairIKiiEEEixEOi",
   "std::map<int, int, std::less<int>, std::allocator<std::pair<int const, int> > >::operator[](int&&)"},
  {"_ZSt4moveIRiEONSt16remove_referenceIT_E4typeEOS2_",
   "std::remove_reference<int&>::type&& std::move<int&>(int&)"},
  {"_ZSt9use_facetIKSt5ctypeIcEERKT_RKSt6locale",
   "std::ctype<char> const const& std::use_facet<std::ctype<char> const>(std::locale const&)"},
  // Template arguments: literals, packs, expressions.
  {"_Z1fILi3ELb1ELj3ELln3ELc65EEvv", "void f<3, true, 3u, -3l, (char)65>()"},
  {"_Z1fIL1E3EEvv", "void f<(E)3>()"},
  {"_Z1fIJicEEvDpRKT_", "void f<int, char>(int const&, char const&)"},
  {"_Z1fIJEEvDpT_", "void f<>()"},
  {"_Z1fIJEiEvv", "void f<int>()"},
  {"_Z1fDpi", "f(int...)"},
  {"_Z1fIJRicEEvOT_", "void f<int&, char>(int&)"},  // a pack outside an expansion
  {"_ZSt10_ConstructISt4pairIPKciEJEEvPT_DpOT0_",
   "void std::_Construct<std::pair<char const*, int> >(std::pair<char const*, int>*)"},
  {"_Z1fIiEDTplfp_fp_ET_", "decltype((fp) + (fp)) f<int>(int)"},
  {"_Z4funcIiLj5EEvRAT0__T_", "void func<int, 5u>(int (&) [5u])"},
  {"_ZNSt6vectorI1AE1fIJEiEEvv", "void std::vector<A>::f<int>()"},
  {"_Z1fIiEDTsrT_1xET_", "decltype(int::x) f<int>(int)"},
  {"_Z1fIiEDTgtfp_fp_ET_", "decltype(((fp) > (fp))) f<int>(int)"},
  {"_Z1fIiEDTntfp_ET_", "decltype(!(fp)) f<int>(int)"},
  {"_Z1fIiEDTszfp_ET_", "decltype(sizeof (fp)) f<int>(int)"},
  {"_Z1fIiEDTspfp_ET_", "decltype(fp...) f<int>(int)"},
  {"_Z1fIiEDTdtfp_1xET_", "decltype(fp.x) f<int>(int)"},
  // Operators, conversions, constructors and destructors.
  {"_ZN1AaSERKS_", "A::operator=(A const&)"},
  {"_ZN1AclEv", "A::operator()()"},
  {"_ZN1AnwEj", "A::operator new(unsigned int)"},
  {"_ZN1AdaEPv", "A::operator delete[](void*)"},
  {"_ZN1AltIiEEbv", "bool A::operator<<int>()"},
  {"_ZN1AcviEv", "A::operator int()"},
  {"_Zli2_xPKc", "operator\"\" _x(char const*)"},
  {"_ZN1AIiEC2Ev", "A<int>::A()"},
  {"_ZN1AD0Ev", "A::~A()"},
  {"_ZN1AC1IiEET_", "A::A<int>(int)"},
  {"_ZNSt15__uniq_ptr_dataIiSt14default_deleteIiELb1ELb1EECI1St15__uniq_ptr_implIiS1_EEPi",
   "std::__uniq_ptr_data<int, std::default_delete<int>, true, true>::__uniq_ptr_data(int*)"},
  {"_ZN1AcvSaIcEEv", "A::operator std::allocator<char>()"},
  {"_ZN1AB5cxx11C1Ev", "A[abi:cxx11]::()"},
  {"_ZZ4mainENUlvE_D2Ev", "main::'lambda'()::~()"},
  {"_ZN1AUt_C2Ev", "A::'unnamed'::()"},
  // Qualifiers of member functions; pointers, references, arrays, functions.
  {"_ZNK1A1fEv", "A::f() const"},
  {"_ZNVKO1A1fEv", "A::f() const volatile &&"},
  {"_Z1fPrKi", "f(int const restrict*)"},
  {"_Z1fKPc", "f(char* const)"},
  {"_Z1fPFviE", "f(void (*)(int))"},
  {"_Z1fPFvivE", "f(void (*)(int))"},  // "void" among a function type's parameters
  {"_Z1fiv", "f(int, void)"},
  {"_Z1fRKPFvvE", "f(void (* const&)())"},
  {"_Z1fPFPFivEvE", "f(int (* (*)())())"},
  {"_Z1fRA3_i", "f(int (&) [3])"},
  {"_Z1fA3_A4_i", "f(int [3][4])"},
  {"_Z1fM1AFviE", "f(void (A::*)(int))"},
  {"_Z1fM1AKFvvES0_", "f(void (A::*)() const, void () const)"},
  {"_Z1fM1Ai", "f(int A::*)"},
  {"_Z1fIiEPFT_vEv", "int (*f<int>())()"},
  {"_Z1fSt8functionIFviEE", "f(std::function<void (int)>)"},
  {"_ZN1A1fEPU7stdcallFmPvE", "A::f(unsigned long (void*) stdcall*)"},
  {"_Z1fDnDaDiDsDF16_", "f(std::nullptr_t, auto, char32_t, char16_t, _Float16)"},
  {"_Z1fRKiKS0_", "f(int const&, int const& const)"},
  {"_Z1fPFvvEKS_", "f(void (*)(), void  const())"},
  {"_Z1fKPFvvE", "f(void (* const)())"},
  {"_Z1fDv4_fPS_", "f(float vector[4], float vector[4]*)"},
  // Lambdas, unnamed types, local names.
  {"_ZZ4mainENKUlvE_clEv", "main::'lambda'()::operator()() const"},
  {"_ZZ4mainENKUliE0_clEi", "main::'lambda0'(int)::operator()(int) const"},
  {"_ZZ4mainENKUlvE_clES_", "main::'lambda'()::operator()('lambda'()) const"},
  {"_ZZ4mainENKUlT_T0_E1_clIiiEEDaS_S0_",
   "auto main::'lambda1'(auto, auto)::operator()<int, int>(auto, auto) const"},
  {"_ZNSt8functionIFvRKiEEC1IZ4mainEUlS1_E_vvEEOT_",
   "std::function<void (int const&)>::function<main::'lambda'(int const&), void, void>(main::'lambda'(int const&)&&)"},
  {"_ZN1AUt0_E", "A::'unnamed0'"},
  {"_ZZ1fvE1x_0", "f()::x"},
  {"_ZZ1fIiEvvE1x", "void f<int>()::x"},
  {"_ZZ1fvEs", "f()::string literal"},
  {"_ZZN1A1fEvENKUlvE_clEv", "A::f()::'lambda'()::operator()() const"},
  {"_ZN1AUt_E", "A::'unnamed'"},
  {"_ZZ1fIiEvvEN1AC1Ev", "void f<int>()::A::A()"},
  {"_Z1gIZ1fIiEvvE1AEvv", "void g<void f<int>()::A>()"},
  // ABI tags, special names, clone suffixes (whatever follows the first ".").
  {"_Z3fooB5cxx11v", "foo[abi:cxx11]()"},
  {"_ZTV1A", "vtable for A"},
  {"_ZTI1A", "typeinfo for A"},
  {"_ZTS1A", "typeinfo name for A"},
  {"_ZTT1A", "VTT for A"},
  {"_ZThn4_N1A1fEv", "non-virtual thunk to A::f()"},
  {"_ZTv0_n12_N1A1fEv", "virtual thunk to A::f()"},
  {"_ZTch0_h4_N1A1fEv", "covariant return thunk to A::f()"},
  {"_ZTC1A0_1B", "construction vtable for B-in-A"},
  {"_ZGVZ1fvE1x", "guard variable for f()::x"},
  {"_ZTW1x", "thread-local wrapper routine for x"},
  {"_Z1fv.cold", "f() [clone .cold]"},
  {"_Z1fv.constprop.0.isra.0", "f() [clone .constprop.0] [clone .isra.0]"},
  {"_Z1fv.part.0.cold", "f() [clone .part.0] [clone .cold]"},
  {"_Z1fv.cold.a", "f() [clone .cold] [clone .a]"},
  {"_ZN1A1fEv.llvm.12345", "A::f() [clone .llvm.12345]"},
  {"_Z1fv.Lx", "f() [clone .Lx]"},
  {"_Z1fv.a.0b.1", "f() [clone .a] [clone .0b.1]"},
  {"_ZTH1x", "thread-local initialization routine for x"},
};
// clang-format on

TEST(Demangle, PrintsWhatTheSymbolizerPrints) {
  for (const Case& c : Cases) EXPECT_EQ(Demangle(c.Mangled), c.Text) << c.Mangled;
}

TEST(Demangle, RefusesWhatItCannotRead) {
  const char* const refused[] = {
      "", "f", "_Z", "_Y1fv", "__Z1fv", "main",
      "_Z1fv@",                     // anything after the encoding but a clone suffix
      "_ZN1A7RunSlowEPv@4.cold",    // a stdcall suffix, also before a clone suffix
      "_ZGTtNSt11logic_errorD1Ev",  // transaction clones
      // An unresolved name's scope that is neither a template parameter, a
      // decltype nor a substitution ("St" is none).
      "_Z1fIiEDTsrSt1AIT_E1xET_",
      // A substitution with template arguments inside a conversion operator's
      // type.
      "_ZN1AcvN1BISaIcEEEEEv",
      "_Z5ab",         // a name longer than the rest
      "_Z1fvi",        // parameters after a leading "void"
      "_Z1fILd0EEvv",  // floating-point template arguments
      "_Z1fS_",        // a substitution not yet made
      "_Z1fT_",        // a template parameter outside a template
      "_ZN1A",         // an unclosed nested name
      "_Z1fUt_",       // an unnamed type alone
      "_Z1fPA",        // cut inside an array type
  };
  for (const char* name : refused) EXPECT_EQ(Demangle(name), "<refused>") << name;
  // A NUL inside the length.
  std::vector<char> withNul = {'_', 'Z', '1', 'f', '\0', 'v'};
  char out[64];
  EXPECT_FALSE(DemangleName(withNul.data(), withNul.size(), out, sizeof out));
  EXPECT_STREQ(out, "");
}

TEST(Demangle, ReadsOnlyTheLengthGiven) {
  // Only the first length bytes count: what follows is neither read nor part
  // of the name.
  const std::string bytes = "_ZN1A1fEvXYZ";
  char out[64];
  EXPECT_TRUE(DemangleName(bytes.data(), 9, out, sizeof out));
  EXPECT_STREQ(out, "A::f()");
  EXPECT_EQ(Demangle(bytes.substr(0, 6)), "<refused>");  // "_ZN1A1" cut inside the nested name
}

TEST(Demangle, NeverWritesPastTheSize) {
  const std::string name = "_ZNSt6vectorIiSaIiEE9push_backERKi";
  const std::string text = "std::vector<int, std::allocator<int> >::push_back(int const&)";
  EXPECT_EQ(Demangle(name, text.size() + 1), text);
  for (size_t size : {text.size(), text.size() / 2, size_t{1}}) {
    EXPECT_EQ(Demangle(name, size), "<refused>") << size;
  }
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_FALSE(DemangleName(name.data(), name.size(), out, 0));
  EXPECT_EQ(out[0], 'x');  // no room at all: nothing written
  EXPECT_FALSE(DemangleName(nullptr, 5, out, sizeof out));
  EXPECT_STREQ(out, "");
}

// A substitution reference: S_ for the first candidate, S<base 36>_ after it.
std::string Reference(int index) {
  if (index == 0) return "S_";
  std::string digits;
  for (int v = index - 1;; v /= 36) {
    digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36]);
    if (v < 36) break;
  }
  return "S" + digits + "_";
}

TEST(Demangle, StaysInsideItsBounds) {
  // Nesting past the recursion bound.
  std::string deep = "_Z1f";
  for (int i = 0; i < 200; ++i) deep += "P";
  deep += "i";
  EXPECT_EQ(Demangle(deep), "<refused>");

  // Parameters that each hold the one before twice (B<prev, prev>): a short
  // name whose text doubles with each, refused once it passes the output or
  // the printing steps, in bounded time.
  std::string doubling = "_Z1f1AIiE";  // A is candidate 0, A<int> 1
  for (int k = 1; k <= 30; ++k) {
    std::string previous = Reference(2 * k - 1);
    doubling += "1BI" + previous + previous + "E";  // B is 2k, B<...> 2k+1
  }
  EXPECT_EQ(Demangle(doubling, 1 << 20), "<refused>");
  EXPECT_EQ(Demangle("_Z1f1AIiE1BIS0_S0_E", 1 << 20), "f(A<int>, B<A<int>, A<int> >)");

  // More template arguments than a list holds.
  std::string wide = "_Z1fI";
  for (int i = 0; i < 40; ++i) wide += "i";
  wide += "Evv";
  EXPECT_EQ(Demangle(wide), "<refused>");
  std::string fits = "_Z1fI";
  for (int i = 0; i < 30; ++i) fits += "i";
  fits += "Evv";
  EXPECT_NE(Demangle(fits), "<refused>");
}

}  // namespace
