/*
 * Turns the items that the readers hand over into entries the vault can hold, and collects what
 * came of them. An item passes through entry_build in a fixed order: size limits, clean-up of its
 * parts, title and times, encoded size, duplicate check, and then storage as a full entry or as a
 * mere mark. An item that is turned down leaves a warning, while reaching the cap on entries is an
 * error. Folders are kept once and referred to by index, so a folder is resolved before the
 * entries that name it. All this state builds up in the sink until finish moves it out, and the
 * counts are then taken from that outcome.
 */
#include "quorel/import/sink.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "quorel/core/item_codec.hpp"
#include "quorel/core/sha256.hpp"
#include "quorel/import/text.hpp"

namespace quorel::import {

namespace {

constexpr std::string_view kUntitled = "Senza titolo";

// An absent text is never too long, and one of exactly `max` bytes still passes.
bool longer(const core::OptText& t, std::size_t max) noexcept { return t && t->size() > max; }

bool card_too_large(const core::CardData& c) noexcept {
  for (const core::OptText* t : {&c.holder, &c.number, &c.cvv, &c.pin, &c.brand})
    if (longer(*t, kMaxPartText)) return true;
  return false;
}

bool identity_too_large(const core::IdentityData& i) noexcept {
  for (const core::OptText* t : {&i.first_name, &i.last_name, &i.phone, &i.email, &i.tax_code})
    if (longer(*t, kMaxPartText)) return true;
  if (i.address) {
    const core::Address& a = *i.address;
    for (const core::OptText* t : {&a.street, &a.city, &a.postal_code, &a.region, &a.country})
      if (longer(*t, kMaxPartText)) return true;
  }
  if (i.document) {
    const core::IdentityDocument& d = *i.document;
    for (const core::OptText* t : {&d.kind, &d.number, &d.issuer})
      if (longer(*t, kMaxPartText)) return true;
  }
  return false;
}

// The size limits, on the item exactly as the reader handed it in.
bool exceeds_limits(const core::Item& item) noexcept {
  if (longer(item.username, kMaxUsername) || longer(item.password, kMaxPassword) || longer(item.notes, kMaxNotes) ||
      longer(item.totp, kMaxTotp))
    return true;
  // URLs, tags, labels and the title are not measured here, because entry_build shortens or drops
  // those instead of refusing the item.
  if (item.fields.size() > kMaxFields) return true;
  for (const auto& f : item.fields)
    if (f.value.size() > kMaxFieldValue) return true;
  // The whole history is measured, including old entries that history_limit would drop, so one
  // overlong value refuses the item wherever it stands. HistoryKeep in the JSON reader relies on
  // this.
  for (const auto& h : item.password_history)
    if (h.value.size() > kMaxHistoryValue) return true;
  // Measured whatever the kind, before the parts that do not belong to it are removed.
  if (item.card && card_too_large(*item.card)) return true;
  if (item.identity && identity_too_large(*item.identity)) return true;
  return false;
}

// A date that is absent is no change; `changed` is set only when something is really removed.
void clear_invalid_date(std::optional<core::CalendarDate>& d, bool& changed) noexcept {
  if (d && !core::calendar_date_is_valid(*d)) {
    d.reset();
    changed = true;
  }
}

// Removes what does not belong to the entry's kind and clears values the vault cannot hold.
void kind_parts_normalize(core::Item& item, bool& changed) {
  const bool card = item.type == core::ItemKind::Card;
  const bool identity = item.type == core::ItemKind::Identity;
  // A part of the wrong kind is removed and reported as a change; the rest of the entry is kept.
  if (!identity && item.identity) {
    item.identity.reset();
    changed = true;
  }
  if (!card && item.card) {
    item.card.reset();
    changed = true;
  }
  if (item.card) {
    auto& c = *item.card;
    // A single bad number is cleared and the card stays: month 13 becomes no month, while holder
    // and number remain.
    if (c.exp_month && (*c.exp_month < 1 || *c.exp_month > 12)) {
      c.exp_month.reset();
      changed = true;
    }
    if (c.exp_year && (*c.exp_year < 1 || *c.exp_year > 9999)) {
      c.exp_year.reset();
      changed = true;
    }
  }
  if (item.identity) {
    clear_invalid_date(item.identity->birth_date, changed);
    if (item.identity->document) {
      clear_invalid_date(item.identity->document->issued_on, changed);
      clear_invalid_date(item.identity->document->expires_on, changed);
    }
  }
}

// Replaces the text by its first bytes (a new buffer; the old one is wiped as it goes).
void replace_text(core::SecretString& s, std::string_view part) {
  // `part` is often a view into `s` itself, so the copy must be complete before `s` gives up its
  // buffer. Afterwards such a view is dead and must not be used.
  core::SecretString t(part);
  s = std::move(t);
}

// Kept in place: only a URL that trimming changes gets a new buffer.
void urls_normalize(core::Item& item, bool& changed) {
  core::TextList& urls = item.urls;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string_view t = text_trim(urls[i].view());
    // Blank URLs vanish without being reported, whereas overlong or surplus ones set `changed`.
    if (t.empty()) continue;
    if (t.size() > kMaxUrl) {
      changed = true;
      continue;
    }
    if (kept == kMaxUrls) {
      changed = true;
      break;
    }
    // This uses `t`, so it has to come before the move. Take a blank URL, then " a ", then "b":
    // "a" is trimmed and moved to place 0, "b" goes to place 1, and the erase at the end cuts the
    // list to two.
    if (t.size() != urls[i].size()) replace_text(urls[i], t);
    if (kept != i) urls[kept] = std::move(urls[i]);
    ++kept;
  }
  urls.erase(urls.begin() + static_cast<std::ptrdiff_t>(kept), urls.end());
}

// Up to this many tags, the kept ones are compared one by one: cheaper than a table, and the
// comparisons stay bounded.
constexpr std::size_t kTagsCompared = 16;

bool tag_kept(const core::TextList& tags, std::size_t kept, std::string_view t) noexcept {
  for (std::size_t i = 0; i < kept; ++i)
    if (tags[i].view() == t) return true;
  return false;
}

// Kept in place, like the URLs.
void tags_normalize(core::Item& item, const KeyedHash& hash, bool& changed) {
  core::TextList& tags = item.tags;
  // Views into the kept tags' own buffers, which do not move when a tag moves.
  std::optional<std::unordered_set<std::string_view, KeyedHash>> seen;
  if (tags.size() > kTagsCompared) seen.emplace(16, hash);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    std::string_view t = text_trim(tags[i].view());
    if (t.empty()) continue;
    // Once the places are full, the next tag that is not blank ends the loop, even if it repeats
    // an earlier one. TagKeep follows the same order.
    if (kept == kMaxTags) {
      changed = true;
      break;
    }
    // Cut before the search for repeats, so two long tags with the same first kMaxTag bytes become
    // one.
    if (t.size() > kMaxTag) {
      t = text_cut(t, kMaxTag);
      changed = true;
    }
    if (seen ? seen->contains(t) : tag_kept(tags, kept, t)) continue;
    if (t.size() != tags[i].size()) replace_text(tags[i], t);
    if (kept != i) tags[kept] = std::move(tags[i]);
    // The view is taken from the tag in its final place, because replace_text may have put it in a
    // new buffer and `t` would then point into the old one.
    if (seen) seen->insert(tags[kept].view());
    ++kept;
  }
  tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(kept), tags.end());
}

