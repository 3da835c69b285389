/*
 * Turns an item into its index entry: the texts that lists and searches use, with the password and
 * TOTP reduced to flags. The title's collation key is computed here once through ICU and stored
 * with its first sixteen bytes as two words, so that sorting can compare plain bytes and numbers.
 */
#include "item_index.hpp"

#include <unicode/ucol.h>
#include <unicode/unistr.h>

#include <memory>

#include "collect.hpp"
#include "text_internal.hpp"

namespace quorel::service {

namespace {

struct CollatorClose {
  void operator()(UCollator* c) const noexcept { ucol_close(c); }
};

// One collator per thread: a collator is not to be used by two threads at once.
const UCollator* title_collator() {
  // Runs once in each thread. If both opens fail, the null is kept and not tried again.
  thread_local const std::unique_ptr<UCollator, CollatorClose> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCollator, CollatorClose> c(ucol_open("it", &status));
    if (U_FAILURE(status)) {
      c.reset();
      // ICU functions do nothing when handed a failed status, so it is reset before the second
      // open.
      status = U_ZERO_ERROR;
      c.reset(ucol_open("", &status));  // the root order, should the Italian data be missing
    }
    // Secondary strength: "a" and "A" tie, "a" and "à" do not.
    if (c) ucol_setStrength(c.get(), UCOL_SECONDARY);
    return c;
  }();
  return collator.get();
}

}  // namespace

std::string title_sort_key(std::string_view title) {
  const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(), static_cast<std::int32_t>(title.size())));
  const UCollator* collator = title_collator();
  std::string key;
  if (collator == nullptr) return key;  // every title then ties, and the titles' bytes decide
  // A first guess at the size: 10 UTF-16 units give 46 bytes. When it is too small, ICU answers
  // the size needed and the next round fits.
  key.resize(static_cast<std::size_t>(text.length()) * 3 + 16);
  for (;;) {
    const std::int32_t size = ucol_getSortKey(collator, text.getBuffer(), text.length(),
                                              reinterpret_cast<std::uint8_t*>(key.data()), static_cast<std::int32_t>(key.size()));
    if (size <= 0) return {};
    if (static_cast<std::size_t>(size) <= key.size()) {
      key.resize(static_cast<std::size_t>(size) - 1);  // the closing zero byte
      return key;
    }
    key.resize(static_cast<std::size_t>(size));
  }
}

// A key of the two bytes 0x41 0x42 gives 0x4142000000000000 from 0, and 0 from 8. Sort keys hold
// no zero byte inside, so the padding puts a shorter key before a longer one that begins with it.
std::uint64_t title_key_word(std::string_view key, std::size_t from) noexcept {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    w <<= 8;
    if (from + i < key.size()) w |= static_cast<std::uint8_t>(key[from + i]);
  }
  return w;
}

std::optional<std::string> site_from_urls(std::span<const core::SecretString> urls) {
  if (urls.empty()) return std::nullopt;
  std::string_view text = trim_white_space(urls.front().view());
  if (text.empty()) return std::nullopt;
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  // Cut before "@" is looked for: an "@" in the path or query would otherwise be taken for the end
  // of the user name.
  if (const auto cut = text.find_first_of("#/?"); cut != std::string_view::npos) text = text.substr(0, cut);
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  std::string_view host;
  // An IPv6 host has colons of its own, so it ends at the bracket and not at the first ":".
  // Without a closing bracket the whole text is kept.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    host = close == std::string_view::npos ? text : text.substr(0, close + 1);
  } else {
    host = text.substr(0, text.find(':'));
  }
  std::string site = lower_case(host);
  // One prefix is removed; a host that was nothing else ends empty and counts as none.
  if (site.starts_with("www.")) site.erase(0, 4);
  if (site.empty()) return std::nullopt;
  return site;
}

ItemIndexEntry item_summary_new(const core::Item& item) {
  ItemIndexEntry e;
  e.title = std::string(item.title.view());
  e.urls = texts_to_owned(item.urls);
  e.tags = texts_to_owned(item.tags);
  if (item.username) e.username = std::string(item.username->view());
  e.site = site_from_urls(item.urls);
  // The line break after each text keeps a search for one line from matching across two
  // neighbouring fields.
  auto add = [&](std::string_view text) {
    e.search_text += lower_case(text);
    e.search_text.push_back('\n');
  };
  add(e.title);
  e.title_sort_key = title_sort_key(e.title);
  e.title_key_words = {title_key_word(e.title_key(), 0), title_key_word(e.title_key(), 8)};
  if (e.username) add(*e.username);
  if (e.site) add(*e.site);
  for (const auto& url : e.urls) add(url);
  for (const auto& tag : e.tags) add(tag);
  e.created_at = item.created_at;
  e.modified_at = item.modified_at;
  e.folder = item.folder;
  e.favorite = item.favorite;
  e.trashed = item.trashed_at.has_value();
  e.has_password = core::has_text(item.password);
  e.has_totp = core::has_text(item.totp);
  // Converted by number, so both enums must keep the same values for the same kinds.
  e.kind = static_cast<records::ItemKind>(static_cast<std::uint8_t>(item.type));
  return e;
}

void item_summary_build(ItemIndex& index, const core::Id& id, const core::Item& item) {
  index.put(id, item_summary_new(item));
}

// Walks the whole index at each call; no running count is kept.
std::uint64_t item_index_count(const ItemIndex& index) {
  std::uint64_t n = 0;
  for (const auto& [id, e] : index) {
    if (e.kind != records::ItemKind::Folder && !e.trashed) ++n;
  }
  return n;
}

}  // namespace quorel::service
