/*
 * Registers a FIDO2 key and later asks it for a 32-byte hmac-secret output, through libfido2.
 * register_key() and assert_key() follow one path: check the arguments, build fresh client data,
 * open the single plugged key, settle how the user is verified, run the request, then check the
 * authenticator data. The device a request waits on sits in active_ under lock_, where cancel()
 * finds it. Once device_open() has succeeded, each return goes through the local done(), which
 * frees the request objects and closes the device.
 */
#include "quorel/platform/fido.hpp"

#include <fido.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quorel::platform {

namespace {

FidoError fail(FidoErrorKind kind, std::string detail = {}) {
  FidoError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

FidoError unsupported(FidoUnsupported reason) {
  FidoError e = fail(FidoErrorKind::Unsupported);
  e.reason = reason;
  return e;
}

bool id_length_ok(std::size_t n) { return n >= kFidoCredentialIdMin && n <= kFidoCredentialIdMax; }

// The PIN as libfido2 takes it: zero-terminated, in a buffer that wipes itself.
struct PinText {
  // A missing or empty PIN leaves text unset, so get() gives null, which the requests below read
  // as "rely on the key's own verification".
  explicit PinText(const std::optional<core::SecretString>& pin) {
    if (!pin || pin->empty()) return;
    text.emplace(pin->view());
    text->push_back('\0');
  }
  const char* get() const { return text ? text->data() : nullptr; }
  std::optional<core::SecretString> text;
};

// The one plugged key, opened, with the 60-second timeout.
std::expected<fido_dev_t*, FidoError> device_open() {
  constexpr std::size_t kMaxDevices = 8;
  fido_dev_info_t* list = fido_dev_info_new(kMaxDevices);
  if (list == nullptr) return std::unexpected(fido_error_from(FIDO_ERR_INTERNAL, "fido_dev_info_new"));
  std::size_t found = 0;
  const int listed = fido_dev_info_manifest(list, kMaxDevices, &found);
  std::string path;
  // The path belongs to the list, so it is copied before the list is freed; the errors are sorted
  // out only after that, which lets one free serve them all.
  if (listed == FIDO_OK && found == 1) path = fido_dev_info_path(fido_dev_info_ptr(list, 0));
  fido_dev_info_free(&list, kMaxDevices);
  if (listed != FIDO_OK) return std::unexpected(fido_error_from(listed, "fido_dev_info_manifest"));
  if (found == 0) return std::unexpected(fail(FidoErrorKind::NoDevice));
  if (found > 1) return std::unexpected(fail(FidoErrorKind::MultipleDevices));
  fido_dev_t* dev = fido_dev_new();
  if (dev == nullptr) return std::unexpected(fido_error_from(FIDO_ERR_INTERNAL, "fido_dev_new"));
  if (const int r = fido_dev_open(dev, path.c_str()); r != FIDO_OK) {
    fido_dev_free(&dev);
    return std::unexpected(fido_error_from(r, "fido_dev_open"));
  }
  (void)fido_dev_set_timeout(dev, kFidoTimeoutMs);
  return dev;
}

// Closes before freeing, as libfido2 requires. Only the local pointer is nulled, so the caller
// must not use its own afterwards.
void device_close(fido_dev_t* dev) {
  (void)fido_dev_close(dev);
  fido_dev_free(&dev);
}

// A PIN when one was given; otherwise the key's own verification, or why there is none.
std::optional<FidoError> verification_check(fido_dev_t* dev, const char* pin) {
  if (pin != nullptr) return std::nullopt;
  // True only when verification such as a fingerprint is set up on the key. Otherwise a key with a
  // PIN makes the caller ask for it, and one without reports PinNotSet.
  if (fido_dev_has_uv(dev)) return std::nullopt;
  if (fido_dev_has_pin(dev)) return fail(FidoErrorKind::PinRequired);
  return fail(FidoErrorKind::PinNotSet);
}

// A key without hmac-secret cannot give the vault its secret.
std::optional<FidoError> hmac_secret_check(fido_dev_t* dev) {
  if (!fido_dev_is_fido2(dev)) return unsupported(FidoUnsupported::Extension);
  fido_cbor_info_t* info = fido_cbor_info_new();
  if (info == nullptr) return fido_error_from(FIDO_ERR_INTERNAL, "fido_cbor_info_new");
  const int r = fido_dev_get_cbor_info(dev, info);
  bool has = false;
  if (r == FIDO_OK) {
    char** names = fido_cbor_info_extensions_ptr(info);
    for (std::size_t i = 0; i < fido_cbor_info_extensions_len(info); ++i)
      if (names[i] != nullptr && std::string_view(names[i]) == "hmac-secret") has = true;
  }
  fido_cbor_info_free(&info);
  if (r != FIDO_OK) return fido_error_from(r, "fido_dev_get_cbor_info");
  if (!has) return unsupported(FidoUnsupported::Extension);
  return std::nullopt;
}

// Adds the tries left to a PinInvalid error and passes other errors through. It asks the key, so
// the device must still be open: callers evaluate it as the argument of done(), before done()
// closes. An unreadable count leaves retries at its default.
FidoError with_retries(FidoError e, fido_dev_t* dev) {
  if (e.kind == FidoErrorKind::PinInvalid) {
    int left = 0;
    if (fido_dev_get_retry_count(dev, &left) == FIDO_OK && left >= 0) e.retries = static_cast<std::uint32_t>(left);
  }
  return e;
}

}  // namespace

// Registers the device a request waits on, so that cancel() can reach it, for the request's run.
class ActiveDevice {
 public:
  ActiveDevice(FidoKeys& keys, fido_dev_t* dev) : keys_(keys) {
    std::lock_guard lock(keys_.lock_);
    keys_.active_ = dev;
  }
  // Waits for a cancel() in progress, which holds the same lock. The request scopes end before
  // done() frees the device, so cancel() cannot reach a freed one.
  ~ActiveDevice() {
    std::lock_guard lock(keys_.lock_);
    keys_.active_ = nullptr;
  }
  ActiveDevice(const ActiveDevice&) = delete;
  ActiveDevice& operator=(const ActiveDevice&) = delete;

