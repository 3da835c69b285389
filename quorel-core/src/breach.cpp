/*
 * Looks passwords up in the Pwned Passwords range service by SHA-1, handing the API only the first
 * five hex digits of each digest. Candidates carry the full digest, the plan merges equal prefixes
 * into one request, and each reply body is then searched for the other 35 digits. Replies are
 * matched to candidates by position, so the API must return bodies in the order of plan.prefixes.
 * One unusable reply fails the whole check.
 */
#include "quorel/core/breach.hpp"

#include <array>
#include <optional>
#include <map>

#include <openssl/evp.h>

#include "quorel/core/text.hpp"

namespace quorel::core {
namespace {

constexpr std::size_t kDigestChars = 40;
constexpr std::size_t kPrefixChars = 5;
constexpr std::size_t kSuffixChars = 35;

// Returns the upper-case character code, not the digit's value, so it can be compared directly
// with digest text: 'a' gives 65, the code of 'A'. Anything that is not a hex digit gives -1.
int hex_upper(char c) noexcept {
  if (c >= '0' && c <= '9') return c;
  if (c >= 'A' && c <= 'F') return c;
  if (c >= 'a' && c <= 'f') return c - 'a' + 'A';
  return -1;
}

// Trims ASCII and Unicode white space; a body is UTF-8 by now.
std::string_view trimmed(std::string_view s) noexcept { return text::trim_white(s); }

}  // namespace

std::string_view breach_error_text(BreachError error) noexcept {
  switch (error) {
    case BreachError::Unreachable:
      return "servizio delle password trapelate non raggiungibile";
    case BreachError::BadResponse:
      return "risposta del servizio delle password trapelate non valida";
    case BreachError::Cancelled:
      break;
  }
  return "";
}

// Returns all 40 upper-case hex digits, not just the prefix. If hashing fails the result is empty,
// which parse_pwned_range later rejects by its length.
SecretString pwned_prefix(std::span<const std::uint8_t> password) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  SecretString out;
  out.reserve(kDigestChars);
  if (EVP_Digest(password.data(), password.size(), md.data(), &len, EVP_sha1(), nullptr) == 1 && len == 20) {
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 15]);
    }
  }
  // Runs after success and failure alike, so the raw digest does not stay on the stack.
  secure_wipe(md.data(), md.size());
  return out;
}

SecretString pwned_prefix(std::string_view password) { return pwned_prefix(text::bytes_of(password)); }

std::string pwned_range_prefix(std::string_view digest) { return std::string(digest.substr(0, kPrefixChars)); }

// Gives the highest count listed for the digest, or 0 when no line matches. Parsing continues
// after a match, so a malformed line further down still rejects the body. The digest must be upper
// case, because only the body's side is case-folded.
CoreResult<std::uint64_t> parse_pwned_range(std::string_view digest, std::string_view body) {
  const auto bad = std::unexpected(CoreError::format("risposta di Pwned Passwords"));
  // The length test also guarantees that wanted holds the 35 characters indexed below.
  if (body.size() > kPwnedMaxBody || digest.size() != kDigestChars) return bad;
  const std::string_view wanted = digest.substr(kPrefixChars);
  std::uint64_t best = 0;
  std::size_t lines = 0;
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmed(line);
    if (line.empty()) continue;
    // Blank lines were skipped above and do not count towards the limit.
    if (lines == kPwnedMaxLines) return bad;
    ++lines;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad;
    const std::string_view suffix = trimmed(line.substr(0, colon));
    const std::string_view count_text = trimmed(line.substr(colon + 1));
    // Nineteen digits at most keep the sum below from overflowing: nineteen nines are still under
    // 2^64 - 1, about 1.8e19.
    if (suffix.size() != kSuffixChars || count_text.empty() || count_text.size() > 19) return bad;
    std::uint64_t count = 0;
    for (char c : count_text) {
      if (c < '0' || c > '9') return bad;
      count = count * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // All 35 characters compared; match and maximum chosen without a branch on the digest.
    unsigned diff = 0;
    for (std::size_t i = 0; i < kSuffixChars; ++i) {
      const int c = hex_upper(suffix[i]);
      if (c < 0) return bad;
      diff |= static_cast<unsigned>(c ^ static_cast<unsigned char>(wanted[i]));
    }
    // With diff 0 the subtraction wraps to 0xFFFFFFFF, whose top bit is 1. Any mismatch leaves
    // diff between 1 and 255, so the top bit stays 0.
    const std::uint64_t match = static_cast<std::uint64_t>((diff - 1u) >> 31 & 1u);  // 1 when diff == 0
    // 0 - match is all ones or all zeros, which keeps count or turns it into 0.
    const std::uint64_t candidate = count & (0 - match);
    const std::uint64_t larger = 0 - static_cast<std::uint64_t>(candidate > best);
    // With best 3 and candidate 7 the mask is all ones and 7 is taken; with candidate 0 it is zero
    // and 3 stays.
    best = (candidate & larger) | (best & ~larger);
  }
  return best;
}

std::optional<BreachCandidate> breach_candidate_new(const Id& id, std::string_view password) {
  if (password.empty()) return std::nullopt;
  BreachCandidate c;
  c.id = id;
  c.digest = pwned_prefix(password);
  return c;
}

BreachPlan breach_plan_build(std::span<const BreachCandidate> candidates) {
  BreachPlan plan;
  std::map<std::string, std::size_t, std::less<>> index;
  for (const BreachCandidate& c : candidates) {
    std::string prefix = pwned_range_prefix(c.digest.view());
    // The size is read before the push, so a new prefix is mapped to the position it is about to
    // fill. Prefixes A, B, A yield two requests and prefix_of 0, 1, 0.
    auto [it, fresh] = index.try_emplace(prefix, plan.prefixes.size());
    if (fresh) plan.prefixes.push_back(std::move(prefix));
    plan.prefix_of.push_back(it->second);
  }
  return plan;
}

std::expected<BreachOutcome, BreachError> breach_check_ranges(std::span<const BreachCandidate> candidates,
                                                              BreachApi& api, const BreachCancel& cancelled) {
  BreachOutcome out;
  out.checked = candidates.size();
  // Returns before the API is called, so an empty list causes no request.
  if (candidates.empty()) return out;
  const BreachPlan plan = breach_plan_build(candidates);
  auto replies = api.fetch_ranges(plan.prefixes, cancelled);
  if (!replies) return std::unexpected(replies.error());
  // Equal sizes make each prefix_of index valid for the replies below.
  if (replies->size() != plan.prefixes.size()) return std::unexpected(BreachError::BadResponse);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto count = parse_pwned_range(candidates[i].digest.view(), (*replies)[plan.prefix_of[i]]);
    if (!count) return std::unexpected(BreachError::BadResponse);
    if (*count > 0) out.breached.push_back({candidates[i].id, *count});
  }
  return out;
}

}  // namespace quorel::core
