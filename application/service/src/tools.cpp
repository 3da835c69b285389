/*
 * Runs the service's tools: reading a 2FA code from a QR picture, generating a password, and the
 * health and breach reports on the open vault. The three that need the vault take the session lock
 * briefly to copy what they work on, do the slow part without it, then check that the same vault
 * is still open before they answer. A scan leaves its full text in the session under a fresh
 * token, and the reply carries that token with the code's visible details. The generator touches
 * no session at all.
 */
#include "tools_internal.hpp"

#include <malloc.h>

#include <mutex>
#include <type_traits>
#include <variant>

#include "quorel/core/breach.hpp"
#include "quorel/core/generator.hpp"
#include "quorel/core/health/report.hpp"
#include "quorel/core/health/strength.hpp"
#include "quorel/core/totp.hpp"
#include "collect.hpp"
#include "locking_internal.hpp"
#include "small_ops_internal.hpp"
#include "text_internal.hpp"
#include "quorel/storage/items.hpp"
#include "error_internal.hpp"

namespace quorel::service {

namespace {

AppError item_missing_error() { return {"voce inesistente", ErrorKind::NotFound}; }

// The reader's own message goes to the user unchanged; only the kind is translated. A missing file
// and a picture without a QR are both a kind of "not found" to the reader, but become two
// different kinds here.
AppError qr_error(const core::qr::QrError& e) {
  using K = core::qr::QrErrorKind;
  ErrorKind kind = ErrorKind::InvalidInput;
  switch (e.kind) {
    case K::InvalidInput: kind = ErrorKind::InvalidInput; break;
    case K::FileMissing: kind = ErrorKind::NotFound; break;
    case K::Io: kind = ErrorKind::Io; break;
    case K::NotFound: kind = ErrorKind::QrNotFound; break;
    case K::NotTotp: kind = ErrorKind::QrNotTotp; break;
    case K::Multiple: kind = ErrorKind::QrMultiple; break;
  }
  return {e.message, kind};
}

AppError image_error(const core::qr::ImageError& e) { return {core::qr::image_error_text(e), ErrorKind::InvalidInput}; }

// A picture handed over by an adapter is ours: its pixels are wiped once read.
void rgba_wipe(RgbaImage& image) noexcept {
  core::secure_wipe(image.pixels.data(), image.pixels.size());
  image.pixels.clear();
}

using ScanOutcome = std::expected<core::qr::QrScanCandidate, AppError>;

// Takes the picture by value, so that this function holds the pixels and can wipe them itself. The
// clipboard and the screen both end here; a picture file has its own path in scan_source.
ScanOutcome scan_rgba(PlatformResult<RgbaImage> taken, const core::qr::QrReader& reader) {
  if (!taken) return std::unexpected(app_error_from_platform(taken.error()));
  auto luma = luma_from_rgba(*taken);
  // Wiped before the conversion's result is looked at, so a picture that is refused leaves no
  // pixels behind either.
  rgba_wipe(*taken);
  if (!luma) return std::unexpected(std::move(luma.error()));
  auto found = core::qr::qr_scan_image(std::move(*luma), reader);
  if (!found) return std::unexpected(qr_error(found.error()));
  return std::move(*found);
}

// Called without the session lock, since the file case waits for the user in a dialog.
ScanOutcome scan_source(AppService& service, records::QrSource source, const core::qr::QrReader& reader) {
  switch (source) {
    case records::QrSource::Clipboard: {
      auto taken = service.qr_images->clipboard_image();
      if (!taken) return std::unexpected(app_error_from_platform(taken.error()));
      // Two levels of result: the adapter failing was answered above, while an empty optional
      // means that it worked and the clipboard holds no picture.
      if (!*taken) return std::unexpected(AppError{"negli appunti non c'è un'immagine", ErrorKind::QrNoImage});
      return scan_rgba(std::move(**taken), reader);
    }
    case records::QrSource::Screen: return scan_rgba(service.qr_images->screen_image(), reader);
    case records::QrSource::File: {
      auto path = service.dialogs->pick_qr_image();
      // No path from the dialog counts as a cancel, not as a missing file.
      if (!path) return std::unexpected(cancelled_error());
      auto bytes = core::qr::qr_file_read(*path);
      if (!bytes) return std::unexpected(qr_error(bytes.error()));
      auto image = core::qr::qr_image_decode(*bytes);
      core::SecretBytes().swap(*bytes);  // the file's bytes are wiped now, whatever the outcome
      if (!image) return std::unexpected(qr_error(image.error()));
      auto found = core::qr::qr_scan_image(std::move(*image), reader);
      if (!found) return std::unexpected(qr_error(found.error()));
      return std::move(*found);
    }
  }
  // Reached only by a value outside the three enumerators, since each case above returns.
  return std::unexpected(AppError{"origine dell'immagine non valida", ErrorKind::InvalidInput});
}

core::GeneratorOptions generator_options_convert(const records::GeneratorOptionsDto& dto) {
  return std::visit(
      [](const auto& o) -> core::GeneratorOptions {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, records::PasswordOptions>) {
          return core::PasswordOptions{o.length, o.lowercase, o.uppercase, o.digits, o.symbols, o.exclude_ambiguous};
        } else {
          // Any word list other than English is taken as Italian, so a new list added to the
          // records needs its own case here.
          return core::PassphraseOptions{o.words, o.separator, o.capitalize, o.include_digit,
                                         o.word_list == records::WordList::English ? core::WordList::English
                                                                                   : core::WordList::Italian};
        }
      },
      dto);
}

// Answers true once the vault the check began on is no longer the open one. The lock generation
// moves at every lock (and at a hardware-key cancel); only then is the session looked at.
class VaultWatch {
 public:
  // The generation must be one read under the session lock while that vault was open; otherwise a
  // lock that came earlier could go unnoticed.
  VaultWatch(AppService& service, const core::Id& vault, std::uint64_t generation)
      : service_(service), vault_(vault), seen_(generation) {}

