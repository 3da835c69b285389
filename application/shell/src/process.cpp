/*
 * Turns off core dumps in two ways; true only when both worked.
 */
#include "quorel/shell/process.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace quorel::shell {

bool process_harden() noexcept {
  // The hard limit too, so raising it again needs privilege.
  const rlimit none{0, 0};
  const bool core = ::setrlimit(RLIMIT_CORE, &none) == 0;
  const bool dump = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return core && dump;
}

}  // namespace quorel::shell
