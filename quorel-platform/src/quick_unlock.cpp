/*
 * Keeps an RSA key per name in the user's keyring and signs with it only after polkit has
 * authorized the user, and seals 32-byte secrets that open again only in the same boot and logind
 * session. enroll stores the key, sign reads it, prompts and signs, and remove clears it. protect
 * and unprotect show no prompt: they use AES-256-GCM under a key from the keyring's session
 * collection, with boot and session ids as bound data. availability asks the same services without
 * a dialog. The methods keep no state between calls beyond the options; what lasts is in the
 * keyring.
 */
#include "quorel/platform/quick_unlock.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "quorel/core/values.hpp"
#include "glib_util.hpp"

namespace quorel::platform {

namespace {

using std::chrono::milliseconds;

// The schema name is part of what libsecret matches, so changing it would leave the items already
// stored unfound.
constexpr const char* kSchemaName = "org.quorel.Vedu.QuickUnlock";
constexpr const char* kKindSigning = "signing-key";
constexpr const char* kKindSession = "session-key";
constexpr const char* kSessionKeyName = "session";
constexpr const char* kSessionKeyLabel = "Quorel Vedu quick unlock session";
// This label is part of the bound data: any change to it makes existing blobs fail to open.
constexpr std::string_view kProtectLabel = "quorel/quick-unlock/protect/v1";
// First byte of a blob. The nonce follows at offset 1, the sealed secret at 13 and the tag at 45,
// which makes 1 + 12 + 32 + 16 = 61 bytes. A change to this layout needs a new version number, or
// old blobs would be read by the wrong offsets.
constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kTagSize = 16;

// Store, lookup and clear share this one schema, so they agree on the attributes that identify an
// item: the kind and the name. The null entry ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {kSchemaName,
                                 SECRET_SCHEMA_NONE,
                                 {{"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

// What `code` means depends on the operation: an errno value such as EINVAL, a GError code, or 0
// when there is nothing more to tell.
QuickUnlockFault os_fault(std::string op, std::int64_t code) {
  QuickUnlockFault f;
  f.kind = QuickUnlockFailure::Os;
  f.operation = std::move(op);
  f.code = code;
  return f;
}
QuickUnlockFault of(QuickUnlockFailure kind) {
  QuickUnlockFault f;
  f.kind = kind;
  return f;
}
QuickUnlockFault unavailable(QuickUnlockReason reason) {
  QuickUnlockFault f;
  f.kind = QuickUnlockFailure::Unavailable;
  f.reason = reason;
  return f;
}
QuickUnlockFault invalid_response(std::string text) {
  QuickUnlockFault f;
  f.kind = QuickUnlockFailure::InvalidResponse;
  f.text = std::move(text);
  return f;
}

// ---- The keyring ----

QuickUnlockFault keyring_fault(const char* op, const GError* error, GCancellable* cancel) {
  // Asked before the GError, because a cancelled call also sets one, and its code would hide that
  // the call was cut off.
  if (g_cancellable_is_cancelled(cancel)) return os_fault(op, ETIMEDOUT);
  return os_fault(op, error != nullptr ? error->code : 0);
}

// Has three outcomes: a fault, an empty optional when no item matches, or the bytes. Callers must
// test the outer result before the optional.
QuickUnlockResult<std::optional<core::SecretBytes>> keyring_lookup(const char* kind, const std::string& name,
                                                                   milliseconds limit) {
  GObj<GCancellable> cancel(g_cancellable_new());
  ErrorSlot error;
  SecretValue* value = nullptr;
  {
    // The inner block limits the deadline object's life to the keyring call itself.
    Deadline deadline(cancel.get(), limit);
    value = secret_password_lookup_binary_sync(schema(), cancel.get(), error.out(), "kind", kind, "name", name.c_str(),
                                               nullptr);
  }
  // Tested before the null check below: a null value means "no such item" only when no error was
  // set.
  if (error) return std::unexpected(keyring_fault("secret_password_lookup", error.get(), cancel.get()));
  if (value == nullptr) return std::optional<core::SecretBytes>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<core::SecretBytes> out(std::in_place);
  // The bytes belong to `value`, so they are copied out before the unref.
  out->assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
  secret_value_unref(value);
  return out;
}

// `collection` decides how long the item lives: the session collection loses it at log-out, the
// default one does not. An item with the same kind and name in that collection is replaced.
QuickUnlockResult<void> keyring_store(const char* kind, const std::string& name, const char* collection,
                                      const std::string& label, std::span<const std::uint8_t> bytes,
                                      milliseconds limit) {
  GObj<GCancellable> cancel(g_cancellable_new());
  ErrorSlot error;
  // libsecret copies the bytes into its own wiped memory.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                        static_cast<gssize>(bytes.size()), kSecretContentType);
  gboolean stored = FALSE;
  {
    Deadline deadline(cancel.get(), limit);
    stored = secret_password_store_binary_sync(schema(), collection, label.c_str(), value, cancel.get(), error.out(),
                                               "kind", kind, "name", name.c_str(), nullptr);
  }
  // Our reference is dropped before the result is looked at, so a failed store does not leak the
  // secret value.
  secret_value_unref(value);
  if (!stored) return std::unexpected(keyring_fault("secret_password_store", error.get(), cancel.get()));
  return {};
}

QuickUnlockResult<void> keyring_clear(const char* kind, const std::string& name, milliseconds limit) {
  GObj<GCancellable> cancel(g_cancellable_new());
  ErrorSlot error;
  {
    Deadline deadline(cancel.get(), limit);
    // The returned boolean is ignored on purpose: it is also false when nothing matched. Only a
    // set error counts, so clearing a missing key succeeds.
    secret_password_clear_sync(schema(), cancel.get(), error.out(), "kind", kind, "name", name.c_str(), nullptr);
  }
  if (error) return std::unexpected(keyring_fault("secret_password_clear", error.get(), cancel.get()));
  return {};
}

// Whether the Secret Service answers and keeps a session collection (items gone at log-out).
bool keyring_has_session_collection(milliseconds limit) {
  GObj<GCancellable> cancel(g_cancellable_new());
  // One deadline covers both calls below, so together they share a single limit.
  Deadline deadline(cancel.get(), limit);
  ErrorSlot error;
  // The error is not passed on: no service, a timeout and a missing collection all come out as
  // false.
  GObj<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, cancel.get(), error.out()));
  if (!service) return false;
  ErrorSlot alias_error;
  GObj<SecretCollection> session(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_SESSION,
                                                                  SECRET_COLLECTION_NONE, cancel.get(),
                                                                  alias_error.out()));
  return session != nullptr;
}

// ---- logind and polkit on the system bus ----

struct SessionInfo {
  std::string id;
  bool active = false;
  bool remote = false;
};

// Null when the bus cannot be reached. The reason is not collected, so each caller picks its own
// fault.
GObj<GDBusConnection> system_bus(milliseconds limit) {
  GObj<GCancellable> cancel(g_cancellable_new());
  Deadline deadline(cancel.get(), limit);
  return GObj<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SYSTEM, cancel.get(), nullptr));
}