// A history within the limit keeps the order it came in; a longer one ends up newest first. No
// warning is given for the entries dropped.
void history_limit(core::Item& item) {
  auto& h = item.password_history;
  if (h.size() <= kMaxHistory) return;
  std::stable_sort(h.begin(), h.end(), [](const core::PasswordHistoryEntry& a, const core::PasswordHistoryEntry& b) {
    return a.changed_at > b.changed_at;
  });
  h.erase(h.begin() + static_cast<std::ptrdiff_t>(kMaxHistory), h.end());
}

// An empty text and an absent one are made the same, so that has_content and the title choice need
// to test only for presence.
void drop_if_empty(core::OptText& t) {
  if (t && t->empty()) t.reset();
}

// Tags, favourite mark and password history do not count: an untitled item with nothing else is
// reported as empty.
bool has_content(const core::Item& item) noexcept {
  return !item.urls.empty() || item.username || item.password || item.totp || item.notes || !item.fields.empty() ||
         item.card || item.identity;
}

}  // namespace

// The key is random, so two objects made separately give different values for the same bytes,
// while copies agree. A return of 1 from sodium_init means it was already set up and is fine.
KeyedHash::KeyedHash() {
  if (sodium_init() < 0) std::abort();  // no random source: nothing safe can run
  randombytes_buf(key_.data(), key_.size());
}

std::size_t KeyedHash::operator()(std::string_view bytes) const noexcept {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), key_.data());
  std::uint64_t v = 0;
  std::memcpy(&v, out, sizeof v);
  return static_cast<std::size_t>(v);
}

