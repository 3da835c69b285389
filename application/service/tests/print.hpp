#pragma once
// Readable failure output for service errors (their messages never hold a secret).

#include <ostream>

#include "quorel/records/enums.hpp"
#include "error_internal.hpp"

namespace quorel::service {

inline void PrintTo(const AppError& e, std::ostream* os) {
  *os << records::enum_name(e.kind) << ": " << e.message;
}

}  // namespace quorel::service
