/*
 * Pins down how ids are printed, that fresh ids and keys differ, and the exact message of each
 * error kind. The message table doubles as a check of the enumeration's order, because a row's
 * index must equal the numeric value of its kind.
 */
#include "quorel/core/values.hpp"

#include <gtest/gtest.h>

namespace quorel::core {
namespace {

// An id has 16 bytes, two digits each. The byte 0x0a must give "0a": dropping its leading zero
// would shorten the text and shift the digits after it.
TEST(IdToHex, FixedWidthLowerCase) {
  Id zero{};
  EXPECT_EQ(id_to_hex(zero), "00000000000000000000000000000000");
  Id id;
  id.fill(0xff);
  id[0] = 0x0a;
  std::string s = id_to_hex(id);
  EXPECT_EQ(s.size(), 32u);
  EXPECT_EQ(s.substr(0, 4), "0aff");
  EXPECT_EQ(s.find_first_of("ABCDEF"), std::string::npos);
}

TEST(Random, SuccessiveIdsAndKeysDiffer) {
  auto a = id_new(), b = id_new();
  // Both results are tested before they are dereferenced, since drawing random bytes can fail.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto k1 = key_new(), k2 = key_new();
  ASSERT_TRUE(k1 && k2);
  // EXPECT_FALSE prints the expression on failure, not the key bytes.
  EXPECT_FALSE(*k1 == *k2);
}

TEST(CoreErrorText, Table) {
  // Accented letters are spelled as UTF-8 bytes. A hexadecimal escape takes in all hexadecimal
  // digits that follow, so the blank after each one matters.
  struct Case {
    CoreError e;
    const char* text;
  };
  // Every variant, in its order, with the texts users see.
  const Case cases[] = {
      {CoreErrorKind::Decrypt, "decifratura non riuscita: credenziali errate o dati alterati"},
      {CoreErrorKind::KdfParams, "parametri di derivazione della chiave non ammessi"},
      {CoreErrorKind::Kdf, "derivazione della chiave non riuscita"},
      {CoreErrorKind::PasswordTooShort, "la password principale deve avere almeno 12 caratteri"},
      {CoreErrorKind::HardwareKeyRequired, "serve la chiave hardware registrata"},
      {CoreErrorKind::QuickUnlockExpired, "sblocco rapido scaduto: inserisci la password principale"},
      {CoreErrorKind::InvalidSecretKey, "chiave segreta non valida"},
      {CoreErrorKind::InvalidRecoveryCode, "codice di recupero non valido"},
      {CoreError::format("tipo di slot"), "formato non valido: tipo di slot"},
      {CoreError::unsupported_version(2), "versione 2 non supportata"},
      {CoreErrorKind::Integrity, "controllo di integrit\xc3\xa0 non superato"},
      {CoreErrorKind::Rng, "generatore di numeri casuali non disponibile"},
      {CoreErrorKind::BackupIo, "errore di lettura o scrittura del backup"},
      {CoreErrorKind::WeakPassword,
       "la password principale \xc3\xa8 troppo facile da indovinare: usa una frase di pi\xc3\xb9 parole"},
      {CoreError::generator_options("lunghezza"), "opzioni del generatore non valide: lunghezza"},
      {CoreErrorKind::Signature, "firma non valida"},
  };
  // A kind added or moved needs its row at the same position, or the index check fails from there
  // on.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].e.kind), i) << cases[i].text;
    EXPECT_EQ(core_error_text(cases[i].e), cases[i].text);
  }
  // The number in plain decimal, without grouping.
  EXPECT_EQ(core_error_text(CoreError::unsupported_version(4294967295u)), "versione 4294967295 non supportata");
}

}  // namespace
}  // namespace quorel::core
