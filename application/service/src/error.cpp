/*
 * Turns the failures of the core, storage, platform, hardware key, quick unlock, import and file
 * layers into one AppError: a display text and an ErrorKind that callers can branch on. Text and
 * kind are chosen separately, so errors that share a kind can still read differently. An error
 * that wraps another layer's error is passed on to that layer's converter, which keeps the more
 * exact kind. Opening a vault file is the special case: there the file system is probed for a
 * better explanation before a general message is given. The date parser at the end uses the same
 * fixed errors.
 */
#include "error_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace quorel::service {

// The version matters only for ApiTooOld; for the other reasons it is ignored.
std::string hardware_key_reason_diagnostic(records::HardwareKeyUnsupportedReason reason, std::uint32_t version) {
  using R = records::HardwareKeyUnsupportedReason;
  switch (reason) {
    case R::Os: return "Os";
    case R::ApiMissing: return "ApiMissing";
    case R::ApiTooOld: return "ApiTooOld { version: " + std::to_string(version) + " }";
    case R::Extension: return "Extension";
    case R::Transport: return "Transport";
  }
  // Reached only by a number outside the enumerators. The switch has no default, so that -Wswitch
  // can point out a reason added without a text; the other enum switches here follow the same
  // pattern.
  return "Os";
}

// Only Protocol, InvalidRequest and Os add the error's detail to the text, so whatever fills that
// field for these kinds is shown to the user.
std::string hardware_key_error_text(const HardwareKeyError& e) {
  using K = HardwareKeyErrorKind;
  switch (e.kind) {
    case K::Unsupported:
      return "chiave hardware non supportata (" + hardware_key_reason_diagnostic(e.reason, e.api_version) + ")";
    case K::Cancelled: return "operazione con la chiave hardware annullata";
    case K::Timeout: return "tempo scaduto in attesa della chiave hardware";
    case K::NoDevice: return "nessuna chiave hardware collegata";
    case K::MultipleDevices: return "più chiavi hardware collegate: lasciane collegata una sola";
    case K::NotRegistered: return "questa chiave hardware non è registrata per la cassaforte";
    case K::AlreadyRegistered: return "questa chiave hardware è già registrata";
    case K::PinRequired: return "serve il PIN della chiave hardware";
    case K::PinInvalid: return "PIN della chiave hardware errato";
    case K::PinBlocked: return "PIN della chiave hardware bloccato";
    case K::PinNotSet: return "la chiave hardware non ha un PIN impostato";
    case K::Protocol: return "risposta della chiave hardware non valida: " + e.detail;
    case K::InvalidRequest: return "richiesta alla chiave hardware non valida: " + e.detail;
    case K::Os: {
      // Large enough for the widest 64-bit code: "0x", 16 digits and the terminator take 19 bytes.
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(e.code));
      return "errore della chiave hardware: " + e.detail + " (codice " + hex + ")";
    }
    case K::Random: return "generatore casuale del sistema non disponibile";
  }
  return "errore della chiave hardware";
}

// Messages carry the error's own numbers and detail where the kind has them; the fields a kind
// does not use are not read.
std::string platform_error_text(const PlatformError& e) {
  using K = PlatformErrorKind;
  switch (e.kind) {
    case K::Os: return "operazione di sistema non riuscita: " + e.detail + " (codice " + std::to_string(e.code) + ")";
    case K::Keychain: return "portachiavi del sistema non disponibile: " + e.detail;
    case K::CorruptEntry: return "voce del portachiavi danneggiata o non riconosciuta";
    // The counter of the file comes first, then the one remembered on this device: found 3 and
    // seen 5 give "contatore 3, ultimo visto 5".
    case K::Rollback:
      return "la cassaforte è una copia più vecchia dell'ultima aperta su questo dispositivo (contatore " +
             std::to_string(e.found) + ", ultimo visto " + std::to_string(e.seen) + ")";
    case K::ClipboardBusy: return "gli appunti sono in uso da un altro programma: riprova";
    case K::ClearDelay: return "il tempo di svuotamento degli appunti deve essere tra 10 e 90 secondi";
    case K::UnsupportedWindow: return "tipo di finestra non supportato";
    case K::NotMainThread: return "operazione consentita solo dal thread principale";
    case K::Unsupported: return "funzione non disponibile su questo sistema operativo";
    case K::NoDataDir: return "cartella dei dati dell'utente non trovata";
    case K::InvalidVaultName: return "nome della cassaforte non valido: " + e.detail;
    case K::Io: return "errore di accesso ai file: " + e.detail;
    case K::Random: return "generatore casuale del sistema non disponibile";
    // The detail is optional for this kind; without it the colon is left out too, so the text does
    // not end in a dangling separator.
    case K::InvalidImage: return "immagine non valida" + (e.detail.empty() ? std::string() : ": " + e.detail);
    case K::HardwareKey: return hardware_key_error_text(e.hardware_key);
  }
  return "errore del sistema operativo";
}