  bool changed() {
    // Once the vault was seen gone the answer stays true, even if the user unlocks the same vault
    // again.
    if (gone_) return true;
    // Read before the session lock is taken: should it rise again in between, seen_ keeps the
    // older number and the next call looks at the session once more.
    const auto generation = service_.lock_generation.load();
    if (generation == seen_) return false;
    std::lock_guard lock(service_.session_lock);
    if (service_.session && service_.session->db.vault_id() == vault_) {
      // The generation moved but the same vault is open. With 4 at the start and 5 after a
      // hardware-key cancel, seen_ becomes 5 and the next call returns without taking the lock.
      seen_ = generation;
      return false;
    }
    gone_ = true;
    return true;
  }

 private:
  AppService& service_;
  core::Id vault_;
  std::uint64_t seen_;
  bool gone_ = false;
};

}  // namespace

// ---- QR scan ----

AppError qr_scan_stale_error() {
  return {"la lettura del QR non è più valida: leggi di nuovo il QR", ErrorKind::InvalidInput};
}

AppError png_unsupported_error() { return {"immagine PNG non supportata", ErrorKind::InvalidInput}; }

AppResult<core::qr::LumaImage> luma_from_rgba(const RgbaImage& image) {
  // The size is checked before anything is allocated or read, and the area it gives bounds the
  // loop below.
  auto area = core::qr::image_area_check(image.width, image.height);
  if (!area) return std::unexpected(image_error(area.error()));
  // Four bytes a pixel, compared by division so that no product can overflow. A 2 by 2 picture
  // needs 16 bytes: with 18, 18 / 4 is still 4 and matches the area, and only the remainder of 2
  // refuses it.
  if (image.pixels.size() / 4 != *area || image.pixels.size() % 4 != 0)
    return std::unexpected(image_error({"dimensioni dell'immagine incoerenti"}));
  core::SecretBytes grey(*area);
  const std::uint8_t* p = image.pixels.data();
  for (std::uint64_t i = 0; i < *area; ++i, p += 4) {
    const std::uint32_t y = core::qr::luma_of(p[0], p[1], p[2]);
    const std::uint32_t a = p[3];
    // Blends the grey over white by the alpha. Black (y = 0) at alpha 255 stays 0, at alpha 128
    // becomes 127 * 255 / 255 = 127, and at alpha 0 becomes 255. The sum never passes 255 * 255,
    // so 32 bits are enough.
    grey[i] = static_cast<std::uint8_t>((a * y + (255 - a) * 255) / 255);
  }
  auto luma = core::qr::luma_image_new(image.width, image.height, std::move(grey));
  if (!luma) return std::unexpected(image_error(luma.error()));
  return std::move(*luma);
}