// The logind session this process belongs to; none when logind does not know it.
std::optional<SessionInfo> logind_session(GDBusConnection* bus, milliseconds limit) {
  // The limit applies to each D-Bus call, and there are two: with 2 seconds the whole lookup may
  // take about 4.
  const int timeout = static_cast<int>(limit.count());
  Variant path(g_dbus_connection_call_sync(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "GetSessionByPID",
                                           g_variant_new("(u)", static_cast<guint32>(::getpid())),
                                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, nullptr));
  if (!path) return std::nullopt;
  const gchar* object = nullptr;
  // "&o" borrows the string from `path`, which therefore has to outlive the next call.
  g_variant_get(path.get(), "(&o)", &object);
  Variant all(g_dbus_connection_call_sync(bus, "org.freedesktop.login1", object, "org.freedesktop.DBus.Properties",
                                          "GetAll", g_variant_new("(s)", "org.freedesktop.login1.Session"),
                                          G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr,
                                          nullptr));
  if (!all) return std::nullopt;
  // The reply is a tuple with one member, and the property dictionary is that member.
  Variant dict(g_variant_get_child_value(all.get(), 0));
  SessionInfo info;
  const gchar* id = nullptr;
  gboolean flag = FALSE;
  // All three properties must be present with the expected type. A missing one makes the session
  // unknown, rather than letting a default pass for an answer. `id` points into `dict`, hence the
  // copy into `info`.
  if (!g_variant_lookup(dict.get(), "Id", "&s", &id) || id == nullptr || *id == '\0') return std::nullopt;
  info.id = id;
  if (!g_variant_lookup(dict.get(), "Active", "b", &flag)) return std::nullopt;
  info.active = flag != FALSE;
  if (!g_variant_lookup(dict.get(), "Remote", "b", &flag)) return std::nullopt;
  info.remote = flag != FALSE;
  return info;
}