 private:
  FidoKeys& keys_;
};

FidoKeys::FidoKeys() { fido_init(0); }

void FidoKeys::cancel() {
  // Held across fido_dev_cancel() so that the device stays registered, and therefore open, until
  // that call returns. With no request waiting, nothing happens.
  std::lock_guard lock(lock_);
  if (active_ != nullptr) (void)fido_dev_cancel(static_cast<fido_dev_t*>(active_));
}

// Returns the new credential's id, which the caller must keep: with rk false the key does not make
// it discoverable, so assert_key() has to be given the id.
std::expected<std::vector<std::uint8_t>, FidoError> FidoKeys::register_key(
    std::span<const std::vector<std::uint8_t>> exclude, const std::optional<core::SecretString>& pin) {
  for (const auto& id : exclude)
    if (!id_length_ok(id.size()))
      return std::unexpected(fail(FidoErrorKind::InvalidRequest, "credential_id escluso di lunghezza non ammessa"));
  auto client_data = fido_client_data("webauthn.create");
  if (!client_data) return std::unexpected(fail(FidoErrorKind::Random));
  std::array<unsigned char, 16> user_id{};
  randombytes_buf(user_id.data(), user_id.size());

  auto opened = device_open();
  if (!opened) return std::unexpected(opened.error());
  fido_dev_t* dev = *opened;
  fido_cred_t* cred = fido_cred_new();
  // The result is built before cred is freed. Freeing a null cred does nothing, which the first
  // check below relies on.
  auto done = [&](std::expected<std::vector<std::uint8_t>, FidoError> r) {
    fido_cred_free(&cred);
    device_close(dev);
    return r;
  };
  if (cred == nullptr) return done(std::unexpected(fido_error_from(FIDO_ERR_INTERNAL, "fido_cred_new")));
  if (auto e = hmac_secret_check(dev)) return done(std::unexpected(*e));
  const PinText pin_holder(pin);
  const char* pin_chars = pin_holder.get();
  if (auto e = verification_check(dev, pin_chars)) return done(std::unexpected(*e));

  // r carries the first failure through the chain: once it is not FIDO_OK, the remaining setters
  // are skipped.
  int r = fido_cred_set_type(cred, COSE_ES256);
  if (r == FIDO_OK)
    r = fido_cred_set_clientdata(cred, reinterpret_cast<const unsigned char*>(client_data->data()), client_data->size());
  if (r == FIDO_OK) r = fido_cred_set_rp(cred, kFidoRelyingPartyId, "Quorel");
  if (r == FIDO_OK) r = fido_cred_set_user(cred, user_id.data(), user_id.size(), "quorel", "Quorel", nullptr);
  if (r == FIDO_OK) r = fido_cred_set_extensions(cred, FIDO_EXT_HMAC_SECRET);
  if (r == FIDO_OK) r = fido_cred_set_rk(cred, FIDO_OPT_FALSE);
  // With a PIN, the PIN itself proves the user; the key's built-in verification is requested only
  // without one.
  if (r == FIDO_OK && pin_chars == nullptr) r = fido_cred_set_uv(cred, FIDO_OPT_TRUE);
  // A key that already holds one of these credentials refuses the request, which comes back as
  // AlreadyRegistered.
  for (const auto& id : exclude)
    if (r == FIDO_OK) r = fido_cred_exclude(cred, id.data(), id.size());
  if (r != FIDO_OK) return done(std::unexpected(fido_error_from(r, "fido_cred_set")));

  {
    ActiveDevice active(*this, dev);
    r = fido_dev_make_cred(dev, cred, pin_chars);
  }
  if (r != FIDO_OK) return done(std::unexpected(with_retries(fido_error_from(r, "fido_dev_make_cred"), dev)));

  // Unlike the data in assert_key(), the raw form has no CBOR wrapping. The span points into cred,
  // so it ends with done().
  const std::span<const std::uint8_t> auth(fido_cred_authdata_raw_ptr(cred), fido_cred_authdata_raw_len(cred));
  if (auto e = authenticator_data_check(auth)) return done(std::unexpected(*e));
  const std::size_t id_len = fido_cred_id_len(cred);
  if (!id_length_ok(id_len))
    return done(std::unexpected(fail(FidoErrorKind::Protocol, "credential_id di lunghezza non ammessa")));
  const unsigned char* id = fido_cred_id_ptr(cred);
  return done(std::vector<std::uint8_t>(id, id + id_len));
}

std::expected<FidoAssertion, FidoError> FidoKeys::assert_key(std::span<const FidoCredential> credentials,
                                                           const std::optional<core::SecretString>& pin) {
  if (credentials.empty()) return std::unexpected(fail(FidoErrorKind::InvalidRequest, "nessuna credenziale"));
  for (std::size_t i = 0; i < credentials.size(); ++i) {
    if (!id_length_ok(credentials[i].id.size()))
      return std::unexpected(fail(FidoErrorKind::InvalidRequest, "credential_id di lunghezza non ammessa"));
    // Compares with earlier entries only. A repeated id with two salts would leave the choice of
    // salt open.
    for (std::size_t j = 0; j < i; ++j)
      if (credentials[j].id == credentials[i].id)
        return std::unexpected(fail(FidoErrorKind::InvalidRequest, "credenziale ripetuta"));
  }
  auto client_data = fido_client_data("webauthn.get");
  if (!client_data) return std::unexpected(fail(FidoErrorKind::Random));

  auto opened = device_open();
  if (!opened) return std::unexpected(opened.error());
  fido_dev_t* dev = *opened;
  fido_assert_t* probe = fido_assert_new();
  fido_assert_t* real = fido_assert_new();
  auto done = [&](std::expected<FidoAssertion, FidoError> r) {
    fido_assert_free(&probe);
    fido_assert_free(&real);
    device_close(dev);
    return r;
  };
  if (probe == nullptr || real == nullptr)
    return done(std::unexpected(fido_error_from(FIDO_ERR_INTERNAL, "fido_assert_new")));
  const PinText pin_holder(pin);
  const char* pin_chars = pin_holder.get();
  if (auto e = verification_check(dev, pin_chars)) return done(std::unexpected(*e));
  const auto* cd = reinterpret_cast<const unsigned char*>(client_data->data());

  // A silent look (no touch, no verification) finds which offered credential this key holds: the
  // salt of the real assertion must be that credential's own.
  int r = fido_assert_set_rp(probe, kFidoRelyingPartyId);
  if (r == FIDO_OK) r = fido_assert_set_clientdata(probe, cd, client_data->size());
  if (r == FIDO_OK) r = fido_assert_set_up(probe, FIDO_OPT_FALSE);
  for (const auto& c : credentials)
    if (r == FIDO_OK) r = fido_assert_allow_cred(probe, c.id.data(), c.id.size());
  if (r != FIDO_OK) return done(std::unexpected(fido_error_from(r, "fido_assert_set")));
  {
    ActiveDevice active(*this, dev);
    r = fido_dev_get_assert(dev, probe, nullptr);
  }
  // A key that holds none of the offered credentials fails here with FIDO_ERR_NO_CREDENTIALS,
  // reported as NotRegistered, before the user is asked for a touch.
  if (r != FIDO_OK) return done(std::unexpected(fido_error_from(r, "fido_dev_get_assert")));
  if (fido_assert_count(probe) < 1) return done(std::unexpected(fail(FidoErrorKind::Protocol, "risposta vuota")));
  const std::vector<std::uint8_t> held(fido_assert_id_ptr(probe, 0),
                                       fido_assert_id_ptr(probe, 0) + fido_assert_id_len(probe, 0));
  // Maps the answer back to the caller's entry to get its salt. With A and B offered and B on the
  // key, held equals B's id and B's salt is sent.
  const auto chosen = std::find_if(credentials.begin(), credentials.end(), [&](const auto& c) { return c.id == held; });
  if (chosen == credentials.end()) return done(std::unexpected(fail(FidoErrorKind::Protocol, "credenziale non richiesta")));

  r = fido_assert_set_rp(real, kFidoRelyingPartyId);
  if (r == FIDO_OK) r = fido_assert_set_clientdata(real, cd, client_data->size());
  if (r == FIDO_OK) r = fido_assert_set_up(real, FIDO_OPT_TRUE);
  if (r == FIDO_OK && pin_chars == nullptr) r = fido_assert_set_uv(real, FIDO_OPT_TRUE);
  if (r == FIDO_OK) r = fido_assert_set_extensions(real, FIDO_EXT_HMAC_SECRET);
  if (r == FIDO_OK) r = fido_assert_set_hmac_salt(real, chosen->salt.data(), chosen->salt.size());
  if (r == FIDO_OK) r = fido_assert_allow_cred(real, chosen->id.data(), chosen->id.size());
  if (r != FIDO_OK) return done(std::unexpected(fido_error_from(r, "fido_assert_set")));
  {
    ActiveDevice active(*this, dev);
    r = fido_dev_get_assert(dev, real, pin_chars);
  }
  if (r != FIDO_OK) return done(std::unexpected(with_retries(fido_error_from(r, "fido_dev_get_assert"), dev)));
  if (fido_assert_count(real) < 1) return done(std::unexpected(fail(FidoErrorKind::Protocol, "risposta vuota")));

  const std::vector<std::uint8_t> used(fido_assert_id_ptr(real, 0),
                                       fido_assert_id_ptr(real, 0) + fido_assert_id_len(real, 0));
  if (used != chosen->id) return done(std::unexpected(fail(FidoErrorKind::Protocol, "credenziale non richiesta")));
  // libfido2 hands out assertion authenticator data as a CBOR byte string; the check below needs
  // the bare bytes.
  auto auth = cbor_byte_string_unwrap(
      std::span<const std::uint8_t>(fido_assert_authdata_ptr(real, 0), fido_assert_authdata_len(real, 0)));
  if (!auth) return done(std::unexpected(fail(FidoErrorKind::Protocol, "dati dell'autenticatore corti")));
  if (auto e = authenticator_data_check(*auth)) return done(std::unexpected(*e));
  // A key that ignored the extension gives a null or empty output, reported as unsupported. Any
  // other length but 32 is a protocol error, which also keeps the copy below within its source.
  const unsigned char* secret = fido_assert_hmac_secret_ptr(real, 0);
  const std::size_t secret_len = fido_assert_hmac_secret_len(real, 0);
  if (secret == nullptr || secret_len == 0) return done(std::unexpected(unsupported(FidoUnsupported::Extension)));
  if (secret_len != 32) return done(std::unexpected(fail(FidoErrorKind::Protocol, "uscita hmac-secret non di 32 byte")));
  FidoAssertion out;
  out.credential_id = used;
  std::memcpy(out.output.data(), secret, 32);
  // fido_assert_free wipes its own copy of the output.
  return done(std::move(out));
}

// Bytes 0 to 31 hold the SHA-256 of the relying party id, byte 32 the flags, bytes 33 to 36 the
// signature counter, hence the minimum of 37. The size test comes first because the later reads
// have no bounds checks.
std::optional<FidoError> authenticator_data_check(std::span<const std::uint8_t> data) {
  if (data.size() < 37) return fail(FidoErrorKind::Protocol, "dati dell'autenticatore corti");
  std::array<unsigned char, SHA256_DIGEST_LENGTH> rp_hash{};
  SHA256(reinterpret_cast<const unsigned char*>(kFidoRelyingPartyId), std::strlen(kFidoRelyingPartyId), rp_hash.data());
  if (!std::equal(rp_hash.begin(), rp_hash.end(), data.begin())) return fail(FidoErrorKind::Protocol, "rpIdHash diverso");
  const std::uint8_t flags = data[32];
  // Bit 0 is user present, bit 2 user verified, and both must be set: 0x05 passes, 0x01 (touched,
  // not verified) fails the second test.
  if ((flags & 0x01) == 0) return fail(FidoErrorKind::Protocol, "utente non presente (UP)");
  if ((flags & 0x04) == 0) return fail(FidoErrorKind::Protocol, "utente non verificato (UV)");
  return std::nullopt;
}

// Strips the head of a definite-length CBOR byte string and returns a copy of its content. The
// first byte's top three bits must be 2; the low five give the length or say how many big-endian
// bytes hold it. For 58 25 and 37 more bytes, info is 24, one length byte follows, 0x25 is 37,
// head is 2, and 39 - 2 matches.
std::optional<std::vector<std::uint8_t>> cbor_byte_string_unwrap(std::span<const std::uint8_t> encoded) {
  if (encoded.empty() || (encoded[0] >> 5) != 2) return std::nullopt;
  const std::uint8_t info = encoded[0] & 0x1f;
  std::size_t head = 1;
  std::uint64_t length = 0;
  if (info < 24) {
    length = info;
  } else if (info <= 27) {
    const std::size_t bytes = std::size_t{1} << (info - 24);
    if (encoded.size() < 1 + bytes) return std::nullopt;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | encoded[1 + i];
    head += bytes;
  } else {
    return std::nullopt;  // indefinite or reserved
  }
  // Must match exactly: both cut-off data and trailing bytes are refused. head never exceeds the
  // size here, so the subtraction cannot wrap.
  if (length != encoded.size() - head) return std::nullopt;
  return std::vector<std::uint8_t>(encoded.begin() + static_cast<std::ptrdiff_t>(head), encoded.end());
}

// Folds libfido2 codes into the kinds callers act on, dropping op; an unlisted code becomes Os and
// keeps both op and the number.
FidoError fido_error_from(int code, std::string op) {
  switch (code) {
    case FIDO_ERR_KEEPALIVE_CANCEL:
    case FIDO_ERR_OPERATION_DENIED: return fail(FidoErrorKind::Cancelled);
    case FIDO_ERR_ACTION_TIMEOUT:
    case FIDO_ERR_USER_ACTION_TIMEOUT:
    case FIDO_ERR_TIMEOUT: return fail(FidoErrorKind::Timeout);
    case FIDO_ERR_CREDENTIAL_EXCLUDED: return fail(FidoErrorKind::AlreadyRegistered);
    case FIDO_ERR_NO_CREDENTIALS: return fail(FidoErrorKind::NotRegistered);
    case FIDO_ERR_PIN_REQUIRED: return fail(FidoErrorKind::PinRequired);
    case FIDO_ERR_PIN_INVALID:
    case FIDO_ERR_UV_INVALID: return fail(FidoErrorKind::PinInvalid);
    case FIDO_ERR_PIN_BLOCKED:
    case FIDO_ERR_PIN_AUTH_BLOCKED:
    case FIDO_ERR_UV_BLOCKED: return fail(FidoErrorKind::PinBlocked);
    case FIDO_ERR_PIN_NOT_SET: return fail(FidoErrorKind::PinNotSet);
    case FIDO_ERR_UNSUPPORTED_EXTENSION:
    case FIDO_ERR_UNSUPPORTED_OPTION: return unsupported(FidoUnsupported::Extension);
    default: break;
  }
  FidoError e = fail(FidoErrorKind::Os, std::move(op));
  // Going through 32 bits keeps a negative code from being sign-extended: -1 is stored as
  // 4294967295.
  e.code = static_cast<std::uint64_t>(static_cast<std::uint32_t>(code));
  return e;
}

// Builds the client data JSON around a new random challenge. type is inserted without escaping, so
// it must hold no quotes, backslashes or control characters; the base64url challenge cannot
// contain any.
std::optional<std::string> fido_client_data(std::string_view type) {
  std::array<unsigned char, 32> challenge{};
  randombytes_buf(challenge.data(), challenge.size());
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // 32 bytes become 43 characters without padding, plus the closing zero that append() below stops
  // at, so 64 is enough.
  std::array<char, 64> encoded{};
  if (sodium_bin2base64(encoded.data(), encoded.size(), challenge.data(), challenge.size(), kVariant) == nullptr)
    return std::nullopt;
  std::string out = "{\"type\":\"";
  out.append(type);
  out.append("\",\"challenge\":\"");
  out.append(encoded.data());
  out.append("\",\"origin\":\"");
  out.append(kFidoRelyingPartyId);
  out.append("\",\"crossOrigin\":false}");
  return out;
}

}  // namespace quorel::platform