// Code 0 and every code above 3 fall to the default, so an unknown number still gives a usable
// word.
std::string_view quick_unlock_reason_text(std::uint8_t reason) noexcept {
  switch (reason) {
    case 1: return "not_implemented";
    case 2: return "not_configured";
    case 3: return "remote_session";
    default: return "os";
  }
}

// The reason of Unavailable is a bare number and is put into words first: reason 3 ends the
// message with "(remote_session)".
std::string quick_unlock_error_text(const QuickUnlockError& e) {
  using K = QuickUnlockErrorKind;
  switch (e.kind) {
    case K::Unavailable:
      return "sblocco rapido non disponibile su questo computer (" + std::string(quick_unlock_reason_text(e.reason)) +
             ")";
    case K::Cancelled: return "operazione annullata dall'utente";
    case K::KeyMissing: return "chiave dello sblocco rapido assente";
    case K::LockedOut: return "verifica dell'identità bloccata dal sistema: riprova più tardi";
    case K::Failed: return "verifica dell'identità non riuscita";
    case K::InvalidResponse: return "risposta non valida della verifica dell'identità: " + e.text;
    case K::Os: return "errore del sistema nello sblocco rapido (" + e.operation + ", " + std::to_string(e.code) + ")";
    case K::Random: return "generatore casuale del sistema non disponibile";
  }
  return "sblocco rapido non riuscito";
}

// The fixed errors keep each text and kind in one place, so that the same condition reads the same
// wherever it is raised.
AppError vault_locked_error() { return {"la cassaforte è bloccata", ErrorKind::Locked}; }
AppError unlock_failed_error() {
  // One message covers wrong credentials and altered data, without saying which it was.
  return {"sblocco non riuscito: credenziali errate o dati alterati", ErrorKind::UnlockFailed};
}
AppError secret_key_missing_error() {
  return {"Chiave segreta assente dal portachiavi di questo dispositivo", ErrorKind::SecretKeyMissing};
}
AppError hardware_key_required_error() {
  return {"la cassaforte richiede la chiave hardware", ErrorKind::HardwareKeyRequired};
}
AppError hardware_key_downgrade_error() {
  return {"su questo dispositivo la cassaforte richiedeva la chiave hardware, ma questo file no",
          ErrorKind::HardwareKeyDowngrade};
}
AppError cancelled_error() { return {"operazione annullata dall'utente", ErrorKind::Cancelled}; }
AppError new_secret_key_missing_error() { return {"nuova Chiave segreta mancante", ErrorKind::Internal}; }
AppError slot_missing_error() { return {"slot della chiave scomparso", ErrorKind::Internal}; }
AppError sync_unreachable_error() {
  return {"server della sincronizzazione non raggiungibile", ErrorKind::SyncOffline};
}
AppError request_encode_error() { return {"richiesta non serializzabile", ErrorKind::Internal}; }
AppError invalid_date_error() { return {"data non valida (AAAA-MM-GG)", ErrorKind::InvalidInput}; }

