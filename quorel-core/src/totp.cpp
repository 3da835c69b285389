/*
 * Turns Base32 seeds and otpauth URIs into checked TOTP parameters, computes codes from them and
 * writes them back as a URI. Both input forms accepted by parse_totp end in totp_params_new, which
 * applies the limits on seed length, digits and period. totp_code_compute then combines those
 * parameters with a Unix time. Label reading is a separate path: otpauth_label_parse does not
 * validate the parameters, so a URI that parse_totp rejects can still yield an issuer and account.
 * Seeds travel in SecretBytes and SecretString, and scratch values derived from them are wiped by
 * hand.
 */
#include "quorel/core/totp.hpp"

#include <array>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "quorel/core/text.hpp"

namespace quorel::core {
namespace {

constexpr std::string_view kScheme = "otpauth://";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Maps either letter case to 0 to 31: 'A' is 0, 'Z' is 25, '2' is 26 and '7' is 31. Anything else,
// '=' included, gives -1.
int base32_value(char c) noexcept {
  c = text::ascii_upper(c);
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 9 ASCII digits.
std::optional<std::uint32_t> small_decimal(std::span<const std::uint8_t> v) noexcept {
  // Nine digits reach at most 999,999,999, which fits 32 bits, so the loop below cannot overflow.
  if (v.empty() || v.size() > 9) return std::nullopt;
  std::uint32_t n = 0;
  for (std::uint8_t c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The view borrows the buffer, so it must not outlive `b` or a change to its size.
std::string_view as_text(const SecretBytes& b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

const EVP_MD* digest_of(TotpAlgorithm a) noexcept {
  switch (a) {
    case TotpAlgorithm::Sha256:
      return EVP_sha256();
    case TotpAlgorithm::Sha512:
      return EVP_sha512();
    case TotpAlgorithm::Sha1:
      break;
  }
  // Sha1 breaks out of the switch to land here, so a value outside the enum also falls back to
  // SHA-1.
  return EVP_sha1();
}

}  // namespace

std::string_view totp_algorithm_name(TotpAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case TotpAlgorithm::Sha256:
      return "SHA256";
    case TotpAlgorithm::Sha512:
      return "SHA512";
    case TotpAlgorithm::Sha1:
      break;
  }
  return "SHA1";
}

std::string_view totp_error_text(TotpError error) noexcept {
  switch (error) {
    case TotpError::Empty:
      return "codice 2FA vuoto";
    case TotpError::TooLong:
      return "codice 2FA troppo lungo";
    case TotpError::Hotp:
      return "i codici 2FA a contatore (HOTP) non sono supportati: serve un codice a tempo (TOTP)";
    case TotpError::InvalidUri:
      return "URI 2FA non valido";
    case TotpError::MissingSecret:
      return "l'URI 2FA non contiene il seme (secret)";
    case TotpError::RepeatedParameter:
      return "parametro ripetuto nell'URI 2FA";
    case TotpError::InvalidBase32:
      return "il seme 2FA non è in Base32 valido";
    case TotpError::SecretLength:
      return "il seme 2FA deve essere lungo da 10 a 128 byte";
    case TotpError::Digits:
      return "il codice 2FA deve avere da 6 a 8 cifre";
    case TotpError::Period:
      return "il periodo del codice 2FA deve essere fra 1 e 300 secondi";
    case TotpError::Algorithm:
      return "algoritmo del codice 2FA non supportato (ammessi SHA1, SHA256, SHA512)";
    case TotpError::InvalidTime:
      return "istante non valido per il codice 2FA";
  }
  return "";
}

// Takes over the seed and checks length, digits and period in that order, so the first failure
// decides the error. The ranges matter to totp_code_compute: a period of at least 1 allows the
// division, and 8 digits keep the modulus at 100,000,000, within 32 bits.
TotpResult<TotpParams> totp_params_new(SecretBytes secret, TotpAlgorithm algorithm, std::uint8_t digits,
                                       std::uint32_t period) {
  // `secret` is a wiping buffer: every early return below releases it zeroed.
  if (secret.size() < kTotpMinSecret || secret.size() > kTotpMaxSecret)
    return std::unexpected(TotpError::SecretLength);
  if (digits < 6 || digits > 8) return std::unexpected(TotpError::Digits);
  if (period < 1 || period > 300) return std::unexpected(TotpError::Period);
  TotpParams p;
  p.secret = std::move(secret);
  p.algorithm = algorithm;
  p.digits = digits;
  p.period = period;
  return p;
}

// Packs 5-bit symbols from the high end and emits a byte once 8 bits are waiting. "MY" is 12 then
// 24, so acc becomes 408 with 10 bits; shifting right by 2 gives 102, the letter 'f'. Empty text
// decodes to an empty buffer, which totp_params_new later refuses for its length.
TotpResult<SecretBytes> base32_decode(std::string_view text) {
  SecretBytes out;
  out.reserve(text.size() * 5 / 8 + 1);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  std::size_t symbols = 0;
  bool padded = false;
  bool ok = true;
  for (char c : text) {
    if (c == '\t' || c == ' ' || c == '-') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    // Once '=' has been seen, any further symbol counts as invalid; the number of '=' signs is not
    // checked.
    const int v = padded ? -1 : base32_value(c);
    if (v < 0) {
      ok = false;
      // Leaves the loop instead of returning, so the accumulator is wiped on failure too.
      break;
    }
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits already emitted, so the next shift by 5 works on a small remainder.
      acc &= (1u << bits) - 1;
    }
  }
  secure_wipe(&acc, sizeof acc);
  const std::size_t rest = symbols % 8;
  // Eight symbols carry five bytes, so a tail of 2, 4, 5 or 7 symbols holds 1, 2, 3 or 4 whole
  // bytes. A tail of 1, 3 or 6 matches no byte count.
  if (!ok || rest == 1 || rest == 3 || rest == 6) return std::unexpected(TotpError::InvalidBase32);
  return out;
}

// Writes no '=' padding, which base32_decode does not require. The reserve rounds up to whole
// symbols: 10 bytes need 84 / 5 = 16, and 1 byte needs 12 / 5 = 2.
SecretString base32_encode(std::span<const std::uint8_t> bytes) {
  SecretString out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(acc >> bits) & 31]);
    }
    acc &= (1u << bits) - 1;
  }
  // The 1 to 4 bits left over move to the top of a last symbol. For the single byte 102, 'M'
  // leaves the three bits 110, which shift left by 2 to give 24, or 'Y'.
  if (bits > 0) out.push_back(kBase32Alphabet[(acc << (5 - bits)) & 31]);
  secure_wipe(&acc, sizeof acc);
  return out;
}

