#pragma once
// Process-wide safety set first thing at start: no core file and no ptrace attach by other
// programs of the same user, so an open vault never lands in a dump.

namespace quorel::shell {

// Non-dumpable (PR_SET_DUMPABLE 0) and RLIMIT_CORE 0. False when either could not be set.
bool process_harden() noexcept;

}  // namespace quorel::shell
