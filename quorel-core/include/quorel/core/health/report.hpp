#pragma once
// The password-health analysis over plain lists of logins: weak, reused (found through keyed
// digests under a key fresh for each run, never by comparing passwords), old, and important logins
// without a two-step code. The caller reads the vault under its lock and hands the items in.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorel/core/error.hpp"
#include "quorel/core/item.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"

namespace quorel::core::health {

// A password unchanged for longer than this is old.
inline constexpr std::int64_t kOldPasswordSeconds = 31'536'000;

// One login handed to the analysis. The item must outlive the call.
struct HealthEntry {
  const Item* item = nullptr;
  Id id{};
  bool important = false;
};

struct WeakIssue {
  std::uint8_t score = 0;
};
struct ReusedIssue {
  std::uint32_t group = 0;
  std::uint32_t size = 0;
};
struct OldIssue {
  std::int64_t last_change = 0;
};
struct MissingTotpIssue {};
// Alternatives in the order the issues of one login are listed.
using HealthIssue = std::variant<WeakIssue, ReusedIssue, OldIssue, MissingTotpIssue>;

struct ItemHealth {
  std::vector<HealthIssue> issues;
  Id id{};
};

struct HealthAnalysis {
  std::vector<ItemHealth> items;  // only logins with an issue, in input order
  std::uint64_t checked = 0;
  std::uint64_t weak = 0;
  std::uint64_t reused = 0;
  std::uint64_t old = 0;
  std::uint64_t missing_totp = 0;
};

// The analysis under a key drawn from the operating system (fails only with Rng).
CoreResult<HealthAnalysis> password_health_report(std::span<const HealthEntry> entries, std::int64_t now);
// The same under a given key (tests, benchmarks).
HealthAnalysis password_health_report(std::span<const HealthEntry> entries, std::int64_t now, const Key& key);

// The reply lists, built from an analysis of entries given in ascending id order.
struct HealthReport {
  std::uint64_t checked = 0;
  std::int64_t checked_at = 0;
  std::uint64_t weak_count = 0, reused_count = 0, old_count = 0, missing_totp_count = 0;
  std::vector<std::string> weak;
  std::vector<std::vector<std::string>> reused;  // by group number
  std::vector<std::string> old;
  std::vector<std::string> missing_totp;
};
HealthReport health_report_build(const HealthAnalysis& analysis, std::int64_t now);

// The host of a URL as the important-domain test reads it: scheme, path, user and port removed,
// lower-cased, a leading "www." dropped. Empty when there is none.
std::string url_host(std::string_view url);
// True when the host of the item's first URL is one of the built-in important domains or a
// subdomain of one.
bool item_is_important(const Item& item);
std::span<const std::string_view> important_domains() noexcept;

// One entry per login of the list, in order (other kinds left out), with its important flag.
// `Stored` is any record with `id` and `item` members (the vault database's read-all rows).
template <class Stored>
std::vector<HealthEntry> health_entries_collect(std::span<const Stored> stored) {
  std::vector<HealthEntry> out;
  for (const Stored& s : stored)
    if (s.item.type == ItemKind::Login) out.push_back({&s.item, s.id, item_is_important(s.item)});
  return out;
}

}  // namespace quorel::core::health
