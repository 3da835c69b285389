/*
 * Builds storage errors, compares them and renders them as Italian text for the user. Each factory
 * here starts from `of` with a kind and fills in the fields that go with it; the kind then selects
 * the sentence, and those fields supply its variable parts. Rendering appends to a string the
 * caller owns, and the overload that returns a string wraps that same path.
 */
#include "quorel/storage/error.hpp"

#include <string_view>

namespace quorel::storage {

namespace {
// A null `detail` becomes an empty view, since building a string_view from a null pointer is
// undefined. The view borrows the characters and copies nothing.
std::string_view or_empty(const char* s) { return s ? std::string_view(s) : std::string_view(); }
}  // namespace

StorageError StorageError::sqlite(int code, std::string message) {
  StorageError e = of(StorageErrorKind::Sqlite);
  e.sqlite_code = code;
  e.message = std::move(message);
  return e;
}

// An empty `message` is replaced by the code's own description, so the rendered text still says
// what failed after its prefix.
StorageError StorageError::io_error(std::error_code code, std::string message) {
  StorageError e = of(StorageErrorKind::Io);
  e.io = code;
  e.message = message.empty() ? code.message() : std::move(message);
  return e;
}

// With found 3 and supported 2 the text reads "formato 3, più recente di quello supportato (2)".
// The two numbers are not compared here: the caller has already decided.
StorageError StorageError::newer_format(std::uint32_t found, std::uint32_t supported) {
  StorageError e = of(StorageErrorKind::NewerFormat);
  e.found = found;
  e.supported = supported;
  return e;
}

StorageError StorageError::file_exists(std::filesystem::path path) {
  StorageError e = of(StorageErrorKind::FileExists);
  e.path = std::move(path);
  return e;
}

// Both arguments have the same type, so swapping them compiles and only shows up as a wrong
// message: `counter` is printed as "contatore", `last_seen` as "ultimo visto".
StorageError StorageError::rollback(std::uint64_t counter, std::uint64_t last_seen) {
  StorageError e = of(StorageErrorKind::Rollback);
  e.counter = counter;
  e.last_seen = last_seen;
  return e;
}

// Fields are compared whatever the kind, so two errors of one kind with different messages are
// unequal. `detail` is compared by its characters, not its address, and null equals "".
bool operator==(const StorageError& a, const StorageError& b) {
  return a.kind == b.kind && a.core == b.core && a.sqlite_code == b.sqlite_code && a.message == b.message &&
         a.io == b.io && or_empty(a.detail) == or_empty(b.detail) && a.found == b.found &&
         a.supported == b.supported && a.counter == b.counter && a.last_seen == b.last_seen && a.path == b.path;
}

void storage_error_text(const StorageError& error, std::string& sink) {
  // There is no default case: a kind without its own case would append nothing.
  switch (error.kind) {
    case StorageErrorKind::Core:
      core::core_error_text(error.core, sink);
      return;
    // Only the message is shown; `sqlite_code` stays available to callers but is not printed.
    case StorageErrorKind::Sqlite:
      sink += "errore del database: ";
      sink += error.message;
      return;
    case StorageErrorKind::Io:
      sink += "errore di lettura o scrittura: ";
      sink += error.message;
      return;
    case StorageErrorKind::NotAVault:
      sink += "il file non è una cassaforte di Quorel";
      return;
    case StorageErrorKind::Corrupt:
      sink += "file della cassaforte danneggiato: ";
      sink += or_empty(error.detail);
      return;
    case StorageErrorKind::NewerFormat:
      sink += "la cassaforte usa il formato ";
      sink += std::to_string(error.found);
      sink += ", più recente di quello supportato (";
      sink += std::to_string(error.supported);
      sink += "): è aperta in sola lettura, aggiorna Quorel Vedu per modificarla";
      return;
    case StorageErrorKind::FileExists:
      sink += "esiste già un file in ";
      sink += error.path.string();
      return;
    case StorageErrorKind::NotFound:
      sink += "voce non trovata";
      return;
    case StorageErrorKind::Rollback:
      sink += "questa cassaforte è una copia più vecchia di quella usata l'ultima volta (contatore ";
      sink += std::to_string(error.counter);
      sink += ", ultimo visto ";
      sink += std::to_string(error.last_seen);
      sink += ")";
      return;
    case StorageErrorKind::ModifiedElsewhere:
      sink += "la cassaforte è stata modificata da un altro programma: riaprila";
      return;
    case StorageErrorKind::InUse:
      sink += "la cassaforte è in uso: chiudila prima di continuare";
      return;
    case StorageErrorKind::Invalid:
      sink += "valore non valido: ";
      sink += or_empty(error.detail);
      return;
    case StorageErrorKind::UnlockMethodInactive:
      sink += "metodo di sblocco non attivo per questa cassaforte";
      return;
    case StorageErrorKind::LastPrimarySlot:
      sink += "non si può rimuovere l'unico accesso con password principale";
      return;
    case StorageErrorKind::NewPasswordNeeded:
      sink += "per ripristinare questo backup serve una nuova password principale";
      return;
    case StorageErrorKind::BackupTooLarge:
      sink += "backup troppo grande";
      return;
    case StorageErrorKind::BackupVerify:
      sink += "verifica del backup non riuscita: ";
      sink += or_empty(error.detail);
      return;
  }
}

std::string storage_error_text(const StorageError& error) {
  std::string s;
  storage_error_text(error, s);
  return s;
}

}  // namespace quorel::storage
