#include "quorel/core/values.hpp"

#include <gtest/gtest.h>

namespace quorel::core {
namespace {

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
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto k1 = key_new(), k2 = key_new();
  ASSERT_TRUE(k1 && k2);
  EXPECT_FALSE(*k1 == *k2);
}

TEST(CoreErrorText, Table) {
  struct Case {
    CoreError e;
    const char* text;
  };
  const Case cases[] = {
      {CoreErrorKind::Decrypt, "decifratura non riuscita: credenziali errate o dati alterati"},
      {CoreError::format("tipo di slot"), "formato non valido: tipo di slot"},
      {CoreError::unsupported_version(2), "versione 2 non supportata"},
      {CoreError::unsupported_version(4294967295u), "versione 4294967295 non supportata"},
      {CoreError::generator_options("lunghezza"), "opzioni del generatore non valide: lunghezza"},
      {CoreErrorKind::Integrity, "controllo di integrità non superato"},
      {CoreErrorKind::Signature, "firma non valida"},
  };
  for (const auto& c : cases) EXPECT_EQ(core_error_text(c.e), c.text);
}

}  // namespace
}  // namespace quorel::core