// Challenge is read in two ways. After a check without interaction it means that a prompt would be
// needed, which availability accepts; after an interactive one it means that nobody took the
// prompt, which sign reports as unavailable.
enum class Verdict { Authorized, Challenge, Dismissed, Denied, NotKnown, PolkitCancelled, TimedOut, Error };

struct Check {
  Verdict verdict = Verdict::Error;
  std::int64_t code = 0;  // Error: the D-Bus error's code
};

// CheckAuthorization for our own connection's bus name: polkit itself finds the process, its
// user and its session behind the name, so nothing we say about ourselves is taken on trust.
Check polkit_check(GDBusConnection* bus, const std::string& action, bool interactive, milliseconds limit) {
  const gchar* unique = g_dbus_connection_get_unique_name(bus);
  // Without a bus name there is no subject to put to polkit.
  if (unique == nullptr) return {Verdict::NotKnown, 0};
  // g_variant_new consumes both builders when it builds the call's arguments, so neither needs to
  // be cleared afterwards.
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(unique));
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  std::array<std::uint8_t, 8> nonce{};
  (void)core::random_bytes(nonce);  // a clash only costs a wrong cancel, never a grant
  // The id is this prefix plus 16 hex digits, two per random byte: 0x3f adds "3f". The same string
  // is sent again if the check has to be cancelled.
  std::string cancellation = "quorel-";
  for (const auto b : nonce) {
    static constexpr char kHex[] = "0123456789abcdef";
    cancellation.push_back(kHex[b >> 4]);
    cancellation.push_back(kHex[b & 15]);
  }
  ErrorSlot error;
  // Flag 1 lets polkit show its dialog, while 0 only asks what the answer would be. The call
  // blocks while the dialog is open, so `limit` is also the time the user has to respond.
  Variant reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority",
      "CheckAuthorization",
      g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, action.c_str(), &details,
                    static_cast<guint32>(interactive ? 1 : 0), cancellation.c_str()),
      G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, error.out()));
  if (!reply) {
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      // The dialog may still be up: take it down, then answer.
      Variant ignored(g_dbus_connection_call_sync(
          bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
          "org.freedesktop.PolicyKit1.Authority", "CancelCheckAuthorization", g_variant_new("(s)", cancellation.c_str()),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
      return {Verdict::TimedOut, ETIMEDOUT};
    }
    if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      return {Verdict::NotKnown, 0};
    // Returns a newly allocated string, or null for an error that did not come from the remote
    // side; it is copied before being freed.
    gchar* remote = g_dbus_error_get_remote_error(error.get());
    const std::string name = remote != nullptr ? remote : "";
    g_free(remote);
    // Has to come before the prefix test below, which would match this name too and turn a cancel
    // into NotKnown.
    if (name == "org.freedesktop.PolicyKit1.Error.Cancelled") return {Verdict::PolkitCancelled, 0};
    // An action polkit does not know ("not registered") or a check it will not make for us.
    if (name.starts_with("org.freedesktop.PolicyKit1.Error.")) return {Verdict::NotKnown, 0};
    return {Verdict::Error, error.get()->code};
  }
  gboolean authorized = FALSE;
  gboolean challenge = FALSE;
  GVariant* answer_details = nullptr;
  g_variant_get(reply.get(), "((bb@a{ss}))", &authorized, &challenge, &answer_details);
  // The "@" format returned a new reference; `held` releases it on return, and `dismissed` points
  // into it until then.
  Variant held(answer_details);
  if (authorized) return {Verdict::Authorized, 0};
  const gchar* dismissed = nullptr;
  // Looked at before the challenge flag, so a dialog the user closed counts as Dismissed whatever
  // that flag says.
  if (g_variant_lookup(answer_details, "polkit.dismissed", "&s", &dismissed)) return {Verdict::Dismissed, 0};
  // With interaction allowed, a challenge left open means no agent took it.
  if (challenge) return {Verdict::Challenge, 0};
  return {Verdict::Denied, 0};
}

