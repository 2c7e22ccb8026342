// Function names as the symbolizer writes them: demangled, with mingw's
// extra underscore, and GCC's clones as c++filt writes them.
#include <gtest/gtest.h>

#include <string>

#include "Symbolizer.h"

namespace {

TEST(DemangledName, ClonesAsCxxFiltWritesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"__Z5Checki", "Check(int)"},
      {"_Z5Checki", "Check(int)"},
      {"__Z5Checki.cold", "Check(int) [clone .cold]"},
      {"_ZN2ns3RunEv.constprop.0", "ns::Run() [clone .constprop.0]"},
      {"_Z3foov.constprop.0.isra.0", "foo() [clone .constprop.0] [clone .isra.0]"},
      {"_Z3foov.part.1.cold", "foo() [clone .part.1] [clone .cold]"},
      // LLVM's own demangling of such a name.
      {"Check(int) (.cold)", "Check(int) [clone .cold]"},
      // Not mangled: as given, as c++filt leaves it.
      {"Check.cold", "Check.cold"},
      {"main", "main"},
      {"_Znot a name", "_Znot a name"},
  };
  for (const auto& c : cases) EXPECT_EQ(DemangledName(c.first), c.second) << c.first;
}

}  // namespace
