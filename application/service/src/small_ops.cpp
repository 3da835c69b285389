/*
 * Short service calls and helpers: copying a text, reporting the installation data, rating a
 * password, preparing recovery codes and new hardware keys, and reading text-keyed values from a
 * CBOR map. The copy and the rating check the length before they do any work. Shared settings and
 * installation data are read under their own locks.
 */
#include "small_ops_internal.hpp"

#include <limits>

#include "quorel/core/secret_key.hpp"
#include "text_internal.hpp"

namespace quorel::service {

AppResult<records::CopyResult> clipboard_copy_run(AppService& service, std::string_view text) {
  if (text.empty()) return app_fail("niente da copiare", ErrorKind::InvalidInput);
  if (scalar_count(text) > kCopyTextMaxChars) return app_fail("testo da copiare troppo lungo", ErrorKind::InvalidInput);
  if (auto r = service.clipboard->copy_secret(text); !r) return std::unexpected(app_error_from_platform(r.error()));
  // Taken only after the copy, so a slow clipboard does not hold up the settings. The seconds are
  // only reported here; the clipboard gets its delay through set_clear_delay.
  std::lock_guard lock(service.settings_lock);
  return records::CopyResult{service.settings.settings.clipboard_clear_seconds};
}

records::InstallationInfo installation_info_run(AppService& service) {
  std::lock_guard lock(service.installation_lock);
  bool enabled = false;
  {
    // Nested inside installation_lock; code that needs both must keep this order or risk a
    // deadlock. settings_set_run lets go of settings_lock before it takes the other.
    std::lock_guard settings(service.settings_lock);
    enabled = service.settings.settings.installation_stats;
  }
  return {enabled, service.installation.saved.id, !service.installation.saved.pending_deletes.empty()};
}

records::StrengthEstimate crack_time_text(const core::health::StrengthRating& r) {
  records::StrengthEstimate e;
  e.score = r.score;
  e.label = r.label;
  e.guesses_log10 = r.guesses_log10;
  e.crack_time_offline_slow = {r.crack_time_offline_slow.seconds, r.crack_time_offline_slow.display};
  e.crack_time_offline_fast = {r.crack_time_offline_fast.seconds, r.crack_time_offline_fast.display};
  e.warning_code = r.warning_code;
  e.suggestion_codes = r.suggestion_codes;
  e.acceptable_as_primary = r.acceptable_as_primary;
  return e;
}

AppResult<records::StrengthEstimate> strength_estimate_run(AppService&, std::string_view password) {
  // An empty password is not refused; it goes on to the rating.
  if (scalar_count(password) > kCopyTextMaxChars) return app_fail("password troppo lunga", ErrorKind::InvalidInput);
  return crack_time_text(core::health::strength_rate(password));
}

core::SecretString recovery_code_text(core::SecretArray<32>& secret) {
  auto text = core::format_recovery_code(secret.span());
  core::secure_wipe(secret.data(), secret.size());
  return text;
}

storage::NewHardwareKey recovery_result_build(AppService& service, std::optional<std::string> name,
                                              const core::HardwareKeyParams& params,
                                              const core::SecretArray<32>& hmac_secret) {
  storage::NewHardwareKey key;
  key.params = params;
  // The caller's secret is not wiped here, unlike in recovery_code_text.
  key.secret = hmac_secret;
  key.name = std::move(name);
  key.at = service.now();
  return key;
}

namespace {

// The result points into the map, so it must not outlive it. A value that is not a map gives null,
// which both lookups treat as an absent key.
const CborValue* text_key_find(const CborValue& map, std::string_view key) {
  if (map.kind != CborValue::Kind::Map) return nullptr;
  for (const auto& [k, v] : map.entries) {
    if (k.kind == CborValue::Kind::Text && k.text == key) return &v;
  }
  return nullptr;
}

}  // namespace

CborLookup<std::int64_t> cbor_map_text_find(const CborValue& map, std::string_view key) {
  const CborValue* v = text_key_find(map, key);
  if (v == nullptr || v->kind == CborValue::Kind::Null) return {};
  constexpr auto kIntegerMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (v->kind != CborValue::Kind::Integer || v->magnitude > kIntegerMax) return {LookupState::Invalid, 0};
  const auto m = static_cast<std::int64_t>(v->magnitude);
  // CBOR stores a negative n as -1 - n: magnitude 499 reads as -500. The largest magnitude let
  // through, 2^63 - 1, gives exactly the lowest int64, so neither sign overflows.
  return {LookupState::Found, v->negative ? -1 - m : m};
}

CborLookup<std::string> cbor_map_text_get(const CborValue& map, std::string_view key) {
  const CborValue* v = text_key_find(map, key);
  if (v == nullptr || v->kind == CborValue::Kind::Null) return {};
  // An empty text still counts as found.
  if (v->kind != CborValue::Kind::Text || v->text.size() > 320) return {LookupState::Invalid, {}};
  return {LookupState::Found, v->text};
}

}  // namespace quorel::service
