#pragma once
// The core of the breached-password check (Pwned Passwords range queries, k-anonymity): SHA-1
// digests of passwords, one request per distinct 5-character prefix, and a range-reply parser
// whose time does not depend on where, or whether, the digest occurs.
//
// The caller reads the vault under its session lock, builds the candidates, releases the lock,
// runs `breach_check_ranges` (network through a `BreachApi`), then checks under the lock again
// that the same vault is still open before it reports.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/error.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"

namespace quorel::core {

// Bodies above this are refused; the parser refuses this plus one and more.
inline constexpr std::size_t kPwnedMaxBody = 4'194'304;
inline constexpr std::size_t kPwnedMaxLines = 100'000;

enum class BreachError : std::uint8_t {
  Unreachable = 0,  // connection, TLS, time-out, any answer other than 200, unreadable body
  BadResponse = 1,  // body over 4 MiB, not UTF-8, wrong number of replies, a line off the grammar
  Cancelled = 2,    // the caller's cancellation hook asked to stop between or during requests
};

// "servizio delle password trapelate non raggiungibile", "risposta del servizio delle password
// trapelate non valida"; Cancelled has no text of its own (the caller reports why it stopped).
std::string_view breach_error_text(BreachError error) noexcept;

// Checked between requests and during transfers; true stops the fetch with Cancelled.
using BreachCancel = std::function<bool()>;

// The range service. One call fetches every prefix, in order, one reply body per prefix.
class BreachApi {
 public:
  virtual ~BreachApi() = default;
  virtual std::expected<std::vector<std::string>, BreachError> fetch_ranges(std::span<const std::string> prefixes,
                                                                           const BreachCancel& cancelled) = 0;
};

// SHA-1 of the password bytes as 40 upper-case hexadecimal characters (a wiping string).
SecretString pwned_prefix(std::span<const std::uint8_t> password);
SecretString pwned_prefix(std::string_view password);
// Its first 5 characters.
std::string pwned_range_prefix(std::string_view digest);

// The largest count of the lines matching characters 5..39 of the digest, 0 when none; Format
// "risposta di Pwned Passwords" when any line breaks the grammar or the body is too large.
CoreResult<std::uint64_t> parse_pwned_range(std::string_view digest, std::string_view body);

struct BreachCandidate {
  Id id{};
  SecretString digest;  // pwned_prefix of the password
};

// A candidate for a password of at least one byte; none for an empty one.
std::optional<BreachCandidate> breach_candidate_new(const Id& id, std::string_view password);

// Distinct prefixes in order of first appearance, and each candidate's index into them.
struct BreachPlan {
  std::vector<std::string> prefixes;
  std::vector<std::size_t> prefix_of;
};
BreachPlan breach_plan_build(std::span<const BreachCandidate> candidates);

struct BreachHit {
  Id id{};
  std::uint64_t count = 0;
};

struct BreachOutcome {
  std::uint64_t checked = 0;
  std::vector<BreachHit> breached;  // candidate order, counts above 0 only
};

// Plan, one fetch (none without candidates), the count check, the lookups. Any failure drops
// every hit found so far.
std::expected<BreachOutcome, BreachError> breach_check_ranges(std::span<const BreachCandidate> candidates,
                                                              BreachApi& api, const BreachCancel& cancelled = {});

}  // namespace quorel::core
