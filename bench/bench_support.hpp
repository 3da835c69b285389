// Helpers the benchmarks share: resident memory measures (Linux), byte views, and the storage
// fixtures' result check and typical login, and a KeePassXC-shaped export.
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

// A KeePass XML export of `entries` entries shaped like KeePassXC's (about 2 KiB each, as a real
// 20.8 MB export of 10,000 entries): groups, times, five strings, custom attributes, history.
inline std::string keepassxc_export(std::size_t entries) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile>\n\t<Meta>\n"
      "\t\t<Generator>KeePassXC</Generator>\n\t\t<DatabaseName>Passwords</DatabaseName>\n"
      "\t\t<RecycleBinUUID>NFyBZMh9ToaZboJo49OQ7Q==</RecycleBinUUID>\n\t</Meta>\n\t<Root>\n\t\t<Group>\n"
      "\t\t\t<UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID>\n\t\t\t<Name>Root</Name>\n";
  auto str = [&](std::string_view indent, std::string_view key, const std::string& value, bool protect) {
    x += std::string(indent) + "<String>\n" + std::string(indent) + "\t<Key>" + std::string(key) + "</Key>\n" +
         std::string(indent) + "\t<Value" + (protect ? " ProtectInMemory=\"True\"" : "") + ">" + value +
         "</Value>\n" + std::string(indent) + "</String>\n";
  };
  auto times = [&](std::string_view indent) {
    x += std::string(indent) + "<Times>\n" + std::string(indent) +
         "\t<LastModificationTime>2023-06-01T10:00:00Z</LastModificationTime>\n" + std::string(indent) +
         "\t<CreationTime>2023-05-01T10:00:00Z</CreationTime>\n" + std::string(indent) +
         "\t<LastAccessTime>2023-06-02T10:00:00Z</LastAccessTime>\n" + std::string(indent) +
         "\t<ExpiryTime>2023-05-01T10:00:00Z</ExpiryTime>\n" + std::string(indent) +
         "\t<Expires>False</Expires>\n" + std::string(indent) + "\t<UsageCount>0</UsageCount>\n" +
         std::string(indent) + "\t<LocationChanged>2023-05-01T10:00:00Z</LocationChanged>\n" +
         std::string(indent) + "</Times>\n";
  };
  for (std::size_t k = 0; k < entries; ++k) {
    const std::string s = std::to_string(k);
    if (k % 500 == 0) {
      if (k != 0) x += "\t\t\t</Group>\n";
      x += "\t\t\t<Group>\n\t\t\t\t<UUID>G" + s + "AAAAAAAAAAAAAAAAAA==</UUID>\n\t\t\t\t<Name>Gruppo " + s +
           "</Name>\n\t\t\t\t<IconID>48</IconID>\n";
    }
    x += "\t\t\t\t<Entry>\n\t\t\t\t\t<UUID>E" + s + "AAAAAAAAAAAAAAAAAA==</UUID>\n\t\t\t\t\t<IconID>0</IconID>\n"
         "\t\t\t\t\t<ForegroundColor/>\n\t\t\t\t\t<BackgroundColor/>\n\t\t\t\t\t<OverrideURL/>\n"
         "\t\t\t\t\t<Tags>lavoro,posta</Tags>\n";
    times("\t\t\t\t\t");
    x += "\t\t\t\t\t<AutoType>\n\t\t\t\t\t\t<Enabled>True</Enabled>\n"
         "\t\t\t\t\t\t<DataTransferObfuscation>0</DataTransferObfuscation>\n\t\t\t\t\t</AutoType>\n";
    str("\t\t\t\t\t", "Notes", k % 10 == 0 ? "riga uno\nriga due &amp; tre " + s : "", false);
    str("\t\t\t\t\t", "Password", "Pw-" + s + "-x8#kQ2!zR&lt;", true);
    str("\t\t\t\t\t", "Title", "Account " + s, false);
    str("\t\t\t\t\t", "URL", "https://login.site" + s + ".example.com/signin?next=%2Fhome", false);
    str("\t\t\t\t\t", "UserName", "user" + s + "@example.com", false);
    str("\t\t\t\t\t", "Codice cliente", std::to_string(k * 7919), false);
    x += "\t\t\t\t\t<History>\n";
    for (int h = 0; h < 1; ++h) {
      x += "\t\t\t\t\t\t<Entry>\n\t\t\t\t\t\t\t<UUID>E" + s + "AAAAAAAAAAAAAAAAAA==</UUID>\n";
      times("\t\t\t\t\t\t\t");
      str("\t\t\t\t\t\t\t", "Password", "Old-" + std::to_string(h) + "-" + s, true);
      str("\t\t\t\t\t\t\t", "Title", "Account " + s, false);
      str("\t\t\t\t\t\t\t", "URL", "https://login.site" + s + ".example.com/signin?next=%2Fhome", false);
      str("\t\t\t\t\t\t\t", "UserName", "user" + s + "@example.com", false);
      x += "\t\t\t\t\t\t</Entry>\n";
    }
    x += "\t\t\t\t\t</History>\n\t\t\t\t</Entry>\n";
  }
  if (entries != 0) x += "\t\t\t</Group>\n";
  x += "\t\t</Group>\n\t</Root>\n</KeePassFile>\n";
  return x;
}

}  // namespace bench
