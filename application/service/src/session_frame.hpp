#pragma once
// The frame of every operation on the open vault: the session lock for the whole body, "la
// cassaforte è bloccata" without a session, the last activity refreshed while the lock is held.

#include <mutex>
#include <type_traits>

#include "locking_internal.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

template <class F>
auto with_open_session(AppService& service, F&& body) -> std::invoke_result_t<F&, VaultSession&> {
  std::lock_guard lock(service.session_lock);
  auto open = open_session_step(service);
  if (!open) return std::unexpected(std::move(open.error()));
  return body(**open);
}

}  // namespace quorel::service
