#ifndef FERET_TOOLS_PLAIN_HH
#define FERET_TOOLS_PLAIN_HH

// The tools' plain versions: the reference passes in place of the windowed
// kernel. For the benchmarks and the tests, which link the reference
// library; the two programs never include this.

#include "apps/tools/tools.hh"
#include "reference/passes.hh"

namespace feret {

inline constexpr whole_table_passes reference_passes{extent_pass, profile_pass};

}  // namespace feret

#endif
