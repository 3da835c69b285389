/*
 * Builds the one-page kit for the open vault and saves it where the user says. The write function
 * confirms the vault is open, reads its Secret Key from the credential store, has the page built,
 * and only then shows the save dialog, so an error in the earlier steps comes up before the user
 * is asked for a path. The page builder works from plain text alone: it appends drawing operations
 * to one wiping buffer and hands that to write_pdf. The layout hangs on the side of the QR code,
 * which sets the height of the box and shifts what stands below it, except the footer.
 */
#include "quorel/shell/emergency_kit.hpp"

#include <qrencode.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorel/core/secret_key.hpp"
#include "quorel/service/backup_helpers.hpp"
#include "quorel/service/credentials.hpp"
#include "quorel/service/export.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/text.hpp"
#include "quorel/shell/pdf_writer.hpp"

namespace quorel::shell {

namespace {

namespace fs = std::filesystem;
using service::AppResult;
using service::ErrorKind;

// Printed under the title and again in the third instruction, so both places show the same text.
constexpr std::string_view kWebAddress = "www.quorelvedu.it";

// The QR code's module grid, wiped before the encoder's buffer is freed: it spells the Secret Key.
struct QrGrid {
  // Owned by this struct, hence no copying: a second owner would wipe and free the same grid
  // twice.
  QRcode* code = nullptr;
  QrGrid() = default;
  QrGrid(const QrGrid&) = delete;
  QrGrid& operator=(const QrGrid&) = delete;
  ~QrGrid() {
    if (code == nullptr) return;
    if (code->data != nullptr && code->width > 0) {
      // The grid is width × width modules of one byte each, 625 bytes for a width of 25. The
      // factors are widened before the multiplication so that it is not done in int.
      core::secure_wipe(code->data, static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    }
    // Must come after the wipe, which needs both the data pointer and the width.
    QRcode_free(code);
  }
};

// Compares ASCII letters by hand, so the process locale has no say. "Kit.PDF" gives ".PDF" and
// passes; "kit." gives "." and ".kit" gives an empty extension, and both fail on the length before
// a letter is indexed.
bool extension_is_pdf(const fs::path& path) {
  const std::string ext = path.extension().string();  // with its dot, or empty
  if (ext.size() != 4) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[1]) == 'p' && lower(ext[2]) == 'd' && lower(ext[3]) == 'f';
}

// The day comes from the local clock, padded with zeros: 5 March 2026 gives "05/03/2026". The
// casts match the printf conversions whatever integer types the date fields have.
std::string date_text_now() {
  const auto now = service::local_datetime_now();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04lld", static_cast<unsigned>(now.day), static_cast<unsigned>(now.month),
                static_cast<long long>(now.year));
  return buf;
}

// Separates two outcomes: a failed lookup passes its own error on, while a lookup that succeeds
// with nothing inside becomes InvalidInput. Past both checks there is a summary to move out.
AppResult<service::OpenVaultSummary> open_vault_read(service::AppService& service, const core::Id& vault) {
  auto facts = service::open_vault_summary(service, vault);
  if (!facts) return std::unexpected(std::move(facts.error()));
  if (!*facts) return service::app_fail("il Kit si crea per la cassaforte aperta", ErrorKind::InvalidInput);
  return std::move(**facts);
}

}  // namespace