// ---- Keys ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Pkey key_from_der(std::span<const std::uint8_t> der) {
  // d2i advances the pointer it is given, so it gets a copy. The key type is detected from the
  // data and bad data gives null, which is why sign checks both.
  const unsigned char* p = der.data();
  return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

// PKCS#1 v1.5 with SHA-256: the same key and challenge always give the same bytes.
std::optional<core::SecretBytes> rsa_sign(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return std::nullopt;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return std::nullopt;
  std::size_t length = 0;
  // The first call, with no buffer, only asks for the largest size; the second writes the
  // signature and sets its real length, hence the resize. A 2048-bit key gives 256 bytes.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) return std::nullopt;
  core::SecretBytes signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) return std::nullopt;
  signature.resize(length);
  return signature;
}

bool rsa_verify(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  // Only 1 means a match: a wrong signature gives 0 and other failures may be negative, so a plain
  // truth test would accept some errors.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// This boot and this logind session, as the data every blob is bound to.
std::optional<std::string> binding(const std::filesystem::path& boot_id_path, const SessionInfo& session) {
  std::ifstream in(boot_id_path);
  std::string boot;
  // An empty boot id is refused, since blobs bound to it would no longer be tied to one boot.
  if (!std::getline(in, boot) || boot.empty()) return std::nullopt;
  std::string aad(kProtectLabel);
  // The zero bytes keep the fields apart: without them "ab" + "c" and "a" + "bc" would give the
  // same bound data.
  aad.push_back('\0');
  aad += boot;
  aad.push_back('\0');
  aad += session.id;
  return aad;
}

// AES-256-GCM; false on any failure (for opening: a blob of another binding or key).
bool gcm(bool seal, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, const std::string& aad,
         std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::span<std::uint8_t> tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int n = 0;
  // Only the cipher is chosen here. The nonce length has to be set before the nonce itself, so key
  // and nonce follow in a second init.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) return false;
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), seal ? 1 : 0) != 1) return false;
  // A null output buffer marks this input as bound data: it is authenticated but not encrypted, so
  // opening needs exactly the same string.
  if (EVP_CipherUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                       static_cast<int>(aad.size())) != 1)
    return false;
  // When opening, `out` already holds decrypted bytes before the tag has been checked. A caller
  // must throw them away if the function returns false.
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) return false;
  // The tag is an input when opening and must be in place before the final step, which checks it.
  // When sealing it exists only after that step and is read then.
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    return false;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &n) != 1) return false;
  if (seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    return false;
  return true;
}

// Makes one session key per log-in at most: two protects at once must not each store their own
// and leave the other's blob unreadable.
std::mutex session_key_lock;

}  // namespace

PolkitQuickUnlock::PolkitQuickUnlock(PolkitQuickUnlockOptions options) : options_(std::move(options)) {}

// Returns the reason why quick unlock cannot be used, or nothing when it can. It goes from the
// local user check over the bus and logind to polkit and the keyring, and stops at the first
// obstacle.
std::optional<QuickUnlockReason> PolkitQuickUnlock::availability() const {
  const std::uint32_t uid = options_.effective_uid.value_or(static_cast<std::uint32_t>(::geteuid()));
  // As root polkit's auth_self asks nothing that an unlocked desktop does not already give.
  if (uid == 0) return QuickUnlockReason::NotConfigured;
  auto bus = system_bus(options_.call_timeout);
  if (!bus) return QuickUnlockReason::NotConfigured;
  const auto session = logind_session(bus.get(), options_.call_timeout);
  if (!session) return QuickUnlockReason::NotConfigured;
  // Tested before `active`, so a remote session gets its own reason even when it is inactive too.
  if (session->remote) return QuickUnlockReason::RemoteSession;
  if (!session->active) return QuickUnlockReason::NotConfigured;
  // Runs without interaction, so asking for availability never opens a dialog. Authorized and
  // Challenge both count as usable; a denial, an unknown action or an error does not.
  const auto check = polkit_check(bus.get(), options_.action, false, options_.call_timeout);
  if (check.verdict != Verdict::Authorized && check.verdict != Verdict::Challenge) return QuickUnlockReason::NotConfigured;
  // protect keeps its key in the session collection, so without one it could not work.
  if (!keyring_has_session_collection(options_.call_timeout)) return QuickUnlockReason::NotConfigured;
  return std::nullopt;
}

