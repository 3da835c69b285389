// Helpers the benchmarks share: resident memory measures (Linux), byte views, and the storage
// fixtures' result check and typical login.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quorel/core/item.hpp"
#include "quorel/storage/error.hpp"

namespace bench {

// A size line of /proc/self/status (`field` without its colon), in KiB; 0 if absent.
inline std::int64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  return 0;
}

// Resets the resident high-water mark and returns the resident size now, in KiB.
inline std::int64_t peak_start() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

// How far the resident peak rose above `base` (from peak_start) since, in KiB.
inline std::int64_t peak_growth_kib(std::int64_t base) { return status_kib("VmHWM") - base; }

// The resident memory one call adds at its peak, in MiB: free memory handed back, the high-water
// mark reset, then the call.
template <class F>
double peak_mib(F&& call) {
  malloc_trim(0);
  const std::int64_t base = peak_start();
  std::forward<F>(call)();
  return static_cast<double>(peak_growth_kib(base)) / 1024.0;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The value of a storage result; a failure ends the run.
template <class T>
T check(quorel::storage::StorageResult<T> r) {
  if (!r) throw std::runtime_error(quorel::storage::storage_error_text(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A typical login, distinct per `i`.
inline quorel::core::Item login(std::size_t i) {
  namespace qc = quorel::core;
  qc::Item item;
  item.title.assign("Conto " + std::to_string(i));
  item.urls.emplace_back("https://banca" + std::to_string(i) + ".example.it/accesso");
  item.username = qc::SecretString("utente." + std::to_string(i) + "@posta.example.it");
  item.password = qc::SecretString("kT9#vQ2!wZ" + std::to_string(i * 7919));
  item.notes = qc::SecretString("Codice cliente " + std::to_string(i * 31));
  item.created_at = 1'700'000'000 + static_cast<std::int64_t>(i);
  item.modified_at = item.created_at;
  return item;
}

}  // namespace bench
