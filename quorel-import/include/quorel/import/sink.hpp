#pragma once
// The one accumulator every reader fills: the limits on sizes and counts, the clean-up of texts,
// lists and parts that do not fit an entry's kind, the title of last resort, duplicate detection,
// and the per-record warnings. A finished sink becomes the outcome that the service previews or
// commits.
//
// Every text is held in wiping storage: an entry that is rejected, a dropped sink and a released
// outcome leave nothing behind.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorel/core/item.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/import/error.hpp"
#include "quorel/import/options.hpp"

namespace quorel::import {

// Limits of one run and of one entry (bytes unless said otherwise).
inline constexpr std::size_t kMaxEntries = 100000;
inline constexpr std::size_t kMaxWarnings = 1000;
inline constexpr std::size_t kMaxUsername = 1024;
inline constexpr std::size_t kMaxPassword = 4096;
inline constexpr std::size_t kMaxTotp = 2048;
inline constexpr std::size_t kMaxNotes = 65536;
inline constexpr std::size_t kMaxFieldValue = 65536;
inline constexpr std::size_t kMaxFields = 100;
inline constexpr std::size_t kMaxHistoryValue = 4096;
inline constexpr std::size_t kMaxPartText = 1024;  // each text of a card, identity, address, document
inline constexpr std::uint64_t kMaxEncodedEntry = 1048576;
inline constexpr std::size_t kMaxFieldLabel = 256;
inline constexpr std::size_t kMaxUrl = 2048;
inline constexpr std::size_t kMaxUrls = 32;
inline constexpr std::size_t kMaxTag = 64;
inline constexpr std::size_t kMaxTags = 64;
inline constexpr std::size_t kMaxHistory = 100;
inline constexpr std::size_t kMaxTitle = 256;
inline constexpr std::size_t kMaxFolderName = 256;

// A hash seeded with a random key (SipHash), so that the contents of a file cannot choose the
// collisions of the tables the engine keys by them.
class KeyedHash {
 public:
  KeyedHash();
  std::size_t operator()(std::string_view bytes) const noexcept;
  std::size_t operator()(const std::array<std::uint8_t, 32>& key) const noexcept;

 private:
  std::array<std::uint8_t, 16> key_{};
};

using DuplicateKey = std::array<std::uint8_t, 32>;

struct ImportDraft {
  core::Item item;
  std::uint64_t record = 0;
  std::optional<std::size_t> folder;  // index into the folder names
};

// Entries are large (every part of an item is held inline) and a run may keep 100,000 of them:
// a deque never moves the ones it holds, so growing it copies nothing and needs no spare block.
using ImportEntries = std::deque<ImportDraft, core::WipingAllocator<ImportDraft>>;

// What a run that keeps no entries remembers of each: enough to count it and to match it with the
// vault's entries.
struct ImportMark {
  std::uint64_t record = 0;
  core::ItemKind kind = core::ItemKind::Login;
  std::optional<DuplicateKey> key;
};
using ImportMarks = std::vector<ImportMark, core::WipingAllocator<ImportMark>>;

struct ImportOutcome {
  ImportEntries entries;
  ImportMarks marks;  // instead of the entries, in a run that keeps none
  core::TextList folders;
  std::vector<ImportWarning> warnings;
  std::uint64_t warnings_omitted = 0;
  ImportFormat format = ImportFormat::Generic;
};

class ImportSink {
 public:
  // import_sink_new: empty, with the run's now; a duplicate-key set only when deduplicating.
  explicit ImportSink(const ImportEngineOptions& options);
  ImportSink(const ImportSink&) = delete;
  ImportSink& operator=(const ImportSink&) = delete;

  std::int64_t now() const noexcept { return now_; }
  const ImportEntries& entries() const noexcept { return entries_; }
  const core::TextList& folders() const noexcept { return folders_; }
  std::span<const ImportWarning> warnings() const noexcept { return warnings_; }
  std::uint64_t warnings_omitted() const noexcept { return warnings_omitted_; }

  // Records one warning: stored while fewer than 1000 are, counted afterwards.
  void warn(std::uint64_t record, ImportWarningCode code);

  // The index of the folder with this name (trimmed, cut to 256 bytes), added when new; none for
  // a blank name.
  std::optional<std::size_t> folder_resolve(std::string_view name);

  // Cleans, limits and deduplicates the item and keeps it (or only its mark), or records why not.
  // Fails only with TooManyEntries, when 100,000 entries are already kept; the run then ends.
  ImportResult<void> entry_build(std::uint64_t record, core::Item item, std::optional<std::size_t> folder);

  // import_sink_finish: the kept entries, folder names and warnings, with the run's format.
  ImportOutcome finish(ImportFormat format) &&;

 private:
  std::int64_t now_;
  bool keep_entries_;
  KeyedHash hash_;
  ImportEntries entries_;
  ImportMarks marks_;
  core::TextList folders_;
  // Views into the folder names' own buffers, which never move once stored.
  std::unordered_map<std::string_view, std::size_t, KeyedHash> folder_index_;
  std::vector<ImportWarning> warnings_;
  std::uint64_t warnings_omitted_ = 0;
  std::optional<std::unordered_set<DuplicateKey, KeyedHash, std::equal_to<DuplicateKey>,
                                   core::WipingAllocator<DuplicateKey>>>
      duplicate_keys_;
};

// The free forms the readers call.
inline void import_sink_warn(ImportSink& sink, std::uint64_t record, ImportWarningCode code) {
  sink.warn(record, code);
}
inline std::optional<std::size_t> import_folder_resolve(ImportSink& sink, std::string_view name) {
  return sink.folder_resolve(name);
}
inline ImportResult<void> build_import_entry(ImportSink& sink, std::uint64_t record, core::Item item,
                                             std::optional<std::size_t> folder) {
  return sink.entry_build(record, std::move(item), folder);
}
inline ImportOutcome import_sink_finish(ImportSink&& sink, ImportFormat format) {
  return std::move(sink).finish(format);
}

// The warning rule applied to a finished outcome (the service's skip of existing entries).
void import_outcome_warn(ImportOutcome& outcome, std::uint64_t record, ImportWarningCode code);

// The key under which two logins are the same entry: SHA-256 over the first URL (trimmed, trailing
// '/' removed, lower-cased), the username and the password, each preceded by its 64-bit big-endian
// length. None unless the item is a login with a username or a password.
std::optional<DuplicateKey> import_duplicate_key(const core::Item& item);

// The byte length of the item's stored encoding.
std::uint64_t entry_encoded_size(const core::Item& item);

ImportCounts import_counts_tally(const ImportOutcome& outcome);

}  // namespace quorel::import
