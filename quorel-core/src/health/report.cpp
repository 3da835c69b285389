/*
 * Builds a password health report from vault entries and flattens it into lists of hex ids.
 * Candidates are grouped by sorting keyed password fingerprints, one password per group is scored,
 * and a second pass in entry order attaches weak, reused, old and missing-TOTP issues to each
 * login. The candidate, group and score arrays are tied together by index, so none may be
 * reordered on its own. The URL helpers decide whether an item belongs to a listed domain, but the
 * report itself reads only the flag already set on the entry.
 */
#include "quorel/core/health/report.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <numeric>
#include <vector>

#include <sodium/utils.h>

#include "quorel/core/health/strength.hpp"
#include "quorel/core/integrity.hpp"
#include "quorel/core/parallel.hpp"
#include "quorel/core/text.hpp"

namespace quorel::core::health {
namespace {

constexpr std::array<std::string_view, 42> kImportantDomains = {
    "google.com",     "google.it",    "gmail.com",     "microsoft.com",    "live.com",      "outlook.com",
    "apple.com",      "icloud.com",   "yahoo.com",     "yahoo.it",         "proton.me",     "protonmail.com",
    "github.com",     "gitlab.com",   "bitbucket.org", "facebook.com",     "instagram.com", "x.com",
    "twitter.com",    "linkedin.com", "whatsapp.com",  "telegram.org",     "discord.com",   "reddit.com",
    "paypal.com",     "stripe.com",   "coinbase.com",  "binance.com",      "kraken.com",    "dropbox.com",
    "cloudflare.com", "digitalocean.com", "godaddy.com", "namecheap.com",  "aruba.it",      "ovhcloud.com",
    "steampowered.com", "epicgames.com", "amazon.com", "amazon.it",        "ebay.com",      "ebay.it",
};

// Borrows both the entry and its password text, so the entries and their items must stay alive and
// unchanged while a report is built.
struct Candidate {
  const HealthEntry* entry;
  std::string_view password;
};

// Saturating now - then.
std::int64_t age(std::int64_t now, std::int64_t then) noexcept {
  std::int64_t d;
  // The subtraction can overflow only when the signs differ, so the sign of then tells which end
  // to clamp to: a negative then means a huge positive age.
  if (__builtin_sub_overflow(now, then, &d)) return then < 0 ? std::numeric_limits<std::int64_t>::max()
                                                             : std::numeric_limits<std::int64_t>::min();
  return d;
}

constexpr std::size_t kParallelRatingFrom = 512;
constexpr unsigned kMaxRatingWorkers = 8;
constexpr std::size_t kRatingChunk = 128;

// The strength score of every candidate. Rating is independent per password and is most of a large
// report's cost, so a large vault's passwords are rated by a few threads, chunk by chunk. The
// report is asked for as a vault opens, while the window draws its list: the raters run below
// their caller, so that frame is not held behind them.
std::vector<std::uint8_t> strength_scores(std::span<const Candidate> candidates) {
  std::vector<std::uint8_t> scores(candidates.size(), 0);
  // One slot per chunk, rounded up: 600 candidates give (600 + 127) / 128 = 5 slots. Below
  // kParallelRatingFrom a single thread does the work through the same path.
  std::vector<std::exception_ptr> thrown((candidates.size() + kRatingChunk - 1) / kRatingChunk);
  const unsigned threads = candidates.size() >= kParallelRatingFrom ? hardware_threads(kMaxRatingWorkers) : 1;
  below_caller_run([&] {
    chunks_run(candidates.size(), kRatingChunk, threads, [&](std::size_t begin, std::size_t end) {
      try {
        // No user inputs are passed, which is what lets one score stand for every login sharing
        // the password. Each chunk writes only its own range of scores, so no lock is needed.
        for (std::size_t i = begin; i < end; ++i) scores[i] = strength_feedback(candidates[i].password, {}).score;
      } catch (...) {
        // Kept in the slot of its own chunk, so chunks never contend for it; after the run the
        // exception of the lowest failing chunk is rethrown.
        thrown[begin / kRatingChunk] = std::current_exception();
      }
    });
  });
  for (const auto& e : thrown)
    if (e) std::rethrow_exception(e);
  return scores;
}

}  // namespace

std::span<const std::string_view> important_domains() noexcept { return kImportantDomains; }

std::string url_host(std::string_view url) {
  std::string_view h = text::trim_white(url);
  if (const auto at = h.find("://"); at != std::string_view::npos) h = h.substr(at + 3);
  // Path, query and fragment go before the '@' search, otherwise an '@' in a path would be taken
  // for the end of the user info.
  h = h.substr(0, h.find_first_of("#/?"));
  if (const auto at = h.rfind('@'); at != std::string_view::npos) h = h.substr(at + 1);
  // A bracketed IPv6 address contains colons itself, so it is kept up to the ']' instead of being
  // cut at the first ':'.
  if (!h.empty() && h.front() == '[') {
    if (const auto close = h.find(']'); close != std::string_view::npos) h = h.substr(0, close + 1);
  } else {
    h = h.substr(0, h.find(':'));
  }
  std::string host;
  host.reserve(h.size());
  for (char c : h) host.push_back(text::ascii_lower(c));
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

// Looks at the first URL only; an item with no URL or an empty host is not important.
bool item_is_important(const Item& item) {
  if (item.urls.empty()) return false;
  const std::string host = url_host(item.urls.front().view());
  if (host.empty()) return false;
  for (std::string_view d : kImportantDomains) {
    if (host == d) return true;
    // The character before the suffix must be a dot: "mail.google.com" matches "google.com", while
    // "notgoogle.com" does not.
    if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

// Every entry must point to a valid item. The key serves only to fingerprint the passwords, and
// the caller keeps ownership of it.
HealthAnalysis password_health_report(std::span<const HealthEntry> entries, std::int64_t now, const Key& key) {
  HealthAnalysis out;
  // health_candidates_collect: logins out of the trash with a non-empty password.
  std::vector<Candidate> candidates;
  for (const HealthEntry& e : entries) {
    const Item& item = *e.item;
    if (item.type != ItemKind::Login || item.trashed_at || !item.password || item.password->empty()) continue;
    candidates.push_back({&e, item.password->view()});
  }
  const std::size_t n = candidates.size();
  out.checked = n;

  std::vector<std::string_view> passwords;
  passwords.reserve(n);
  for (const Candidate& c : candidates) passwords.push_back(c.password);
  DigestList digests = password_fingerprints(key, passwords);

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indexes, not candidates, so equal digests become neighbours while candidates keep entry
  // order. Stability makes the first member of a group its earliest entry.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::memcmp(digests[a].data(), digests[b].data(), digests[a].size()) < 0;
  });

  std::vector<std::uint32_t> group_of(n, 0);
  std::vector<std::uint32_t> group_size;
  std::vector<Candidate> group_first;  // one password of each group
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    // All 32 byte pairs compared, no early exit.
    const bool same = k > 0 && sodium_memcmp(digests[i].data(), digests[order[k - 1]].data(), 32) == 0;
    // A digest unlike its predecessor opens a new group: sorted digests A, A, B give group sizes 2
    // and 1.
    if (!same) {
      group_size.push_back(0);
      group_first.push_back(candidates[i]);
    }
    group_of[i] = static_cast<std::uint32_t>(group_size.size() - 1);
    if (group_size.back() != std::numeric_limits<std::uint32_t>::max()) ++group_size.back();
  }
  digest_list_wipe(digests);

  // A score depends on the password alone: each one shared by several logins is rated once.
  const std::vector<std::uint8_t> group_scores = strength_scores(group_first);
  group_first.clear();
  std::vector<std::uint8_t> scores(n, 0);
  for (std::size_t i = 0; i < n; ++i) scores[i] = group_scores[group_of[i]];

  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // Group indexes follow digest order, which depends on the key. Reuse numbers are handed out on
  // first sight in entry order instead, so they run 0, 1, 2 without gaps and skip passwords used
  // once.
  std::vector<std::uint32_t> reuse_number(group_size.size(), kNone);
  std::uint32_t next_number = 0;

  for (std::size_t i = 0; i < n; ++i) {
    const HealthEntry& e = *candidates[i].entry;
    const Item& item = *e.item;
    ItemHealth health;
    health.id = e.id;

    // Scores 0, 1 and 2 count as weak; 3 is the first that does not.
    if (scores[i] < 3) {
      health.issues.emplace_back(WeakIssue{scores[i]});
      ++out.weak;
    }
    const std::uint32_t g = group_of[i];
    if (group_size[g] > 1) {
      if (reuse_number[g] == kNone) reuse_number[g] = next_number++;
      health.issues.emplace_back(ReusedIssue{reuse_number[g], group_size[g]});
      ++out.reused;
    }
    std::int64_t last_change = item.created_at;
    // With a history, its latest change replaces the creation time; the maximum is taken, so the
    // history need not be sorted.
    if (!item.password_history.empty()) {
      last_change = item.password_history.front().changed_at;
      for (const auto& h : item.password_history) last_change = std::max(last_change, h.changed_at);
    }
    // A change time later than now gives a negative age and is never reported as old.
    if (age(now, last_change) > kOldPasswordSeconds) {
      health.issues.emplace_back(OldIssue{last_change});
      ++out.old;
    }
    // A TOTP field holding only white space counts as missing.
    if (e.important && (!item.totp || text::trim_white(item.totp->view()).empty())) {
      health.issues.emplace_back(MissingTotpIssue{});
      ++out.missing_totp;
    }
    // Logins without issues are left out of items but still counted in checked.
    if (!health.issues.empty()) out.items.push_back(std::move(health));
  }
  return out;
}

CoreResult<HealthAnalysis> password_health_report(std::span<const HealthEntry> entries, std::int64_t now) {
  // A failure to create the key is returned before any password is read.
  auto key = key_new();
  if (!key) return std::unexpected(key.error());
  return password_health_report(entries, now, *key);  // the key wipes itself here
}

// Turns per-item issues into one id list per kind; an item with several issues appears in several
// lists.
HealthReport health_report_build(const HealthAnalysis& a, std::int64_t now) {
  HealthReport r;
  r.checked = a.checked;
  r.checked_at = now;
  r.weak_count = a.weak;
  r.reused_count = a.reused;
  r.old_count = a.old;
  r.missing_totp_count = a.missing_totp;
  std::map<std::uint32_t, std::vector<std::string>> groups;
  for (const ItemHealth& item : a.items) {
    for (const HealthIssue& issue : item.issues) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, WeakIssue>) r.weak.push_back(id_to_hex(item.id));
            if constexpr (std::is_same_v<T, ReusedIssue>) groups[v.group].push_back(id_to_hex(item.id));
            if constexpr (std::is_same_v<T, OldIssue>) r.old.push_back(id_to_hex(item.id));
            if constexpr (std::is_same_v<T, MissingTotpIssue>) r.missing_totp.push_back(id_to_hex(item.id));
          },
          issue);
    }
  }
  // The map is ordered by reuse number, so groups come out in the order they were first met among
  // the entries.
  for (auto& [number, ids] : groups) r.reused.push_back(std::move(ids));
  return r;
}

}  // namespace quorel::core::health
