/*
 * Turns a PlatformError into text in two forms: an Italian sentence for the user, and a compact
 * debug form with the kind's name and its fields. It also maps a std::error_code to an Io error
 * that carries a fixed English phrase. The two switches over the kind have no default branch, so a
 * compiler can point out a kind that was added but not handled; the return after each covers
 * values outside the enum.
 */
#include "quorel/platform/platform_error.hpp"

#include <cerrno>

namespace quorel::platform {

std::string platform_error_text(const PlatformError& e) {
  using K = PlatformErrorKind;
  switch (e.kind) {
    case K::HardwareKey: return e.text;
    // With the text "main loop" and code 0 this reads "operazione di sistema non riuscita: main
    // loop (codice 0)".
    case K::Os:
      return "operazione di sistema non riuscita: " + e.text + " (codice " + std::to_string(e.code) + ")";
    case K::Keychain: return "portachiavi del sistema non disponibile: " + e.text;
    case K::CorruptEntry: return "voce del portachiavi danneggiata o non riconosciuta";
    // `found` is the counter of the vault being opened and `seen` the last one known on this
    // device: 3 and 5 give "contatore 3, ultimo visto 5".
    case K::Rollback:
      return "la cassaforte è una copia più vecchia dell'ultima aperta su questo dispositivo (contatore " +
             std::to_string(e.found) + ", ultimo visto " + std::to_string(e.seen) + ")";
    case K::ClipboardBusy: return "gli appunti sono in uso da un altro programma: riprova";
    case K::ClearDelay:
      return "il tempo di svuotamento degli appunti deve essere tra " + std::to_string(e.min) + " e " +
             std::to_string(e.max) + " secondi";
    case K::UnsupportedWindow: return "tipo di finestra non supportato";
    case K::NotMainThread: return "operazione consentita solo dal thread principale";
    case K::Unsupported: return "funzione non disponibile su questo sistema operativo";
    case K::NoDataDir: return "cartella dei dati dell'utente non trovata";
    case K::InvalidVaultName: return "nome della cassaforte non valido: " + e.text;
    case K::Io: return "errore di accesso ai file: " + e.text;
    case K::Random: return "generatore casuale del sistema non disponibile";
    // The text should hold only the detail, because the opening words are added here;
    // clipboard_image strips them from the decoder's message for that reason.
    case K::InvalidImage: return "immagine non valida: " + e.text;
  }
  return "operazione di sistema non riuscita";
}

namespace {

// Escapes only quotes and backslashes, so the end of the text stays recognisable: a"b becomes
// "a\"b". Other characters, line breaks included, pass through unchanged.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string platform_error_debug(const PlatformError& e) {
  using K = PlatformErrorKind;
  switch (e.kind) {
    case K::HardwareKey: return "HardwareKey(" + quoted(e.text) + ")";
    case K::Os: return "Os { op: " + quoted(e.text) + ", code: " + std::to_string(e.code) + " }";
    case K::Keychain: return "Keychain(" + quoted(e.text) + ")";
    case K::CorruptEntry: return "CorruptEntry";
    // The order here is seen, then found, the reverse of the user's sentence.
    case K::Rollback: return "Rollback { seen: " + std::to_string(e.seen) + ", found: " + std::to_string(e.found) + " }";
    case K::ClipboardBusy: return "ClipboardBusy";
    case K::ClearDelay: return "ClearDelay { min: " + std::to_string(e.min) + ", max: " + std::to_string(e.max) + " }";
    case K::UnsupportedWindow: return "UnsupportedWindow";
    case K::NotMainThread: return "NotMainThread";
    case K::Unsupported: return "Unsupported";
    case K::NoDataDir: return "NoDataDir";
    case K::InvalidVaultName: return "InvalidVaultName(" + quoted(e.text) + ")";
    case K::Io: return "Io(" + quoted(e.text) + ")";
    case K::Random: return "Random";
    case K::InvalidImage: return "InvalidImage(" + quoted(e.text) + ")";
  }
  return "Unknown";
}

// Keeps only a general phrase: the number and the message of the original error are dropped.
// ENOENT ends up for the user as "errore di accesso ai file: entity not found".
PlatformError platform_error_from_io(std::error_code error) {
  const char* kind = "other error";
  // Values are compared with errno constants only for these two categories; in another category
  // the same number may mean something else, so it stays "other error".
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    switch (error.value()) {
      case ENOENT: kind = "entity not found"; break;
      case EEXIST: kind = "entity already exists"; break;
      case EACCES:
      case EPERM: kind = "permission denied"; break;
      case EINTR: kind = "operation interrupted"; break;
      case EAGAIN: kind = "operation would block"; break;
      case ENOMEM: kind = "out of memory"; break;
      case EINVAL: kind = "invalid input parameter"; break;
      case ENOSPC: kind = "no storage space"; break;
      case EROFS: kind = "read-only filesystem or storage medium"; break;
      case ETIMEDOUT: kind = "timed out"; break;
      case EBUSY: kind = "resource busy"; break;
      default: break;
    }
  }
  return PlatformError::of(PlatformErrorKind::Io, kind);
}

}  // namespace quorel::platform