// Treats '+' as a space, as form-encoded queries do. The result is raw bytes that may hold NUL or
// invalid UTF-8, so callers that want text must check it.
TotpResult<SecretBytes> uri_percent_decode(std::string_view text) {
  SecretBytes out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The count includes the '%' itself, so "%4" has 2 left and fails before the two reads past
      // it.
      if (text.size() - i < 3) return std::unexpected(TotpError::InvalidUri);
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(TotpError::InvalidUri);
      out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(static_cast<std::uint8_t>(c));
    }
  }
  return out;
}

// Accepts a bare Base32 seed, which gets SHA1, 6 digits and 30 seconds, or an otpauth URI. The
// size limit applies before trimming, so surrounding white space counts towards it.
TotpResult<TotpParams> parse_totp(std::string_view text) {
  if (text.size() > kTotpMaxText) return std::unexpected(TotpError::TooLong);
  const std::string_view trimmed = text::trim_white(text);
  if (trimmed.empty()) return std::unexpected(TotpError::Empty);

  if (!text::istarts_with_ascii(trimmed, kScheme)) {
    auto secret = base32_decode(trimmed);
    if (!secret) return std::unexpected(secret.error());
    return totp_params_new(std::move(*secret), TotpAlgorithm::Sha1, 6, 30);
  }

  const std::string_view rest = trimmed.substr(kScheme.size());
  // The type must be four characters long, which puts the slash at index 4. A missing slash gives
  // npos and fails the same test.
  if (rest.find('/') != 4) return std::unexpected(TotpError::InvalidUri);
  const std::string_view type = rest.substr(0, 4);
  if (text::iequals_ascii(type, "hotp")) return std::unexpected(TotpError::Hotp);
  if (!text::iequals_ascii(type, "totp")) return std::unexpected(TotpError::InvalidUri);

  std::string_view body = rest.substr(5);
  // The fragment goes before '?' is looked for, so a '?' behind '#' does not start a query.
  // Without '#', npos keeps the whole body.
  body = body.substr(0, body.find('#'));
  const std::size_t question = body.find('?');
  if (question == std::string_view::npos) return std::unexpected(TotpError::MissingSecret);
  std::string_view query = body.substr(question + 1);

  std::optional<SecretBytes> secret;
  std::optional<TotpAlgorithm> algorithm;
  std::optional<std::uint32_t> digits;
  std::optional<std::uint32_t> period;

  // Empty pairs, as in "a=1&&b=2", are skipped and unknown keys are ignored. Values are
  // percent-decoded before the key is examined, so a broken escape under an unknown key still
  // rejects the URI. Keys are compared as written, without decoding.
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      auto value = uri_percent_decode(raw);
      if (!value) return std::unexpected(value.error());
      if (text::iequals_ascii(key, "secret")) {
        auto decoded = base32_decode(as_text(*value));
        if (!decoded) return std::unexpected(decoded.error());
        // The repeat test follows decoding, so an invalid second seed reports its own error rather
        // than RepeatedParameter. The other parameters keep the same order.
        if (secret) return std::unexpected(TotpError::RepeatedParameter);
        secret = std::move(*decoded);
      } else if (text::iequals_ascii(key, "algorithm")) {
        std::string name;
        // Dropping hyphens and raising case lets "sha-256" match "SHA256".
        for (std::uint8_t c : *value)
          if (c != '-') name.push_back(text::ascii_upper(static_cast<char>(c)));
        std::optional<TotpAlgorithm> a;
        if (name == "SHA1") a = TotpAlgorithm::Sha1;
        if (name == "SHA256") a = TotpAlgorithm::Sha256;
        if (name == "SHA512") a = TotpAlgorithm::Sha512;
        if (!a) return std::unexpected(TotpError::Algorithm);
        if (algorithm) return std::unexpected(TotpError::RepeatedParameter);
        algorithm = a;
      } else if (text::iequals_ascii(key, "digits")) {
        const auto n = small_decimal(*value);
        // The cap guards the later narrowing to 8 bits: 262 would wrap to 6 and pass as a valid
        // digit count.
        if (!n || *n > 255) return std::unexpected(TotpError::Digits);
        if (digits) return std::unexpected(TotpError::RepeatedParameter);
        digits = n;
      } else if (text::iequals_ascii(key, "period")) {
        const auto n = small_decimal(*value);
        if (!n) return std::unexpected(TotpError::Period);
        if (period) return std::unexpected(TotpError::RepeatedParameter);
        period = n;
      }
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  // Checked after the loop because parameters may come in any order; an error in another parameter
  // is therefore reported first.
  if (!secret) return std::unexpected(TotpError::MissingSecret);
  return totp_params_new(std::move(*secret), algorithm.value_or(TotpAlgorithm::Sha1),
                         static_cast<std::uint8_t>(digits.value_or(6)), period.value_or(30));
}

