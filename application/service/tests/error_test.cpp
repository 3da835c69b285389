/*
 * Pins the conversion of lower-layer errors (core, storage, platform, hardware key, quick unlock,
 * import, breach lookup and I/O) into an AppError, which pairs a kind with an Italian message.
 * Most tests walk a table of source kind and expected kind, build an error from the source kind
 * and pass it to the converter for that layer. Errors that wrap another layer's error are checked
 * apart, since the inner error decides the result. The last two tests cover the answer for a vault
 * file that fails to open and the parsing of date parts by byte range. No state is shared between
 * tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "error_internal.hpp"
#include "print.hpp"

namespace quorel::service {
namespace {

using core::CoreError;
using core::CoreErrorKind;
using storage::StorageError;
using storage::StorageErrorKind;

TEST(AppErrorConversion, CoreTable) {
  // Only the rows listed here are checked: a new enumerator passes unnoticed until it gets its own
  // row.
  const std::pair<CoreErrorKind, ErrorKind> table[] = {
      {CoreErrorKind::Decrypt, ErrorKind::UnlockFailed},
      {CoreErrorKind::KdfParams, ErrorKind::Internal},
      {CoreErrorKind::Kdf, ErrorKind::Internal},
      {CoreErrorKind::PasswordTooShort, ErrorKind::WeakPassword},
      {CoreErrorKind::HardwareKeyRequired, ErrorKind::HardwareKeyRequired},
      {CoreErrorKind::QuickUnlockExpired, ErrorKind::UnlockFailed},
      {CoreErrorKind::InvalidSecretKey, ErrorKind::UnlockFailed},
      {CoreErrorKind::InvalidRecoveryCode, ErrorKind::RecoveryCodeInvalid},
      {CoreErrorKind::Format, ErrorKind::Internal},
      {CoreErrorKind::UnsupportedVersion, ErrorKind::Unsupported},
      {CoreErrorKind::Integrity, ErrorKind::Internal},
      {CoreErrorKind::Rng, ErrorKind::Internal},
      {CoreErrorKind::BackupIo, ErrorKind::Io},
      {CoreErrorKind::WeakPassword, ErrorKind::WeakPassword},
      {CoreErrorKind::GeneratorOptions, ErrorKind::InvalidInput},
      {CoreErrorKind::Signature, ErrorKind::Internal},
  };
  for (const auto& [from, to] : table) {
    const CoreError e(from);
    const auto app = app_error_from_core(e);
    // EXPECT lets the loop go on after a mismatch, and the streamed number tells which source kind
    // failed.
    EXPECT_EQ(app.kind, to) << static_cast<int>(from);
    // The expected text comes from the same error object, so the conversion must pass the core's
    // wording through unchanged, while rewording it in the core needs no edit here.
    EXPECT_EQ(app.message, core::core_error_text(e));
  }
}

TEST(AppErrorConversion, StorageTable) {
  const std::pair<StorageErrorKind, ErrorKind> table[] = {
      {StorageErrorKind::Sqlite, ErrorKind::Internal},
      {StorageErrorKind::Io, ErrorKind::Io},
      {StorageErrorKind::NotAVault, ErrorKind::InvalidInput},
      {StorageErrorKind::Corrupt, ErrorKind::Internal},
      {StorageErrorKind::NewerFormat, ErrorKind::Unsupported},
      {StorageErrorKind::FileExists, ErrorKind::AlreadyExists},
      {StorageErrorKind::NotFound, ErrorKind::NotFound},
      {StorageErrorKind::Rollback, ErrorKind::Rollback},
      {StorageErrorKind::ModifiedElsewhere, ErrorKind::Internal},
      {StorageErrorKind::InUse, ErrorKind::Io},
      {StorageErrorKind::Invalid, ErrorKind::InvalidInput},
      {StorageErrorKind::UnlockMethodInactive, ErrorKind::Unsupported},
      {StorageErrorKind::LastPrimarySlot, ErrorKind::InvalidInput},
      {StorageErrorKind::NewPasswordNeeded, ErrorKind::InvalidInput},
      {StorageErrorKind::BackupTooLarge, ErrorKind::BackupInvalid},
      {StorageErrorKind::BackupVerify, ErrorKind::BackupInvalid},
  };
  for (const auto& [from, to] : table) {
    // Only the kind is set and the other fields keep their defaults, so the text compared below is
    // the one for an error without details.
    StorageError e;
    e.kind = from;
    const auto app = app_error_from_storage(e);
    EXPECT_EQ(app.kind, to) << static_cast<int>(from);
    EXPECT_EQ(app.message, storage::storage_error_text(e));
  }
  // A wrapped core error goes through the core table with the core's text.
  const auto wrapped = app_error_from_storage(StorageError(CoreError(CoreErrorKind::Decrypt)));
  // Whole AppErrors are compared, so the storage layer may add no prefix of its own: a wrapped
  // Decrypt must give UnlockFailed, as in the core table, and not a storage kind.
  EXPECT_EQ(wrapped, app_error_from_core(CoreError(CoreErrorKind::Decrypt)));
}

TEST(AppErrorConversion, PlatformTable) {
  using P = PlatformErrorKind;
  // HardwareKey has no row because its result depends on the error nested inside it; it is checked
  // at the end of this test.
  const std::pair<P, ErrorKind> table[] = {
      {P::Os, ErrorKind::Internal},          {P::Keychain, ErrorKind::Internal},
      {P::CorruptEntry, ErrorKind::Internal}, {P::Rollback, ErrorKind::Rollback},
      {P::ClipboardBusy, ErrorKind::Io},      {P::ClearDelay, ErrorKind::InvalidInput},
      {P::UnsupportedWindow, ErrorKind::Unsupported}, {P::NotMainThread, ErrorKind::Internal},
      {P::Unsupported, ErrorKind::Unsupported}, {P::NoDataDir, ErrorKind::Io},
      {P::InvalidVaultName, ErrorKind::InvalidInput}, {P::Io, ErrorKind::Io},
      {P::Random, ErrorKind::Internal},       {P::InvalidImage, ErrorKind::InvalidInput},
  };
  for (const auto& [from, to] : table) {
    // Only the kind is compared in this loop; the texts that carry data are checked one by one
    // below.
    EXPECT_EQ(app_error_from_platform(PlatformError::of(from)).kind, to) << static_cast<int>(from);
  }
  EXPECT_EQ(app_error_from_platform(PlatformError::keychain("bus assente")).message,
            "portachiavi del sistema non disponibile: bus assente");
  // The argument order matters: the first number is the last counter seen on this device (9), the
  // second the one found in the vault (4). Swapping them would turn the message around.
  EXPECT_EQ(app_error_from_platform(PlatformError::rollback(9, 4)).message,
            "la cassaforte è una copia più vecchia dell'ultima aperta su questo dispositivo (contatore 4, ultimo visto 9)");
  PlatformError wrapped = PlatformError::of(P::HardwareKey);
  // The nested kind must survive the wrapping: PinBlocked comes out as HardwareKeyPinBlocked, not
  // as a general platform error.
  wrapped.hardware_key.kind = HardwareKeyErrorKind::PinBlocked;
  EXPECT_EQ(app_error_from_platform(wrapped).kind, ErrorKind::HardwareKeyPinBlocked);
}

TEST(AppErrorConversion, HardwareKeyTable) {
  using H = HardwareKeyErrorKind;
  // Several sources share one result: a timeout counts as a cancellation, and the last four rows
  // collapse into HardwareKeyError. The PIN states stay distinct, so a caller can tell a wrong PIN
  // from a blocked or unset one.
  const std::pair<H, ErrorKind> table[] = {
      {H::Unsupported, ErrorKind::HardwareKeyUnsupported},
      {H::Cancelled, ErrorKind::HardwareKeyCancelled},
      {H::Timeout, ErrorKind::HardwareKeyCancelled},
      {H::NoDevice, ErrorKind::HardwareKeyNoDevice},
      {H::MultipleDevices, ErrorKind::HardwareKeyMultipleDevices},
      {H::NotRegistered, ErrorKind::HardwareKeyNotRegistered},
      {H::AlreadyRegistered, ErrorKind::HardwareKeyAlreadyRegistered},
      {H::PinRequired, ErrorKind::HardwareKeyPinRequired},
      {H::PinInvalid, ErrorKind::HardwareKeyPinInvalid},
      {H::PinBlocked, ErrorKind::HardwareKeyPinBlocked},
      {H::PinNotSet, ErrorKind::HardwareKeyPinNotSet},
      {H::Protocol, ErrorKind::HardwareKeyError},
      {H::InvalidRequest, ErrorKind::HardwareKeyError},
      {H::Os, ErrorKind::HardwareKeyError},
      {H::Random, ErrorKind::HardwareKeyError},
  };
  for (const auto& [from, to] : table) {
    EXPECT_EQ(app_error_from_hardware_key({from, {}}).kind, to) << static_cast<int>(from);
  }
  EXPECT_EQ(app_error_from_hardware_key({H::Cancelled, {}}).message, "operazione con la chiave hardware annullata");
}

TEST(AppErrorConversion, QuickUnlockImportAndBreachTables) {
  using Q = QuickUnlockErrorKind;
  const std::pair<Q, ErrorKind> table[] = {
      {Q::Unavailable, ErrorKind::QuickUnlockUnavailable}, {Q::Cancelled, ErrorKind::Cancelled},
      {Q::KeyMissing, ErrorKind::QuickUnlockPasswordRequired}, {Q::LockedOut, ErrorKind::QuickUnlockFailed},
      {Q::Failed, ErrorKind::QuickUnlockFailed}, {Q::InvalidResponse, ErrorKind::QuickUnlockFailed},
      {Q::Os, ErrorKind::QuickUnlockFailed},     {Q::Random, ErrorKind::Internal},
  };
  for (const auto& [from, to] : table) {
    QuickUnlockError e;
    e.kind = from;
    EXPECT_EQ(app_error_from_quick_unlock(e).kind, to) << static_cast<int>(from);
  }
  // These import failures all give InvalidInput; Export, checked next, is the exception and gives
  // Internal.
  for (auto k : {ImportErrorKind::TooLarge, ImportErrorKind::NotUtf8, ImportErrorKind::UnknownFormat,
                 ImportErrorKind::Encrypted, ImportErrorKind::Invalid, ImportErrorKind::Mapping,
                 ImportErrorKind::TooManyEntries}) {
    EXPECT_EQ(app_error_from_import({k, {}}).kind, ErrorKind::InvalidInput);
  }
  EXPECT_EQ(app_error_from_import({ImportErrorKind::Export, {}}),
            (AppError{"esportazione non riuscita", ErrorKind::Internal}));
  EXPECT_EQ(app_error_from_import({ImportErrorKind::TooLarge, {}}).message, "il file è troppo grande (massimo 50 MiB)");
  EXPECT_EQ(service::breach_error_text(BreachError::Unreachable),
            (AppError{"servizio delle password trapelate non raggiungibile", ErrorKind::Io}));
  EXPECT_EQ(service::breach_error_text(BreachError::BadResponse),
            (AppError{"risposta del servizio delle password trapelate non valida", ErrorKind::Io}));
  // A cancelled lookup answers with the same error as a locked vault, whereas the two failures
  // above are Io.
  EXPECT_EQ(service::breach_error_text(BreachError::Cancelled), vault_locked_error());
}

TEST(AppErrorConversion, IoErrors) {
  // The expected wording differs from the C library's text for ENOENT, so the message cannot
  // simply be taken from the error code's own message().
  EXPECT_EQ(app_error_from_io({ENOENT, std::generic_category()}),
            (AppError{"errore di lettura o scrittura: entity not found", ErrorKind::NotFound}));
  EXPECT_EQ(app_error_from_io({EEXIST, std::generic_category()}).kind, ErrorKind::AlreadyExists);
  // EACCES has no kind of its own and falls under Io; only its text tells it apart.
  EXPECT_EQ(app_error_from_io({EACCES, std::generic_category()}),
            (AppError{"errore di lettura o scrittura: permission denied", ErrorKind::Io}));
}

// Files this user can read in a folder it can write: nothing but the file itself is to blame. (The
// causes a probe of the files names are in the registry's tests, on real files.)
TEST(AppErrorConversion, ChosenVaultFile) {
  const std::filesystem::path readable = "/proc/self/cmdline";
  for (const auto& path : {readable, std::filesystem::path("/nessuna/cartella/x.quorel")}) {
    // In StorageTable, Sqlite and Corrupt become Internal. For a file being opened, all three
    // kinds must give this one InvalidInput answer, both for an existing path and for one in a
    // folder that does not exist.
    for (auto k : {StorageErrorKind::Sqlite, StorageErrorKind::NotAVault, StorageErrorKind::Corrupt}) {
      StorageError e;
      e.kind = k;
      EXPECT_EQ(vault_file_open_error(e, path),
                (AppError{"il file non è una cassaforte di Quorel Vedu o è danneggiato", ErrorKind::InvalidInput}))
          << path;
    }
  }
  const auto newer = StorageError::newer_format(2, 1);
  // A newer format keeps its ordinary conversion, so a sound vault is not reported as damaged.
  EXPECT_EQ(vault_file_open_error(newer, readable), app_error_from_storage(newer));
  EXPECT_EQ(vault_file_open_error(newer, readable).kind, ErrorKind::Unsupported);
}

TEST(DatePartParse, Ranges) {
  // Ranges are byte offsets with the end excluded: 0 to 4 covers "2024", 5 to 7 covers "02", which
  // parses to 2, and 8 to 10 ends exactly at the string's length.
  EXPECT_EQ(date_part_parse("2024-02-29", 0, 4), std::uint16_t{2024});
  EXPECT_EQ(date_part_parse("2024-02-29", 5, 7), std::uint16_t{2});
  EXPECT_EQ(date_part_parse("2024-02-29", 8, 10), std::uint16_t{29});
  const auto bad = invalid_date_error();
  EXPECT_EQ(date_part_parse("2024-0a-29", 5, 7).error(), bad);
  // An empty range is an error, not zero; the next two lines refuse a reversed range and an end of
  // 11 in a 10-byte string.
  EXPECT_EQ(date_part_parse("2024-02-29", 5, 5).error(), bad);
  EXPECT_EQ(date_part_parse("2024-02-29", 7, 5).error(), bad);
  EXPECT_EQ(date_part_parse("2024-02-29", 8, 11).error(), bad);
  // "é" takes bytes 5 and 6: a range that starts or ends inside it is refused.
  EXPECT_EQ(date_part_parse("2024-\xC3\xA9-2", 6, 8).error(), bad);
  // Bytes 4 and 5 are the hyphen and the first half of "é", so this range ends inside the
  // character; the one before starts at its second half.
  EXPECT_EQ(date_part_parse("2024-\xC3\xA9-2", 4, 6).error(), bad);
  EXPECT_EQ(bad.message, "data non valida (AAAA-MM-GG)");
}

}  // namespace
}  // namespace quorel::service
