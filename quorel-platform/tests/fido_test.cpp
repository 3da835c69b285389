// The checks the FIDO2 layer makes of a key's answers, and its error mapping: no key needed.

#include <gtest/gtest.h>
#include <fido.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "quorel/platform/fido.hpp"

namespace quorel::platform {
namespace {

// Hands made-up bytes, error codes and requests to the FIDO2 layer and compares what comes back
// with fixed values, so no device has to be plugged in. Authenticator data start from a valid
// block that each case spoils in one place, which ties the expected text to one check. An accepted
// block gives no error at all, and a refused one gives a Protocol error whose Italian text tells
// the refusals apart. The tests share no state and can run in whatever order.
std::vector<std::uint8_t> auth_data(std::uint8_t flags, std::size_t extra = 4) {
  std::vector<std::uint8_t> out(32);
  // The vector already holds 32 bytes because SHA256 writes its digest straight into it; 12 is the
  // length of "quorel:vault" without the closing zero.
  SHA256(reinterpret_cast<const unsigned char*>("quorel:vault"), 12, out.data());
  out.push_back(flags);
  // With the default, 32 + 1 + 4 gives 37 bytes, the shortest block accepted; an extra of 3 gives
  // 36 and is refused.
  out.resize(out.size() + extra, 0);  // the signature counter
  return out;
}

// An accepted block stays nullopt, so a case that should have failed shows up as a mismatch
// instead of a read through an empty optional.
std::optional<std::string> protocol_text(const std::optional<FidoError>& e) {
  if (!e) return std::nullopt;
  EXPECT_EQ(e->kind, FidoErrorKind::Protocol);
  return e->detail;
}

TEST(FidoChecks, AuthenticatorDataInTheirOrder) {
  // 0x05 sets bit 0 (user present) and bit 2 (user verified), and both are required.
  EXPECT_EQ(authenticator_data_check(auth_data(0x05)), std::nullopt);
  EXPECT_EQ(authenticator_data_check(auth_data(0x45, 40)), std::nullopt);  // with attested data after it
  struct Case {
    std::vector<std::uint8_t> data;
    const char* text;
  };
  // The flags stay valid here, so the altered hash is the only thing left to refuse.
  auto other_rp = auth_data(0x05);
  other_rp[0] ^= 1;
  // Flags 0x00 lack both bits yet expect the UP text, which fixes presence as checked before
  // verification.
  const Case cases[] = {
      {auth_data(0x05, 3), "dati dell'autenticatore corti"},
      {{}, "dati dell'autenticatore corti"},
      {other_rp, "rpIdHash diverso"},
      {auth_data(0x04), "utente non presente (UP)"},
      {auth_data(0x01), "utente non verificato (UV)"},
      {auth_data(0x00), "utente non presente (UP)"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol_text(authenticator_data_check(c.data)), c.text) << c.text;
}

TEST(FidoChecks, ByteStringUnwrap) {
  const std::vector<std::uint8_t> body(37, 0xAB);
  std::vector<std::uint8_t> one_byte_head{0x58, 37};
  one_byte_head.insert(one_byte_head.end(), body.begin(), body.end());
  EXPECT_EQ(cbor_byte_string_unwrap(one_byte_head), body);
  // 37 would fit the one-byte form; the longer head is accepted all the same.
  std::vector<std::uint8_t> two_byte_head{0x59, 0, 37};
  two_byte_head.insert(two_byte_head.end(), body.begin(), body.end());
  EXPECT_EQ(cbor_byte_string_unwrap(two_byte_head), body);
  // Short lengths sit in the head byte itself: 0x43 is 0x40 plus 3.
  EXPECT_EQ(cbor_byte_string_unwrap(std::vector<std::uint8_t>{0x43, 1, 2, 3}), (std::vector<std::uint8_t>{1, 2, 3}));
  // Not a byte string, a length that does not match, a cut head, indefinite length.
  for (const auto& bad : std::vector<std::vector<std::uint8_t>>{
           {}, {0x63, 'a', 'b', 'c'}, {0x44, 1, 2, 3}, {0x42, 1, 2, 3}, {0x59, 0}, {0x5f, 0x41, 1, 0xff}}) {
    // 0x44 announces four bytes with three present, and 0x42 announces two with three present, so
    // both missing and leftover bytes are refused.
    EXPECT_EQ(cbor_byte_string_unwrap(bad), std::nullopt);
  }
}

TEST(FidoChecks, ErrorCodes) {
  const std::pair<int, FidoErrorKind> table[] = {
      {FIDO_ERR_KEEPALIVE_CANCEL, FidoErrorKind::Cancelled},
      {FIDO_ERR_ACTION_TIMEOUT, FidoErrorKind::Timeout},
      {FIDO_ERR_CREDENTIAL_EXCLUDED, FidoErrorKind::AlreadyRegistered},
      {FIDO_ERR_NO_CREDENTIALS, FidoErrorKind::NotRegistered},
      {FIDO_ERR_PIN_REQUIRED, FidoErrorKind::PinRequired},
      {FIDO_ERR_PIN_INVALID, FidoErrorKind::PinInvalid},
      {FIDO_ERR_PIN_BLOCKED, FidoErrorKind::PinBlocked},
      {FIDO_ERR_PIN_AUTH_BLOCKED, FidoErrorKind::PinBlocked},
      {FIDO_ERR_PIN_NOT_SET, FidoErrorKind::PinNotSet},
      {FIDO_ERR_UNSUPPORTED_EXTENSION, FidoErrorKind::Unsupported},
      {FIDO_ERR_RX, FidoErrorKind::Os},
  };
  for (const auto& [code, kind] : table) EXPECT_EQ(fido_error_from(code, "op").kind, kind) << code;
  const FidoError os = fido_error_from(FIDO_ERR_RX, "fido_dev_get_assert");
  EXPECT_EQ(os.detail, "fido_dev_get_assert");
  // The library's negative code is kept as unsigned 32 bits: -2 becomes 0xfffffffe.
  EXPECT_EQ(os.code, 0xfffffffeu);
  EXPECT_EQ(fido_error_from(FIDO_ERR_UNSUPPORTED_EXTENSION, "x").reason, FidoUnsupported::Extension);
}

TEST(FidoChecks, RequestsRefusedBeforeAnyDevice) {
  FidoKeys keys;
  EXPECT_EQ(keys.assert_key({}, std::nullopt).error().detail, "nessuna credenziale");
  const FidoCredential short_id{std::vector<std::uint8_t>(15, 1), {}};
  EXPECT_EQ(keys.assert_key(std::vector{short_id}, std::nullopt).error().detail,
            "credential_id di lunghezza non ammessa");
  // Sixteen bytes pass the length check that fifteen fail, so the pair below gets as far as the
  // duplicate check.
  const FidoCredential ok{std::vector<std::uint8_t>(16, 1), {}};
  EXPECT_EQ(keys.assert_key(std::vector{ok, ok}, std::nullopt).error().detail, "credenziale ripetuta");
  const std::vector<std::vector<std::uint8_t>> exclude{std::vector<std::uint8_t>(1024, 2)};
  EXPECT_EQ(keys.register_key(exclude, std::nullopt).error().detail, "credential_id escluso di lunghezza non ammessa");
  keys.cancel();  // nothing waiting: nothing happens
}

TEST(FidoChecks, ClientDataShape) {
  const auto a = fido_client_data("webauthn.get");
  const auto b = fido_client_data("webauthn.get");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh challenge each time
  const std::string head = R"({"type":"webauthn.get","challenge":")";
  const std::string tail = R"(","origin":"quorel:vault","crossOrigin":false})";
  // 43 characters are what 32 bytes take in base64 without padding: 256 bits at 6 a character,
  // rounded up.
  ASSERT_EQ(a->size(), head.size() + 43 + tail.size());
  EXPECT_EQ(a->substr(0, head.size()), head);
  EXPECT_EQ(a->substr(head.size() + 43), tail);
  // The URL-safe alphabet has no '+', '/' or '=', so the challenge must come without padding.
  EXPECT_EQ(a->substr(head.size(), 43).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

}  // namespace
}  // namespace quorel::platform