// Leaves out algorithm, digits and period when they equal the defaults that parse_totp fills in,
// so the two must change together. The result contains the seed, hence the SecretString. ':' in
// the label stays unescaped.
SecretString write_otpauth_uri(const TotpParams& params, std::string_view label) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  SecretString uri;
  uri.append("otpauth://totp/");
  for (char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                       c == '.' || c == ':' || c == '_' || c == '~';
    if (plain) {
      uri.push_back(ch);
    } else {
      // Escapes byte by byte, so a two-byte UTF-8 letter such as 'è' becomes "%C3%A8".
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  uri.append("?secret=");
  {
    // The inner block ends the life of this extra copy of the seed as soon as it has been
    // appended.
    const SecretString b32 = base32_encode(params.secret);
    uri.append(b32.view());
  }
  if (params.algorithm != TotpAlgorithm::Sha1) {
    uri.append("&algorithm=");
    uri.append(totp_algorithm_name(params.algorithm));
  }
  if (params.digits != 6) {
    uri.append("&digits=");
    uri.append(std::to_string(params.digits));
  }
  if (params.period != 30) {
    uri.append("&period=");
    uri.append(std::to_string(params.period));
  }
  return uri;
}

// The code depends on the time step, not the second: with a period of 30, times 30 to 59 share
// counter 1. The period is tested again because TotpParams can be filled without totp_params_new,
// and zero would break the division.
TotpResult<TotpCode> totp_code_compute(const TotpParams& params, std::int64_t unix_time) {
  if (unix_time < 0 || params.period == 0) return std::unexpected(TotpError::InvalidTime);
  const auto t = static_cast<std::uint64_t>(unix_time);
  const std::uint64_t counter = t / params.period;
  std::array<std::uint8_t, 8> message{};
  // The HMAC input is the counter in big-endian order, so its lowest byte goes into message[7].
  for (std::size_t i = 0; i < 8; ++i) message[7 - i] = static_cast<std::uint8_t>(counter >> (8 * i));

  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(digest_of(params.algorithm), params.secret.data(), static_cast<int>(params.secret.size()), message.data(),
           message.size(), mac.data(), &mac_len) == nullptr ||
      mac_len < 20) {
    secure_wipe(mac.data(), mac.size());
    return std::unexpected(TotpError::InvalidTime);
  }
  // The offset is at most 15, so the four bytes read end at index 18, inside the 20-byte minimum
  // tested above. The 0x7F mask then leaves a 31-bit number.
  const unsigned offset = mac[mac_len - 1] & 0x0F;
  std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                        (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                        (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  secure_wipe(mac.data(), mac.size());
  std::uint32_t modulus = 1;
  for (unsigned i = 0; i < params.digits; ++i) modulus *= 10;
  value %= modulus;

  TotpCode code;
  std::array<char, 10> digits{};
  // Fills from the last digit backwards, which keeps leading zeros: 42 with 6 digits becomes
  // "000042".
  for (unsigned i = params.digits; i-- > 0;) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  code.code.assign(std::string_view(digits.data(), params.digits));
  secure_wipe(digits.data(), digits.size());
  secure_wipe(&value, sizeof value);
  // Runs from the full period down to 1 and is not 0: at time 59 with period 30 it is 1, and at 60
  // it is 30 again.
  code.remaining = params.period - static_cast<std::uint32_t>(t % params.period);
  return code;
}

std::optional<std::string> otpauth_text_decode(std::string_view text) {
  auto bytes = uri_percent_decode(text);
  if (!bytes) return std::nullopt;
  const std::string_view view = as_text(*bytes);
  if (!text::utf8_valid(view)) return std::nullopt;
  return std::string(view);
}

// Removes control characters before trimming, so white space they enclosed at the edges goes as
// well. Invalid UTF-8, or text with nothing left, gives nullopt.
std::optional<std::string> otpauth_text_clean(std::string_view input) {
  if (!text::utf8_valid(input)) return std::nullopt;
  std::string kept;
  std::size_t i = 0;
  while (i < input.size()) {
    const std::size_t start = i;
    const UChar32 c = text::next_scalar(input, i);
    if (!text::is_control(c)) kept.append(input.substr(start, i - start));
  }
  const std::string_view trimmed = text::trim_white(kept);
  std::size_t end = 0, count = 0;
  i = 0;
  // Counts scalars, not bytes, so the cut at 64 cannot split a UTF-8 sequence. It may fall just
  // after a space, hence the second trim below.
  while (i < trimmed.size() && count < 64) {
    text::next_scalar(trimmed, i);
    end = i;
    ++count;
  }
  const std::string_view cut = text::trim_white_end(trimmed.substr(0, end));
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

// Reports no errors: what cannot be read stays unset. The type before the slash is not examined,
// so an "hotp" URI yields its label too.
OtpauthLabel otpauth_label_parse(std::string_view input) {
  OtpauthLabel out;
  const std::string_view trimmed = text::trim_white(input);
  if (!text::istarts_with_ascii(trimmed, kScheme)) return out;
  std::string_view rest = trimmed.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return out;
  rest = rest.substr(slash + 1);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t question = rest.find('?');
  const std::string_view label = rest.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);

  if (auto decoded = otpauth_text_decode(label)) {
    // Splitting after decoding makes "%3A" separate like ':'. The first colon decides, and later
    // ones stay in the account.
    const std::size_t colon = decoded->find(':');
    if (colon != std::string::npos) {
      out.issuer = otpauth_text_clean(std::string_view(*decoded).substr(0, colon));
      out.account = otpauth_text_clean(std::string_view(*decoded).substr(colon + 1));
    } else {
      out.account = otpauth_text_clean(*decoded);
    }
  }

  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // The first issuer parameter ends the search and replaces the label's prefix, but only if it
    // decodes and cleans to some text; otherwise the prefix stands.
    if (eq != std::string_view::npos && text::iequals_ascii(pair.substr(0, eq), "issuer")) {
      if (auto value = otpauth_text_decode(pair.substr(eq + 1)))
        if (auto clean = otpauth_text_clean(*value)) out.issuer = std::move(clean);
      break;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace quorel::core