AppResult<records::TotpScanResult> totp_qr_scan_run(AppService& service, records::QrSource source,
                                                    std::optional<std::string_view> item_id) {
  return totp_qr_scan_run(service, source, item_id, core::qr::zxing_qr_reader());
}

// Works in two locked steps with the scan between them. The first checks the session and the item
// and notes the vault; the second checks both again, since either may have changed meanwhile, and
// stores the result. The reader is a parameter, so a caller can supply another than the ZXing one.
AppResult<records::TotpScanResult> totp_qr_scan_run(AppService& service, records::QrSource source,
                                                    std::optional<std::string_view> item_id,
                                                    const core::qr::QrReader& reader) {
  std::optional<core::Id> for_item;
  if (item_id) {
    auto id = id_from_hex(*item_id);
    if (!id) return std::unexpected(std::move(id.error()));
    for_item = *id;
  }
  core::Id vault{};
  {
    std::lock_guard lock(service.session_lock);
    if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
    if (for_item) {
      const auto it = service.session->index.find(*for_item);
      // The item is checked before the scan, so the user is not asked to pick a picture for an
      // item that is missing or is not a login.
      if (it == service.session->index.end()) return std::unexpected(item_missing_error());
      if (it->second.kind != records::ItemKind::Login)
        return app_fail("il codice 2FA è solo per gli accessi", ErrorKind::InvalidInput);
    }
    vault = service.session->db.vault_id();
  }

  // No lock while the dialog is open and the picture is read and searched.
  auto found = scan_source(service, source, reader);
  if (!found) return std::unexpected(std::move(found.error()));

  std::lock_guard lock(service.session_lock);
  if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
  auto& session = *service.session;
  // Another vault may have been opened during the dialog; storing the scan there would offer one
  // vault's code to another. An item deleted meanwhile ends the same way, as a cancel.
  if (session.db.vault_id() != vault) return std::unexpected(cancelled_error());
  if (for_item && !session.index.contains(*for_item)) return std::unexpected(cancelled_error());
  auto token_id = core::id_new();
  // A failure here comes before pending_qr is touched, so an earlier scan stays pending.
  if (!token_id) return std::unexpected(app_error_from_core(token_id.error()));
  records::TotpScanResult reply;
  reply.token = core::id_to_hex(*token_id);
  reply.issuer = found->issuer;
  reply.account = found->account;
  reply.algorithm = std::string(core::totp_algorithm_name(found->algorithm));
  reply.digits = found->digits;
  reply.period = found->period;
  session.pending_qr.reset();
  // One scan is pending per session: a new one replaces the last, whose token then matches
  // nothing. The full text stays here and is not in the reply; the item it was read for, if any,
  // is kept beside it.
  session.pending_qr.emplace(PendingQrScan{reply.token, std::move(found->text), for_item});
  return reply;
}

// ---- Generator ----

AppResult<records::GeneratedPassword> generator_generate_run(AppService&, const records::GeneratorOptionsDto& options) {
  auto made = core::generate_from_options(generator_options_convert(options));
  if (!made) return std::unexpected(app_error_from_core(made.error()));
  // Rated before the return below moves the text out.
  auto strength = crack_time_text(core::health::strength_rate(made->text.view()));
  return records::GeneratedPassword{std::move(made->text), made->entropy_bits, std::move(strength)};
}

// ---- Health report ----