// Makes a new key on each call and asks for no authorization. Enrolling a name again replaces its
// key, so signatures made for that name change.
QuickUnlockResult<void> PolkitQuickUnlock::enroll(std::string_view key_name) const {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!key) return std::unexpected(os_fault("EVP_PKEY_Q_keygen", 0));
  // With no buffer this only reports the length. The second call must write exactly that many
  // bytes, or the encoding counts as failed.
  const int length = i2d_PrivateKey(key.get(), nullptr);
  if (length <= 0) return std::unexpected(os_fault("i2d_PrivateKey", 0));
  core::SecretBytes der(static_cast<std::size_t>(length));
  // i2d moves the pointer past what it wrote, so it gets a copy and `der` keeps its own start.
  unsigned char* p = der.data();
  if (i2d_PrivateKey(key.get(), &p) != length) return std::unexpected(os_fault("i2d_PrivateKey", 0));
  const std::string name(key_name);
  // Goes to the default collection, because this key has to outlast the log-in, unlike the session
  // key.
  return keyring_store(kKindSigning, name, SECRET_COLLECTION_DEFAULT, name, der, options_.call_timeout);
}

QuickUnlockResult<core::SecretBytes> PolkitQuickUnlock::sign(std::string_view key_name,
                                                             std::span<const std::uint8_t> challenge) const {
  // The key first: a vault without one costs the user no prompt.
  auto der = keyring_lookup(kKindSigning, std::string(key_name), options_.call_timeout);
  if (!der) return std::unexpected(std::move(der.error()));
  // A missing key is its own fault, apart from a keyring that could not be read.
  if (!*der) return std::unexpected(of(QuickUnlockFailure::KeyMissing));
  Pkey key = key_from_der(**der);
  // The encoded key is dropped before the prompt, which may stay open for a long time; only the
  // parsed key remains.
  der->reset();
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return std::unexpected(invalid_response("chiave non leggibile"));

  auto bus = system_bus(options_.call_timeout);
  if (!bus) return std::unexpected(unavailable(QuickUnlockReason::NotConfigured));
  // Uses the longer-running prompt's own limit, not call_timeout, because a person has to answer.
  const auto check = polkit_check(bus.get(), options_.action, true, options_.prompt_timeout);
  // Each verdict is listed, and only Authorized goes on to the signature. A timeout is reported as
  // an Os fault with code ETIMEDOUT, while a dialog closed by the user becomes Cancelled.
  switch (check.verdict) {
    case Verdict::Authorized: break;
    case Verdict::Dismissed:
    case Verdict::PolkitCancelled: return std::unexpected(of(QuickUnlockFailure::Cancelled));
    case Verdict::Challenge:
    case Verdict::NotKnown: return std::unexpected(unavailable(QuickUnlockReason::NotConfigured));
    case Verdict::Denied: return std::unexpected(of(QuickUnlockFailure::Failed));
    case Verdict::TimedOut:
    case Verdict::Error: return std::unexpected(os_fault("CheckAuthorization", check.code));
  }

  auto signature = rsa_sign(key.get(), challenge);
  if (!signature) return std::unexpected(os_fault("EVP_DigestSign", 0));
  // The result is checked against the same key before it is handed out, so a signature that does
  // not verify is never returned.
  if (!rsa_verify(key.get(), challenge, *signature)) return std::unexpected(invalid_response("firma non verificata"));
  return std::move(*signature);
}

// Needs no authorization, and succeeds when there is no key under that name.
QuickUnlockResult<void> PolkitQuickUnlock::remove(std::string_view key_name) const {
  return keyring_clear(kKindSigning, std::string(key_name), options_.call_timeout);
}