// The text comes from the core layer unchanged; only the kind is decided here.
AppError app_error_from_core(const core::CoreError& e) {
  using C = core::CoreErrorKind;
  // The starting value stays in force only for a number outside the enumerators.
  ErrorKind kind = ErrorKind::Internal;
  switch (e.kind) {
    // Decrypt, QuickUnlockExpired and InvalidSecretKey all become UnlockFailed, so code that looks
    // at the kind alone cannot tell them apart. An invalid recovery code keeps a kind of its own.
    case C::Decrypt: kind = ErrorKind::UnlockFailed; break;
    case C::KdfParams: kind = ErrorKind::Internal; break;
    case C::Kdf: kind = ErrorKind::Internal; break;
    case C::PasswordTooShort: kind = ErrorKind::WeakPassword; break;
    case C::HardwareKeyRequired: kind = ErrorKind::HardwareKeyRequired; break;
    case C::QuickUnlockExpired: kind = ErrorKind::UnlockFailed; break;
    case C::InvalidSecretKey: kind = ErrorKind::UnlockFailed; break;
    case C::InvalidRecoveryCode: kind = ErrorKind::RecoveryCodeInvalid; break;
    case C::Format: kind = ErrorKind::Internal; break;
    case C::UnsupportedVersion: kind = ErrorKind::Unsupported; break;
    case C::Integrity: kind = ErrorKind::Internal; break;
    case C::Rng: kind = ErrorKind::Internal; break;
    case C::BackupIo: kind = ErrorKind::Io; break;
    case C::WeakPassword: kind = ErrorKind::WeakPassword; break;
    case C::GeneratorOptions: kind = ErrorKind::InvalidInput; break;
    case C::Signature: kind = ErrorKind::Internal; break;
  }
  return {core::core_error_text(e), kind};
}

// Works like the core conversion, with the text taken from the storage layer.
AppError app_error_from_storage(const storage::StorageError& e) {
  using S = storage::StorageErrorKind;
  ErrorKind kind = ErrorKind::Internal;
  switch (e.kind) {
    // Returns at once with the wrapped core error, so a WeakPassword raised below storage arrives
    // as WeakPassword and not as a general storage failure.
    case S::Core: return app_error_from_core(e.core);
    case S::Sqlite: kind = ErrorKind::Internal; break;
    case S::Io: kind = ErrorKind::Io; break;
    case S::NotAVault: kind = ErrorKind::InvalidInput; break;
    case S::Corrupt: kind = ErrorKind::Internal; break;
    case S::NewerFormat: kind = ErrorKind::Unsupported; break;
    case S::FileExists: kind = ErrorKind::AlreadyExists; break;
    case S::NotFound: kind = ErrorKind::NotFound; break;
    case S::Rollback: kind = ErrorKind::Rollback; break;
    case S::ModifiedElsewhere: kind = ErrorKind::Internal; break;
    // A vault in use counts as Io, while ModifiedElsewhere above is Internal: only their texts
    // describe the actual condition.
    case S::InUse: kind = ErrorKind::Io; break;
    case S::Invalid: kind = ErrorKind::InvalidInput; break;
    case S::UnlockMethodInactive: kind = ErrorKind::Unsupported; break;
    case S::LastPrimarySlot: kind = ErrorKind::InvalidInput; break;
    case S::NewPasswordNeeded: kind = ErrorKind::InvalidInput; break;
    // Both backup failures, too large and not verified, share BackupInvalid.
    case S::BackupTooLarge: kind = ErrorKind::BackupInvalid; break;
    case S::BackupVerify: kind = ErrorKind::BackupInvalid; break;
  }
  return {storage::storage_error_text(e), kind};
}

AppError app_error_from_platform(const PlatformError& e) {
  using P = PlatformErrorKind;
  ErrorKind kind = ErrorKind::Internal;
  switch (e.kind) {
    // Handed over whole, because the hardware key conversion has a separate kind for most of its
    // cases, such as a wrong or a blocked PIN, that one platform kind would lose.
    case P::HardwareKey: return app_error_from_hardware_key(e.hardware_key);
    case P::Os: kind = ErrorKind::Internal; break;
    case P::Keychain: kind = ErrorKind::Internal; break;
    case P::CorruptEntry: kind = ErrorKind::Internal; break;
    case P::Rollback: kind = ErrorKind::Rollback; break;
    case P::ClipboardBusy: kind = ErrorKind::Io; break;
    case P::ClearDelay: kind = ErrorKind::InvalidInput; break;
    case P::UnsupportedWindow: kind = ErrorKind::Unsupported; break;
    case P::NotMainThread: kind = ErrorKind::Internal; break;
    case P::Unsupported: kind = ErrorKind::Unsupported; break;
    case P::NoDataDir: kind = ErrorKind::Io; break;
    case P::InvalidVaultName: kind = ErrorKind::InvalidInput; break;
    case P::Io: kind = ErrorKind::Io; break;
    case P::Random: kind = ErrorKind::Internal; break;
    case P::InvalidImage: kind = ErrorKind::InvalidInput; break;
  }
  return {platform_error_text(e), kind};
}