AppResult<records::HealthReport> password_health_run(AppService& service) {
  // Taken once, so that the analysis and the report built from it judge ages by the same moment.
  const std::int64_t now = service.now();
  core::Id vault{};
  std::uint64_t generation = 0;
  // The lambda bounds the lock: it is released on return, and generation and vault are set
  // together with the items they belong to.
  auto all = [&]() -> AppResult<core::WipedList<storage::StoredItem>> {
    std::lock_guard lock(service.session_lock);
    if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
    // Read under the session lock: a lock raises the generation before it can take the session.
    generation = service.lock_generation.load();
    vault = service.session->db.vault_id();
    auto read = storage::records_read_all(service.session->db);
    if (!read) return std::unexpected(app_error_from_storage(read.error()));
    return std::move(*read);
  }();
  if (!all) return std::unexpected(std::move(all.error()));
  // Rating every password is the long part: done without the session lock, so the list and every
  // other command asked meanwhile are not held behind it.
  const auto entries = item_domain_flags(*all);
  auto analysis = core::health::password_health_report(entries, now);
  if (!analysis) return std::unexpected(app_error_from_core(analysis.error()));
  auto built = core::health::health_report_build(*analysis, now);
  storage::stored_items_wipe(*all);  // the decrypted items are wiped here
  // They were opened on several threads, each into an allocator arena of its own, which keeps the
  // freed pages: given back now (about 15 MiB after a 10,000-item report, asked at every unlock).
  ::malloc_trim(0);
  // A vault locked meanwhile gives no report of its items.
  if (VaultWatch(service, vault, generation).changed()) return std::unexpected(cancelled_error());
  records::HealthReport report;
  report.checked = built.checked;
  report.checked_at = built.checked_at;
  report.summary = {built.weak_count, built.reused_count, built.old_count, built.missing_totp_count};
  report.weak = std::move(built.weak);
  report.reused = std::move(built.reused);
  report.old = std::move(built.old);
  report.missing_totp = std::move(built.missing_totp);
  return report;
}

// ---- Breach check ----

AppResult<records::BreachReport> breach_check_run(AppService& service) {
  {
    // Released before the session lock is taken, so the two are never held together here. The
    // setting is looked at once, before any item is read.
    std::lock_guard lock(service.settings_lock);
    if (!service.settings.settings.breach_check)
      return app_fail("controllo delle password trapelate disattivato nelle impostazioni", ErrorKind::Unsupported);
  }
  BreachCandidates candidates;
  core::Id vault{};
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(service.session_lock);
    if (auto open = open_session_step(service); !open) return std::unexpected(std::move(open.error()));
    // Read under the session lock: a lock raises the generation before it can take the session.
    generation = service.lock_generation.load();
    auto all = storage::records_read_all(service.session->db);
    if (!all) return std::unexpected(app_error_from_storage(all.error()));
    // Only what the check needs leaves this block; the full items end with it, before the first
    // request.
    candidates = breach_candidates_collect(*all);
    vault = service.session->db.vault_id();
  }  // the decrypted items are wiped here

  VaultWatch watch(service, vault, generation);
  // The check calls this to learn whether to stop. It refers to watch by reference, so watch must
  // outlive the call below.
  const core::BreachCancel cancelled = [&watch] { return watch.changed(); };
  auto outcome = core::breach_check_ranges(candidates, *service.breach, cancelled);
  // Dropped before the outcome is looked at, so a failed or cancelled check does not keep them
  // either.
  candidates.clear();
  if (!outcome) return std::unexpected(service::breach_error_text(outcome.error()));

  {
    std::lock_guard lock(service.session_lock);
    // The vault may have been locked after the check last asked, so the session is tested once
    // more, this time against the vault the check began on.
    if (auto open = open_session_step(service, &vault, Activity::Leave); !open) return std::unexpected(std::move(open.error()));
  }
  records::BreachReport report;
  report.checked = outcome->checked;
  report.breached.reserve(outcome->breached.size());
  for (const auto& hit : outcome->breached) report.breached.push_back({core::id_to_hex(hit.id), hit.count});
  return report;
}

}  // namespace quorel::service