// The length is passed explicitly, so zero bytes inside the key do not cut it short.
std::size_t KeyedHash::operator()(const std::array<std::uint8_t, 32>& key) const noexcept {
  return (*this)(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Whether the set of keys exists is itself the switch for duplicate checking; entry_build asks for
// nothing else.
ImportSink::ImportSink(const ImportEngineOptions& options) : now_(options.now), keep_entries_(options.keep_entries) {
  if (options.deduplicate) duplicate_keys_.emplace(16, hash_);
}

// Past kMaxWarnings a warning is only counted, and its record and code are not kept.
void ImportSink::warn(std::uint64_t record, ImportWarningCode code) {
  if (warnings_.size() < kMaxWarnings) {
    warnings_.push_back(ImportWarning{record, code});
  } else {
    ++warnings_omitted_;
  }
}

std::optional<std::size_t> ImportSink::folder_resolve(std::string_view name) {
  const std::string_view trimmed = text_trim(name);
  if (trimmed.empty()) return std::nullopt;
  // Trimmed and cut before the lookup, so names that differ only in outer blanks or beyond the
  // limit share one folder. A blank name gives no folder at all.
  const std::string_view cut = text_cut(trimmed, kMaxFolderName);
  if (auto it = folder_index_.find(cut); it != folder_index_.end()) return it->second;
  const std::size_t index = folders_.size();
  folders_.emplace_back(cut);
  folder_index_.emplace(folders_.back().view(), index);
  return index;
}

// Success does not mean that the entry was stored, since a skipped item also returns an empty
// result after its warning. An error comes back only when the cap on entries is reached.
ImportResult<void> ImportSink::entry_build(std::uint64_t record, core::Item item, std::optional<std::size_t> folder) {
  // With keep_entries_ the entries fill up, without it the marks do; the sum gives the number
  // accepted in either case.
  if (entries_.size() + marks_.size() >= kMaxEntries)
    return std::unexpected(ImportError::of(ImportErrorKind::TooManyEntries));
  if (exceeds_limits(item)) {
    warn(record, ImportWarningCode::TooLarge);
    return {};
  }
  // Collects the changes of all the steps into one warning, given only once the entry has passed
  // the size check.
  bool changed = false;
  kind_parts_normalize(item, changed);
  for (auto& f : item.fields) {
    if (f.label.size() > kMaxFieldLabel) {
      replace_text(f.label, text_cut(f.label.view(), kMaxFieldLabel));
      changed = true;
    }
  }
  urls_normalize(item, changed);
  tags_normalize(item, hash_, changed);
  history_limit(item);
  drop_if_empty(item.username);
  drop_if_empty(item.password);
  drop_if_empty(item.totp);
  drop_if_empty(item.notes);
  // A user name of nothing but blanks is dropped, but a password of blanks is kept, as they may be
  // the real password.
  if (item.username && text_is_blank(item.username->view())) item.username.reset();

  const std::string_view title = text_trim(item.title.view());
  if (!title.empty()) {
    if (title.size() != item.title.size()) replace_text(item.title, title);
  } else {
    // Asked after the clean-up, so a blank URL or an empty text no longer passes for content.
    if (!has_content(item)) {
      warn(record, ImportWarningCode::Empty);
      return {};
    }
    // The title comes from the first URL that yields a host, then from the user name, and last
    // from the fixed text. `chosen` points into the item, which is fine because replace_text
    // copies it.
    std::optional<std::string_view> chosen;
    for (const auto& u : item.urls) {
      if ((chosen = url_host(u.view()))) break;
    }
    if (!chosen && item.username) chosen = text_trim(item.username->view());
    replace_text(item.title, chosen ? *chosen : kUntitled);
  }
  // Comes after both branches, so a title taken from a host or a user name is cut as well.
  if (item.title.size() > kMaxTitle) {
    replace_text(item.title, text_cut(item.title.view(), kMaxTitle));
    changed = true;
  }
  if (item.modified_at < item.created_at) item.modified_at = item.created_at;

  // The commit stores the entry with its folder's 16-byte id: count it now, or an entry that
  // passes here could make the whole commit fail.
  if (folder) item.folder = core::Id{};
  const std::uint64_t size = entry_encoded_size(item);
  // The placeholder id was there for the measurement alone; the entry carries its folder as an
  // index.
  item.folder.reset();
  if (size > kMaxEncodedEntry) {
    warn(record, ImportWarningCode::TooLarge);
    return {};
  }
  if (changed) warn(record, ImportWarningCode::Truncated);

  std::optional<DuplicateKey> key;
  // Made before the item is moved away, and also without duplicate checking when only marks are
  // kept, because the mark carries it.
  if (duplicate_keys_ || !keep_entries_) key = import_duplicate_key(item);
  // The first entry with a given key stays and later ones are skipped. An item without a key is
  // never taken for a duplicate.
  if (duplicate_keys_ && key && !duplicate_keys_->insert(*key).second) {
    core::secure_wipe(key->data(), key->size());
    warn(record, ImportWarningCode::Duplicate);
    return {};
  }
  if (!keep_entries_) {
    // The item itself is wiped when this call ends, while its memory is still in the cache.
    marks_.push_back(ImportMark{record, item.type, key});
  } else {
    entries_.emplace_back(std::move(item), record, folder);
  }
  // The key is derived from the password, so the local copy is wiped on this path and on the
  // duplicate path.
  if (key) core::secure_wipe(key->data(), key->size());
  return {};
}

// Callable only on an sink given up as an rvalue, because it moves the contents out; it is the
// last call on the sink.
ImportOutcome ImportSink::finish(ImportFormat format) && {
  ImportOutcome out;
  out.entries = std::move(entries_);
  out.marks = std::move(marks_);
  out.folders = std::move(folders_);
  out.warnings = std::move(warnings_);
  out.warnings_omitted = warnings_omitted_;
  out.format = format;
  folder_index_.clear();
  duplicate_keys_.reset();
  return out;
}

void import_outcome_warn(ImportOutcome& outcome, std::uint64_t record, ImportWarningCode code) {
  if (outcome.warnings.size() < kMaxWarnings) {
    outcome.warnings.push_back(ImportWarning{record, code});
  } else {
    ++outcome.warnings_omitted;
  }
}

std::optional<DuplicateKey> import_duplicate_key(const core::Item& item) {
  // Only logins with a user name or a password can be duplicates of each other; for anything else
  // there is no key.
  if (item.type != core::ItemKind::Login || (!item.username && !item.password)) return std::nullopt;
  std::string_view url;
  if (!item.urls.empty()) {
    // Only the first URL counts. It is trimmed and loses all its final slashes, so the same
    // address with and without one gives the same key.
    url = text_trim(item.urls.front().view());
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  }
  // One stream a thread, started afresh for every key (a key left unfinished by a failed
  // allocation leaves nothing behind for the next): OpenSSL's SHA-256 uses the processor's SHA
  // instructions, and a key is made for every imported login.
  thread_local core::Sha256Stream state;
  state.reset();
  auto update = [](const void* p, std::size_t n) { state.update({static_cast<const std::uint8_t*>(p), n}); };
  auto length = [&update](std::size_t size) {
    std::uint8_t be[8];
    const std::uint64_t n = size;
    // Big-endian, highest byte first: a length of 5 becomes seven zero bytes and then 5.
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    update(be, sizeof be);
  };
  auto part = [&](std::string_view bytes) {
    // The length in front marks where a part ends. Without it, "ab" with "c" and "a" with "bc"
    // would feed the same bytes and give the same key.
    length(bytes.size());
    update(bytes.data(), bytes.size());
  };
  if (text_is_ascii(url)) {
    // Lower-cased a piece at a time on the stack: the bytes text_lower gives, without a copy.
    length(url.size());
    unsigned char piece[64];
    for (std::size_t at = 0; at < url.size(); at += sizeof piece) {
      const std::size_t n = std::min(sizeof piece, url.size() - at);
      for (std::size_t i = 0; i < n; ++i) {
        const char c = url[at + i];
        piece[i] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      }
      update(piece, n);
    }
    core::secure_wipe(piece, sizeof piece);
  } else {
    part(text_lower(url).view());
  }
  // An absent text is fed as length 0, so the number of parts stays the same.
  part(item.username ? item.username->view() : std::string_view{});
  part(item.password ? item.password->view() : std::string_view{});
  return state.finish();  // which starts the stream afresh: nothing of the texts stays in it
}

std::uint64_t entry_encoded_size(const core::Item& item) { return core::encoded_item_size(item); }

ImportCounts import_counts_tally(const ImportOutcome& outcome) {
  ImportCounts c;
  auto count = [&c](core::ItemKind kind) {
    switch (kind) {
      case core::ItemKind::Login:
        ++c.logins;
        break;
      case core::ItemKind::Note:
        ++c.notes;
        break;
      case core::ItemKind::Card:
        ++c.cards;
        break;
      case core::ItemKind::Identity:
        ++c.identities;
        break;
      case core::ItemKind::Folder:
        break;
    }
  };
  for (const auto& e : outcome.entries) count(e.item.type);
  for (const auto& m : outcome.marks) count(m.kind);
  c.folders = outcome.folders.size();
  for (const auto& w : outcome.warnings) {
    // A truncated entry was still imported, so it is not skipped. One malformed, one truncated and
    // two duplicate records give 3 skipped and 2 duplicates.
    if (w.code != ImportWarningCode::Protected && w.code != ImportWarningCode::Truncated) ++c.skipped;
    if (w.code == ImportWarningCode::Duplicate) ++c.duplicates;
  }
  c.skipped += outcome.warnings_omitted;
  c.warnings = outcome.warnings;
  c.warnings_omitted = outcome.warnings_omitted;
  return c;
}

}  // namespace quorel::import