// Also reached through app_error_from_platform when a platform error wraps a hardware key error,
// so a change of kind here affects both routes.
AppError app_error_from_hardware_key(const HardwareKeyError& e) {
  using H = HardwareKeyErrorKind;
  ErrorKind kind = ErrorKind::HardwareKeyError;
  switch (e.kind) {
    case H::Unsupported: kind = ErrorKind::HardwareKeyUnsupported; break;
    case H::Cancelled:
    // A timeout is treated like a cancellation by the user; the text still tells the two apart.
    case H::Timeout: kind = ErrorKind::HardwareKeyCancelled; break;
    case H::NoDevice: kind = ErrorKind::HardwareKeyNoDevice; break;
    case H::MultipleDevices: kind = ErrorKind::HardwareKeyMultipleDevices; break;
    case H::NotRegistered: kind = ErrorKind::HardwareKeyNotRegistered; break;
    case H::AlreadyRegistered: kind = ErrorKind::HardwareKeyAlreadyRegistered; break;
    case H::PinRequired: kind = ErrorKind::HardwareKeyPinRequired; break;
    case H::PinInvalid: kind = ErrorKind::HardwareKeyPinInvalid; break;
    case H::PinBlocked: kind = ErrorKind::HardwareKeyPinBlocked; break;
    case H::PinNotSet: kind = ErrorKind::HardwareKeyPinNotSet; break;
    case H::Protocol:
    case H::InvalidRequest:
    case H::Os:
    // These four have no kind of their own and differ only in their text.
    case H::Random: kind = ErrorKind::HardwareKeyError; break;
  }
  return {hardware_key_error_text(e), kind};
}

AppError app_error_from_quick_unlock(const QuickUnlockError& e) {
  using Q = QuickUnlockErrorKind;
  ErrorKind kind = ErrorKind::QuickUnlockFailed;
  switch (e.kind) {
    case Q::Unavailable: kind = ErrorKind::QuickUnlockUnavailable; break;
    case Q::Cancelled: kind = ErrorKind::Cancelled; break;
    // A missing key gets a different kind from a failed check, so that a caller can ask for the
    // password instead of offering another try.
    case Q::KeyMissing: kind = ErrorKind::QuickUnlockPasswordRequired; break;
    case Q::LockedOut:
    case Q::Failed:
    case Q::InvalidResponse:
    case Q::Os: kind = ErrorKind::QuickUnlockFailed; break;
    // A failing random generator is Internal here too, as it is in the core and platform
    // conversions.
    case Q::Random: kind = ErrorKind::Internal; break;
  }
  return {quick_unlock_error_text(e), kind};
}

// Only a failure of kind Export is Internal; every other import error is put down to the input.
AppError app_error_from_import(const ImportError& e) {
  return {import_error_format(e), e.kind == ImportErrorKind::Export ? ErrorKind::Internal : ErrorKind::InvalidInput};
}

namespace {

// The short descriptions of I/O error categories, as a user-facing suffix.
struct IoCategory {
  // Null when there is no short description; the caller then uses the system's own message.
  const char* text;
  ErrorKind kind;
};

// The values below are errno numbers, which only the generic and system categories use on this
// platform. In another category the same number means something else: a 2 there must not be read
// as ENOENT.
IoCategory io_category(std::error_code ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return {nullptr, ErrorKind::Io};
  switch (ec.value()) {
    // Only a missing and an already existing entry get a kind of their own; the remaining codes
    // differ by text alone.
    case ENOENT: return {"entity not found", ErrorKind::NotFound};
    case EEXIST: return {"entity already exists", ErrorKind::AlreadyExists};
    case EACCES:
    case EPERM: return {"permission denied", ErrorKind::Io};
    case EINTR: return {"operation interrupted", ErrorKind::Io};
    case EAGAIN: return {"operation would block", ErrorKind::Io};
    case EINVAL: return {"invalid input parameter", ErrorKind::Io};
    case ENOSPC: return {"no storage space", ErrorKind::Io};
    case EROFS: return {"read-only filesystem or storage medium", ErrorKind::Io};
    case EISDIR: return {"is a directory", ErrorKind::Io};
    case ENOTDIR: return {"not a directory", ErrorKind::Io};
    case ENOTEMPTY: return {"directory not empty", ErrorKind::Io};
    case EBUSY: return {"resource busy", ErrorKind::Io};
    case ETIMEDOUT: return {"timed out", ErrorKind::Io};
    case EXDEV: return {"cross-device link or rename", ErrorKind::Io};
    case ENAMETOOLONG: return {"invalid filename", ErrorKind::Io};
    case EFBIG: return {"file too large", ErrorKind::Io};
    default: return {nullptr, ErrorKind::Io};
  }
}

}  // namespace