AppResult<core::SecretBytes> build_emergency_kit(std::string_view vault_name, std::string_view secret_key_text,
                                                 std::string_view date_text, bool hardware_key) {
  // The encoder takes a C string: a wiping copy with its terminator.
  core::SecretString key_text(secret_key_text);
  // The terminator is added by hand because the encoder reads up to the first zero byte.
  key_text.push_back('\0');
  QrGrid grid;
  // Version 0 lets the encoder pick the smallest symbol that fits, so the width is known only
  // afterwards. The last argument keeps upper and lower case apart.
  grid.code = QRcode_encodeString(key_text.data(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (grid.code == nullptr || grid.code->width <= 0) return service::app_fail("codice QR non generabile", ErrorKind::Internal);
  const int n = grid.code->width;
  // Each module is drawn 4 points wide, so 25 modules give s = 100. The vertical positions from
  // the box down to the instructions are computed from it.
  const float s = 4.0f * static_cast<float>(n);

  PdfContent c;
  // Room for the page without regrowing: one module takes about 40 bytes of operations, so even
  // 625 dark ones need some 25,000.
  c.reserve(64 * 1024);
  pdf_filled_rect(c, 0.15f, 0.0f, 830.0f, 595.0f, 12.0f);
  pdf_text(c, PdfFont::Bold, 24.0f, 56.0f, 776.0f, "Quorel\u00AE Vedu \u2014 Kit di emergenza");
  pdf_text(c, PdfFont::Regular, 11.0f, 56.0f, 754.0f,
           std::string("Quorel Vedu \u00B7 Emergency Kit \u00B7 ") + std::string(kWebAddress));
  pdf_text(c, PdfFont::Bold, 12.0f, 56.0f, 724.0f, "Cassaforte:");
  pdf_text(c, PdfFont::Regular, 12.0f, 136.0f, 724.0f, vault_name);
  pdf_text(c, PdfFont::Bold, 12.0f, 56.0f, 706.0f, "Creato il:");
  pdf_text(c, PdfFont::Regular, 12.0f, 136.0f, 706.0f, date_text);
  // The box always tops out at 686, since 646 − s plus s + 40 cancels s. With s = 100 it starts at
  // 546 and is 140 high, which leaves 20 points around the code, more than the four-module
  // (16-point) quiet zone that readers expect.
  pdf_stroked_rect(c, 1.2f, 56.0f, 646.0f - s, 483.0f, s + 40.0f);
  pdf_text(c, PdfFont::Bold, 13.0f, 70.0f, 662.0f, "Chiave segreta");
  pdf_text(c, PdfFont::Mono, 13.0f, 70.0f, 632.0f, secret_key_text);
  // The column runs from x = 70 to 16 points before the code: 433 − 100 = 333 wide. The returned y
  // is dropped because what follows is placed from s, so a longer text has to fit inside the box.
  wrap_text(c, false, 9.5f, 70.0f, 608.0f, 433.0f - s,
            "Serve insieme alla password principale per aprire la cassaforte su un computer nuovo o da un backup. "
            "Non viene mai inclusa nei backup.");
  for (int r = 0; r < n; ++r) {
    for (int col = 0; col < n; ++col) {
      // Only the lowest bit tells dark from light; the encoder keeps other flags in the higher
      // ones.
      if ((grid.code->data[r * n + col] & 1) == 0) continue;
      // Row 0 is the top of the code, but PDF y grows upwards, so rows are subtracted. With s =
      // 100 the first module sits at (419, 662) and the last at (515, 566).
      pdf_filled_rect(c, 0.0f, 519.0f - s + 4.0f * static_cast<float>(col), 662.0f - 4.0f * static_cast<float>(r), 4.0f,
                      4.0f);
    }
  }
  pdf_text(c, PdfFont::Bold, 12.0f, 56.0f, 612.0f - s, "Password principale (scrivila a mano, non al computer):");
  pdf_hline(c, 0.8f, 56.0f, 539.0f, 572.0f - s);
  pdf_hline(c, 0.8f, 56.0f, 539.0f, 542.0f - s);
  float y = 506.0f - s;
  if (hardware_key) {
    // The wrapped text's end, less a gap of 16, becomes the heading's y. Two lines at s = 100 take
    // it from 406 to 406 − 29.7 − 16 = 360.3.
    y = wrap_text(c, true, 11.0f, 56.0f, y, 483.0f,
                  "Questa cassaforte richiede anche una chiave hardware registrata. Senza, serve il "
                  "codice di recupero (conservato a parte, non con questo foglio).") -
        16.0f;
  }
  pdf_text(c, PdfFont::Bold, 13.0f, 56.0f, y, "Cosa fare con questo foglio");
  // Needs a name of its own: the array below holds views, and a view of a temporary string would
  // dangle by the time the loop reads it.
  const std::string third = std::string("3. Per ripristinare su un computer nuovo: installa Quorel Vedu (da ") +
                            std::string(kWebAddress) +
                            "), scegli \"Ripristina da un backup\", seleziona il file .quorel-backup e inserisci la "
                            "password principale e questa Chiave segreta.";
  const std::string_view instructions[] = {
      "1. Stampalo e conservalo in un luogo sicuro, lontano dal computer (per esempio con i documenti importanti).",
      "2. Cancella il file PDF dopo averlo stampato e svuota il cestino: non lasciarlo sul disco, in una cartella "
      "sincronizzata o in una e-mail.",
      third,
      "4. Non mostrarlo a nessuno: insieme alla password principale d\u00E0 accesso a tutte le tue password. Quorel "
      "Vedu non te lo chieder\u00E0 mai per e-mail o per telefono.",
      "5. Se lo perdi, apri la cassaforte e salva un nuovo Kit da Backup > Kit di emergenza.",
  };
  y -= 20.0f;
  // Each instruction starts where the one before ended, 6 points lower. The footer under it is
  // fixed at 74, so added text must still end above that.
  for (const auto text : instructions) y = wrap_text(c, false, 10.5f, 56.0f, y, 483.0f, text) - 6.0f;
  pdf_hline(c, 0.4f, 56.0f, 539.0f, 74.0f);
  pdf_text(c, PdfFont::Regular, 8.5f, 56.0f, 60.0f,
           "Quorel\u00AE \u00E8 un marchio registrato. Documento generato sul tuo computer: nessuna copia \u00E8 "
           "stata inviata altrove.");
  return write_pdf(c, "Quorel Vedu - Kit di emergenza");
}

std::string emergency_kit_file_name(std::string_view vault_name) {
  return "Quorel-Kit-di-emergenza-" + service::file_stem_from_name(vault_name) + ".pdf";
}

// Only the last extension is exchanged, so "a.b.txt" becomes "a.b.pdf", and a name without one
// gains it.
fs::path emergency_kit_path(const fs::path& chosen) {
  if (extension_is_pdf(chosen)) return chosen;
  fs::path out = chosen;
  out.replace_extension("pdf");
  return out;
}

AppResult<fs::path> emergency_kit_write(service::AppService& service, std::string_view vault_id) {
  auto id = service::id_from_hex(vault_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto open = open_vault_read(service, *id);
  if (!open) return std::unexpected(std::move(open.error()));

  auto stored = service::secret_key_store_read(*service.credential_store, *id);
  if (!stored) return std::unexpected(service::app_error_from_platform(stored.error()));
  // A store that answered without a key is NotFound, apart from a store that failed, handled just
  // above.
  if (!*stored)
    return service::app_fail("Chiave segreta assente dal portachiavi di questo dispositivo", ErrorKind::NotFound);
  const std::string date = date_text_now();
  // The lambda bounds the life of the key text: it is gone before the dialog opens, and from then
  // on the key exists here only inside the PDF bytes.
  AppResult<core::SecretBytes> pdf = [&] {
    const core::SecretString key_text = core::format_secret_key((**stored).span());
    stored->reset();  // the key bytes, wiped
    return build_emergency_kit(open->name, key_text.view(), date, open->hardware_key);
  }();  // the key text, wiped
  if (!pdf) return std::unexpected(std::move(pdf.error()));

  const auto chosen = service.dialogs->save_emergency_kit(emergency_kit_file_name(open->name));
  // No path means the user closed the dialog; nothing has been written by then.
  if (!chosen) return std::unexpected(service::cancelled_error());
  const fs::path target = emergency_kit_path(*chosen);
  // Only the path the dialog confirmed may be replaced.
  const bool replace = target == *chosen;
  // For a chosen "kit.txt" the target is "kit.pdf", the paths differ and replace is false, so an
  // existing "kit.pdf" makes the write fail. A chosen "kit.pdf" is unchanged and may be
  // overwritten.
  if (auto written = service::export_file_write(target, *pdf, replace); !written)
    return std::unexpected(std::move(written.error()));
  return target;
}

}  // namespace quorel::shell
