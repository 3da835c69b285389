// The pieces of a signed request to the account server, and the reading and mapping of its replies.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "sync_request_internal.hpp"

namespace quorel::service::test {
namespace {

// Pins down, byte for byte, what goes into a signed sync request and how an answer turns into an
// error for the user. The request side runs from base64url text and the device key through the
// body digest and host text to the payload laid out for signing. The answer side builds raw HTTP
// replies in memory, passes them through sync_reply_read and hands the result to map_sync_error.
// The tests share no state, only small helpers that convert between hex, bytes and text, so they
// can run in any order.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Stops before an unpaired last digit, so "abc" gives the single byte 0xab. A pair that starts
  // with a non-hex character makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

// Gives a view, not a copy: the text behind it must outlive the span. Passing a temporary
// std::string is fine only within the same full expression.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SyncBase64Url, EncodesTheRfcVectorsWithoutPadding) {
  // The last row needs both characters that differ from plain base64: 0xfb 0xff splits into 62, 63
  // and 60, which are '-', '_' and '8'.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [plain, text] : rows) {
    EXPECT_EQ(base64url_encode(bytes(plain)), text) << text;
    auto back = base64url_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain) << text;
  }
  // 32 bytes are ten groups of three plus two left over, 40 + 3 = 43 characters. 64 bytes are 21
  // groups plus one, 84 + 2 = 86.
  const std::vector<std::uint8_t> b32(32, 0xA5), b64(64, 0x5A);
  EXPECT_EQ(base64url_encode(b32).size(), 43u);
  EXPECT_EQ(base64url_encode(b64).size(), 86u);
  EXPECT_TRUE(base64url_decode(base64url_encode(b32)));
}

TEST(SyncBase64Url, DecodingIsStrict) {
  // Besides padding, spaces and the plain base64 '+' and '/', this covers lengths that leave one
  // lone character ("Z", "Zm9vY") and leftover bits that are not zero. In "Zm9" the '9' is 61,
  // binary 111101, and its low two bits belong to no byte.
  for (std::string_view text : {"Z", "Zm9vY", "Zg==", "Zm8=", "Zh", "Zm9", "Zm+v", "Zm/v", "Zm v", "Zm9vYmF="}) {
    EXPECT_FALSE(base64url_decode(text)) << text;
  }
  // Two characters give one byte only when the low four bits of the second are zero.
  EXPECT_TRUE(base64url_decode("Zg"));
  // 'g' is 32, binary 100000, so "Zg" passes; 'h' is 33 and 'v' is 47, and both have low bits set.
  // Refusing them leaves one accepted spelling per byte string.
  EXPECT_FALSE(base64url_decode("Zh"));
  EXPECT_FALSE(base64url_decode("Zv"));
}