// For example, ENOENT gives "errore di lettura o scrittura: entity not found" with kind NotFound.
AppError app_error_from_io(std::error_code ec) {
  const auto category = io_category(ec);
  std::string text = "errore di lettura o scrittura: ";
  text += category.text != nullptr ? std::string(category.text) : ec.message();
  return {std::move(text), category.kind};
}

// Other breach errors keep the core's text and count as Io.
AppError breach_error_text(BreachError e) {
  // A fetch is cancelled only because the vault was locked meanwhile.
  if (e == BreachError::Cancelled) return vault_locked_error();
  return {std::string(core::breach_error_text(e)), ErrorKind::Io};
}

namespace {

// Follows links and reads every failure of stat as absent, including a folder that may not be
// searched.
bool exists_beside(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0;
}

// Why SQLite could not open a file that may well be a sound vault: it says only "unable to open",
// and a person told "damaged" may delete a good vault. Only what a probe of the files shows.
std::optional<AppError> vault_file_access_error(const std::filesystem::path& path) {
  // The empty suffix stands for the vault itself; the other two are SQLite's write-ahead log and
  // its shared-memory index.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = path.native() + suffix;
    // Opened only to learn whether reading is allowed. O_NONBLOCK keeps the call from hanging if a
    // FIFO lies at that name.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno == EACCES || errno == EPERM) {
      // Only a refusal counts as an explanation. A missing file, normal for the two companions, is
      // passed over and the loop goes on.
      return AppError{
          "permesso negato: questo utente non può leggere il file della cassaforte o i file -wal e -shm accanto",
          ErrorKind::Io};
    }
  }
  // With a log beside it a reader needs the -shm too, and makes it when it is missing: not in a
  // folder it cannot write.
  const std::string base = path.native();
  // Reached only when no open was refused, so a file denied to this user has already been reported
  // as such.
  if (exists_beside(base + "-wal") && !exists_beside(base + "-shm")) {
    // A bare file name has an empty parent path, which access would reject as not found; "." names
    // the folder really meant.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // errno is looked at as well, so that a folder that is missing, for example, is not reported
    // as read-only.
    if (::access(folder.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM))
      return AppError{
          "cartella in sola lettura: per leggere la cassaforte serve il file -shm accanto, che manca e qui non si può creare",
          ErrorKind::Io};
  }
  // Nothing found: the caller falls back on its general message.
  return std::nullopt;
}

}  // namespace

// The probe has to come before the general message, which also covers Sqlite and would otherwise
// hide the cause. Kinds outside the three merged below, such as NewerFormat or InUse, keep their
// own text and kind.
AppError vault_file_open_error(const storage::StorageError& e, const std::filesystem::path& path) {
  using S = storage::StorageErrorKind;
  if (e.kind == S::Sqlite) {
    if (auto cause = vault_file_access_error(path)) return std::move(*cause);
  }
  if (e.kind == S::Sqlite || e.kind == S::NotAVault || e.kind == S::Corrupt)
    return {"il file non è una cassaforte di Quorel Vedu o è danneggiato", ErrorKind::InvalidInput};
  return app_error_from_storage(e);
}

// For "2024-05-17", positions 5 to 7 give 5: leading zeros are accepted, signs and spaces are not.
// The range of a month or a day is not checked here.
AppResult<std::uint16_t> date_part_parse(std::string_view text, std::size_t start, std::size_t end) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so a position on one lies inside a character.
  // The end of the text is a boundary as well, and is tested first so that text[pos] is never read
  // there.
  auto boundary = [&](std::size_t pos) {
    if (pos == text.size()) return true;
    if (pos > text.size()) return false;
    return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
  };
  // After this check every index in the loop lies inside the text.
  if (start >= end || end > text.size() || !boundary(start) || !boundary(end)) return std::unexpected(invalid_date_error());
  std::uint32_t value = 0;
  for (std::size_t i = start; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected(invalid_date_error());
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the value is at most 65,535 before the next multiplication and
    // 655,359 after it, which fits in 32 bits: a long run of digits cannot wrap round to a small
    // number. "65536" fails at its last digit.
    if (value > 0xFFFF) return std::unexpected(invalid_date_error());
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace quorel::service
