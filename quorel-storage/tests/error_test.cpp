/*
 * Checks the Italian text that storage_error_text gives for the storage errors built here. One
 * test walks a table of errors and expected strings, and the other covers an I/O error made from a
 * system code alone. The errors come straight from their factories, so no vault or file is opened.
 */
#include <gtest/gtest.h>

#include "quorel/storage/error.hpp"

using quorel::core::CoreError;
using quorel::core::CoreErrorKind;
using quorel::storage::StorageError;
using quorel::storage::storage_error_text;

TEST(StorageErrorText, EveryVariantShowsItsOwnText) {
  // Arguments have to reach the text unchanged. The rollback row with 18446744073709551615, which
  // is 2^64 - 1, must print as unsigned, since a signed 64-bit conversion would show -1. The
  // SQLite code 5 does not appear in its text, only the message does.
  const struct {
    // The first two rows give a CoreError here and rely on its implicit conversion to
    // StorageError; their texts carry no storage prefix.
    StorageError error;
    const char* text;
  } cases[] = {
      {CoreError::unsupported_version(0), "versione 0 non supportata"},
      {CoreError(CoreErrorKind::Decrypt), "decifratura non riuscita: credenziali errate o dati alterati"},
      {StorageError::sqlite(5, "database is locked"), "errore del database: database is locked"},
      {StorageError::io_error(std::make_error_code(std::errc::no_such_file_or_directory), "cassaforte non trovata"),
       "errore di lettura o scrittura: cassaforte non trovata"},
      {StorageError::not_a_vault(), "il file non è una cassaforte di Quorel"},
      {StorageError::corrupt("nessuno slot primario"), "file della cassaforte danneggiato: nessuno slot primario"},
      {StorageError::newer_format(2, 1),
       "la cassaforte usa il formato 2, più recente di quello supportato (1): è aperta in sola lettura, "
       "aggiorna Quorel Vedu per modificarla"},
      {StorageError::file_exists("/tmp/v/cassaforte.quorel"), "esiste già un file in /tmp/v/cassaforte.quorel"},
      {StorageError::not_found(), "voce non trovata"},
      {StorageError::rollback(7, 9),
       "questa cassaforte è una copia più vecchia di quella usata l'ultima volta (contatore 7, ultimo visto 9)"},
      {StorageError::rollback(18446744073709551615u, 0),
       "questa cassaforte è una copia più vecchia di quella usata l'ultima volta (contatore 18446744073709551615, "
       "ultimo visto 0)"},
      {StorageError::modified_elsewhere(), "la cassaforte è stata modificata da un altro programma: riaprila"},
      {StorageError::in_use(), "la cassaforte è in uso: chiudila prima di continuare"},
      {StorageError::invalid("nome"), "valore non valido: nome"},
      {StorageError::unlock_method_inactive(), "metodo di sblocco non attivo per questa cassaforte"},
      {StorageError::last_primary_slot(), "non si può rimuovere l'unico accesso con password principale"},
      {StorageError::new_password_needed(), "per ripristinare questo backup serve una nuova password principale"},
      {StorageError::backup_too_large(), "backup troppo grande"},
      {StorageError::backup_verify("intestazione"), "verifica del backup non riuscita: intestazione"},
  };
  for (const auto& c : cases) EXPECT_EQ(storage_error_text(c.error), c.text);
}

TEST(StorageErrorText, IoWithoutOwnMessageUsesTheSystemText) {
  // The system's wording depends on the platform, so the expected text is built from the same
  // code's message() and not from a literal.
  const auto code = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(storage_error_text(StorageError::io_error(code)), "errore di lettura o scrittura: " + code.message());
}