QuickUnlockResult<core::SecretBytes> PolkitQuickUnlock::protect(std::span<const std::uint8_t> secret) const {
  // The blob has room for exactly 32 bytes, so a secret of 31 or 33 is refused with EINVAL rather
  // than padded or cut.
  if (secret.size() != kSecretSize) return std::unexpected(os_fault("protect", EINVAL));
  auto bus = system_bus(options_.call_timeout);
  if (!bus) return std::unexpected(os_fault("g_bus_get_sync", 0));
  const auto session = logind_session(bus.get(), options_.call_timeout);
  if (!session) return std::unexpected(os_fault("GetSessionByPID", 0));
  const auto aad = binding(options_.boot_id_path, *session);
  if (!aad) return std::unexpected(os_fault("boot_id", ENOENT));

  std::optional<core::SecretBytes> key;
  {
    // Held over lookup, store and second lookup, so another thread sees either no key or the
    // finished one. Encryption happens after the lock is released.
    std::lock_guard lock(session_key_lock);
    auto found = keyring_lookup(kKindSession, kSessionKeyName, options_.call_timeout);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      core::SecretArray<32> fresh;
      if (!core::random_bytes(fresh.span())) return std::unexpected(of(QuickUnlockFailure::Random));
      if (auto stored = keyring_store(kKindSession, kSessionKeyName, SECRET_COLLECTION_SESSION, kSessionKeyLabel,
                                      fresh.span(), options_.call_timeout);
          !stored)
        return std::unexpected(std::move(stored.error()));
      // What the keyring holds now is the key, whoever stored it.
      found = keyring_lookup(kKindSession, kSessionKeyName, options_.call_timeout);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) return std::unexpected(os_fault("secret_password_lookup", ENOENT));
    }
    key = std::move(**found);
  }
  // gcm passes the key as a bare pointer and AES-256 reads 32 bytes from it, so a shorter key
  // would be read past its end.
  if (key->size() != 32) return std::unexpected(os_fault("secret_password_lookup", EINVAL));

  core::SecretBytes blob(kQuickUnlockBlobSize);
  blob[0] = kBlobVersion;
  // A view into the blob, so the random bytes land in their final place and need no copying.
  const auto nonce = std::span(blob).subspan(1, kNonceSize);
  // All blobs of a log-in share one key, and GCM loses its protection if a nonce repeats under the
  // same key, so each blob draws a new one.
  if (!core::random_bytes(nonce)) return std::unexpected(of(QuickUnlockFailure::Random));
  if (!gcm(true, *key, nonce, *aad, secret, std::span(blob).subspan(1 + kNonceSize, kSecretSize),
           std::span(blob).subspan(1 + kNonceSize + kSecretSize, kTagSize)))
    return std::unexpected(os_fault("EVP_aes_256_gcm", 0));
  return blob;
}

// Gives an empty optional when the blob cannot be opened here, be it malformed, from another boot
// or session, or because the bus or logind did not answer. Only a failed keyring lookup is
// returned as a fault.
QuickUnlockResult<std::optional<core::SecretBytes>> PolkitQuickUnlock::unprotect(
    std::span<const std::uint8_t> blob) const {
  using Nothing = std::optional<core::SecretBytes>;
  // The size is tested first, so an empty blob is never indexed, and the fixed offsets below stay
  // inside it.
  if (blob.size() != kQuickUnlockBlobSize || blob[0] != kBlobVersion) return Nothing{};
  auto bus = system_bus(options_.call_timeout);
  if (!bus) return Nothing{};
  const auto session = logind_session(bus.get(), options_.call_timeout);
  if (!session) return Nothing{};
  // Built from the present boot and session, not read from the blob; a blob sealed under others
  // then fails its tag check.
  const auto aad = binding(options_.boot_id_path, *session);
  if (!aad) return Nothing{};
  auto key = keyring_lookup(kKindSession, kSessionKeyName, options_.call_timeout);
  if (!key) return std::unexpected(std::move(key.error()));
  // No session key: the user has logged out since, and every older blob is gone with it.
  if (!*key || (*key)->size() != 32) return Nothing{};
  core::SecretBytes secret(kSecretSize);
  core::SecretArray<kTagSize> tag;
  // gcm takes a writable span for the tag because sealing fills it in, while the blob is
  // read-only, so the 16 bytes at offset 45 are copied out.
  std::copy_n(blob.begin() + 1 + kNonceSize + kSecretSize, kTagSize, tag.span().begin());
  // On failure `secret` may hold unchecked bytes; it is dropped here and never reaches the caller.
  if (!gcm(false, **key, blob.subspan(1, kNonceSize), *aad, blob.subspan(1 + kNonceSize, kSecretSize), secret,
           tag.span()))
    return Nothing{};
  return Nothing{std::move(secret)};
}

}  // namespace quorel::platform
