/*
 * Turns a core error into an Italian message for the user. One overload appends to a string the
 * caller supplies and keeps what is already there; the other starts from an empty string and
 * returns it. Two kinds add the error's detail and one adds its version number.
 */
#include "quorel/core/error.hpp"

namespace quorel::core {

void core_error_text(const CoreError& error, std::string& sink) {
  // There is no default case: a kind without its own case appends nothing, so a new kind needs a
  // message here.
  switch (error.kind) {
    case CoreErrorKind::Decrypt:
      sink += "decifratura non riuscita: credenziali errate o dati alterati";
      return;
    case CoreErrorKind::KdfParams:
      sink += "parametri di derivazione della chiave non ammessi";
      return;
    case CoreErrorKind::Kdf:
      sink += "derivazione della chiave non riuscita";
      return;
    case CoreErrorKind::PasswordTooShort:
      // The 12 is literal text, not taken from the error, so a change of the minimum has to be
      // repeated here.
      sink += "la password principale deve avere almeno 12 caratteri";
      return;
    case CoreErrorKind::HardwareKeyRequired:
      sink += "serve la chiave hardware registrata";
      return;
    case CoreErrorKind::QuickUnlockExpired:
      sink += "sblocco rapido scaduto: inserisci la password principale";
      return;
    case CoreErrorKind::InvalidSecretKey:
      sink += "chiave segreta non valida";
      return;
    case CoreErrorKind::InvalidRecoveryCode:
      sink += "codice di recupero non valido";
      return;
    case CoreErrorKind::Format:
      sink += "formato non valido: ";
      // Without a detail the message ends after the colon.
      if (error.detail) sink += error.detail;
      return;
    case CoreErrorKind::UnsupportedVersion:
      sink += "versione ";
      sink += std::to_string(error.version);
      sink += " non supportata";
      return;
    case CoreErrorKind::Integrity:
      sink += "controllo di integrità non superato";
      return;
    case CoreErrorKind::Rng:
      sink += "generatore di numeri casuali non disponibile";
      return;
    case CoreErrorKind::BackupIo:
      sink += "errore di lettura o scrittura del backup";
      return;
    case CoreErrorKind::WeakPassword:
      sink += "la password principale è troppo facile da indovinare: usa una frase di più parole";
      return;
    case CoreErrorKind::GeneratorOptions:
      sink += "opzioni del generatore non valide: ";
      if (error.detail) sink += error.detail;
      return;
    case CoreErrorKind::Signature:
      sink += "firma non valida";
      return;
  }
}

std::string core_error_text(const CoreError& error) {
  std::string s;
  core_error_text(error, s);
  return s;
}

}  // namespace quorel::core