TEST(SyncDeviceKey, FollowsRfc8032TestOne) {
  const auto seed_bytes = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const core::SecretArray<32> seed{std::span<const std::uint8_t, 32>(seed_bytes.data(), 32)};
  const DeviceKey key = device_key_from_seed(seed);
  EXPECT_EQ(hex(key.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic, so the signature of an empty message can be compared
  // with a fixed text.
  const auto sig = sign_sync_request(key, {});
  EXPECT_EQ(hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
            "595bbe24655141438e7a100b");
  const DeviceKey fresh = device_key_generate();
  EXPECT_FALSE(fresh.seed == seed);
  // The seed alone must be enough to rebuild the key pair, since deriving from it again gives the
  // same public key.
  EXPECT_EQ(device_key_from_seed(fresh.seed).public_key, fresh.public_key);
}

TEST(SyncSignedMessage, EmptyBodyDigestIsTheSha256OfNothing) {
  EXPECT_EQ(hex(body_digest({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SyncSignedMessage, HostTextDropsSchemePortAndPathAndLowersAscii) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"https://Conti.Example.IT:8443", "conti.example.it"},
      {"http://127.0.0.1:5000", "127.0.0.1"},
      {"https://conti.example/base", "conti.example"},
      {"conti.Example:80/x", "conti.example"},
      {"HTTPS://Conti.example", "https"},
      {"https://ÈSEMPIO.it", "Èsempio.it"},
  };
  for (const auto& [url, host] : rows) EXPECT_EQ(sync_origin_host(url), host) << url;
}

TEST(SyncSignedMessage, LaysOutLabelMethodPathHostTimeAndDigest) {
  const auto digest = body_digest(bytes("{}"));
  const std::string path = "/v1/dispositivi/0f8fad5b-d9cb-469f-a165-70867728950e/nome";
  const auto m = sync_request_payload("DELETE", path, "conti.example", 0x0102030405060708ULL, digest);
  // 66 is the fixed part: 22 bytes of label, four zero separators, 8 of time and 32 of digest.
  // Then come 6 for "DELETE", the path, and 13 for "conti.example".
  ASSERT_EQ(m.size(), 66u + 6 + path.size() + 13);
  std::string expect = "quorel/sync/request/v1";
  // The separator is added as a char because a zero inside a string literal would end the text
  // that += copies.
  expect += '\0';
  expect += "DELETE";
  expect += '\0';
  expect += path;
  expect += '\0';
  expect += "conti.example";
  expect += '\0';
  // The time is eight bytes, most significant first, with no separator after it: its width is
  // fixed, as is that of the digest.
  expect += "\x01\x02\x03\x04\x05\x06\x07\x08";
  expect.append(reinterpret_cast<const char*>(digest.data()), 32);
  EXPECT_EQ(std::string(m.begin(), m.end()), expect);
  const auto zero = sync_request_payload("GET", "/v1/stato", "h", 0, digest);
  // A time of zero still takes its full eight bytes, which sit just before the 32 of the digest.
  EXPECT_EQ(std::string(zero.end() - 40, zero.end() - 32), std::string(8, '\0'));
}

// Goes through sync_reply_read instead of filling a SyncReply by hand, so the retry header and the
// body are read as they would be from a raw answer. Without a retry value no header is added at
// all.
SyncReply reply(long status, std::string body, std::optional<std::string> retry = std::nullopt) {
  SyncHttpReply raw;
  raw.status = status;
  if (retry) raw.headers.emplace_back("retry-after", *retry);
  raw.body = std::move(body);
  return sync_reply_read(std::move(raw));
}

TEST(SyncRefusals, MapEveryStatusAndCodeByTheTable) {
  const std::string long_code(65, 'a');
  struct Row {
    SyncReply reply;
    std::string message;
    ErrorKind kind;
  };
  // A 403 has no general meaning: a body without a known code, or with one in different case,
  // counts as an invalid reply, while 413 and 422 have a fallback message. For 429 the wait is
  // shown only when the header is a number that fits; blanks and a plus sign around "7" are
  // accepted, but a date or a 20-digit number gives "più tardi".
  const Row rows[] = {
      {reply(400, R"({"errore":"x"})"), "richiesta rifiutata dal server della sincronizzazione", ErrorKind::Internal},
      {reply(401, ""), "il server ha rifiutato la firma o la sessione del dispositivo", ErrorKind::SyncServerError},
      {reply(403, R"({"errore":"account_non_attivo"})"), "l'account non è attivo", ErrorKind::SyncAccountInactive},
      {reply(403, R"({"errore":"dispositivo_recente"})"),
       "dispositivo collegato da meno di 24 ore: non elimina i backup di altri dispositivi",
       ErrorKind::SyncDeviceTooRecent},
      {reply(403, R"({"errore":"dispositivo_in_pausa"})"), "questo dispositivo è in pausa: i caricamenti sono sospesi",
       ErrorKind::SyncDevicePaused},
      {reply(403, R"({"errore":"dispositivo_scollegato"})"), "questo dispositivo è stato scollegato dall'account",
       ErrorKind::SyncDeviceRevoked},
      {reply(403, "<html>vietato</html>"), "risposta del server della sincronizzazione non valida",
       ErrorKind::SyncServerError},
      {reply(403, R"({"errore":"Dispositivo_scollegato"})"), "risposta del server della sincronizzazione non valida",
       ErrorKind::SyncServerError},
      {reply(404, R"({"errore":"non_trovato"})"), "elemento inesistente sul server", ErrorKind::NotFound},
      {reply(413, R"({"errore":"quota_superata"})"), "il backup supera lo spazio del piano",
       ErrorKind::SyncQuotaExceeded},
      {reply(413, R"({"errore":")" + long_code + R"("})"), "il backup supera la dimensione massima di un caricamento",
       ErrorKind::SyncBackupTooLarge},
      {reply(422, R"({"errore":"troppe_casseforti"})"), "troppe casseforti con backup sul server",
       ErrorKind::SyncTooManyVaults},
      {reply(422, "{}"), "il server ha rifiutato il backup come non valido", ErrorKind::BackupInvalid},
      {reply(429, "", "120"), "troppe richieste al server: riprova fra 120 secondi", ErrorKind::RateLimited},
      {reply(429, "", " +7\t"), "troppe richieste al server: riprova fra 7 secondi", ErrorKind::RateLimited},
      {reply(429, "", "Wed, 21 Oct 2015 07:28:00 GMT"), "troppe richieste al server: riprova più tardi",
       ErrorKind::RateLimited},
      {reply(429, "", "99999999999999999999"), "troppe richieste al server: riprova più tardi",
       ErrorKind::RateLimited},
      {reply(503, ""), "server della sincronizzazione non raggiungibile", ErrorKind::SyncOffline},
      {reply(302, ""), "risposta del server della sincronizzazione non valida", ErrorKind::SyncServerError},
  };
  for (const auto& row : rows) {
    const AppError e = map_sync_error(row.reply);
    EXPECT_EQ(e.message, row.message) << row.reply.status << " " << row.reply.body;
    EXPECT_EQ(e.kind, row.kind) << row.reply.status << " " << row.reply.body;
  }
  // A code of exactly 64 bytes still counts.
  const std::string code64(64, 'b');
  EXPECT_EQ(map_sync_error(reply(422, R"({"errore":")" + code64 + R"("})")).kind, ErrorKind::BackupInvalid);
}

TEST(SyncReplies, BodiesAreCutAtTwoMebibytes) {
  // The limit is 2 × 1,048,576 = 2,097,152 bytes. The ten bytes beyond it are dropped and the
  // reply is still delivered, not refused.
  const SyncReply r = reply(200, std::string((2u << 20) + 10, 'x'));
  EXPECT_EQ(r.body.size(), 2u << 20);
}

TEST(SyncBodies, TextObjectsAreCompactWithKeysInByteOrder) {
  // The pairs are given out of order on purpose: the output must not depend on the caller's order,
  // and the quote inside a value must be escaped.
  EXPECT_EQ(sync_text_object({{"versione_app", "1"}, {"dispositivo", "d"}, {"sfida", "s\"x"}}),
            R"({"dispositivo":"d","sfida":"s\"x","versione_app":"1"})");
  EXPECT_EQ(app_version_cut(std::string(40, 'v')), std::string(32, 'v'));
  // The cut counts characters, not bytes: 31 letters and one 'è' make 32 characters in 33 bytes,
  // and the second 'è' goes whole, so no UTF-8 sequence is split.
  EXPECT_EQ(app_version_cut(std::string(31, 'v') + "èè"), std::string(31, 'v') + "è");
}

}  // namespace
}  // namespace quorel::service::test
