// KeePass 2 XML export: expat's events drive the reader's state machine.

#include <expat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quorel/import/dispatch.hpp"
#include "quorel/import/keepass.hpp"
#include "quorel/import/text.hpp"

namespace quorel::import {

namespace {

// expat's own buffers hold the document's text, secrets included: every block it frees or
// outgrows is wiped first. Each block carries its size in front. The document buffer (as large
// as the file, and up to twice that: expat grows it by doubling) gets a mapping of its own, on
// huge pages where the system offers them: faulting in a fresh 4 KiB page at a time costs more
// than parsing it. Its release wipes only the pages that were ever touched: the rest were never
// given memory, and writing zeros there would fault them in just to wipe them.
constexpr std::size_t kBlockHead = 16;  // keeps malloc's alignment
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeBlock = std::size_t{8} << 20;

struct BlockHead {
  std::size_t size;    // the caller's bytes
  std::size_t mapped;  // the whole mapping, or 0 for a malloc block
};
static_assert(sizeof(BlockHead) <= kBlockHead);

BlockHead head_of(void* p) noexcept {
  BlockHead h{};
  std::memcpy(&h, static_cast<char*>(p) - kBlockHead, sizeof h);
  return h;
}

void* wiping_malloc(std::size_t n) {
  if (n > SIZE_MAX - kHugePage - kBlockHead) return nullptr;
  const std::size_t total = n + kBlockHead;
  void* base = nullptr;
  BlockHead h{n, 0};
  if (total >= kHugeBlock) {
    h.mapped = (total + kHugePage - 1) / kHugePage * kHugePage;
    base = ::mmap(nullptr, h.mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    (void)::madvise(base, h.mapped, MADV_HUGEPAGE);  // a hint
  } else {
    base = std::malloc(total);
    if (base == nullptr) return nullptr;
  }
  std::memcpy(base, &h, sizeof h);
  return static_cast<char*>(base) + kBlockHead;
}

// Wipes the pages of a mapping that hold memory; a page that was never touched reads as zeros
// and holds nothing. When residency cannot be asked, every page is wiped.
void mapping_wipe(unsigned char* base, std::size_t mapped) noexcept {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = mapped / page;
  std::vector<unsigned char> resident;
  try {
    resident.resize(pages);
  } catch (...) {
    core::secure_wipe(base, mapped);
    return;
  }
  if (::mincore(base, mapped, resident.data()) != 0) {
    core::secure_wipe(base, mapped);
    return;
  }
  for (std::size_t i = 0; i < pages;) {
    if ((resident[i] & 1) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < pages && (resident[j] & 1) != 0) ++j;
    core::secure_wipe(base + i * page, (j - i) * page);
    i = j;
  }
}

void wiping_free(void* p) {
  if (p == nullptr) return;
  const BlockHead h = head_of(p);
  auto* base = static_cast<unsigned char*>(p) - kBlockHead;
  if (h.mapped != 0) {
    mapping_wipe(base, h.mapped);
    ::munmap(base, h.mapped);
    return;
  }
  core::secure_wipe(p, h.size);
  std::free(base);
}

void* wiping_realloc(void* p, std::size_t n) {
  if (p == nullptr) return wiping_malloc(n);
  void* q = wiping_malloc(n);
  if (q == nullptr) return nullptr;
  const std::size_t old = head_of(p).size;
  std::memcpy(q, p, old < n ? old : n);
  wiping_free(p);
  return q;
}

const XML_Memory_Handling_Suite kWipingMemory = {wiping_malloc, wiping_realloc, wiping_free};

enum class Kind : std::uint8_t {
  Meta,
  RecycleBinUUID,
  Root,
  Group,
  Entry,
  History,
  String,
  Key,
  Value,
  Times,
  CreationTime,
  LastModificationTime,
  Tags,
  UUID,
  Name,
  Binary,
  Other,
  None,  // no element: the parent of the root
};

std::string_view local_name(std::string_view qualified) noexcept {
  const auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// By length first: every start tag is classified, and most are names no rule knows.
Kind kind_of(std::string_view local) noexcept {
  auto is = [local](std::string_view name) { return std::memcmp(local.data(), name.data(), name.size()) == 0; };
  switch (local.size()) {
    case 3:
      return is("Key") ? Kind::Key : Kind::Other;
    case 4:
      if (is("Name")) return Kind::Name;
      if (is("UUID")) return Kind::UUID;
      if (is("Tags")) return Kind::Tags;
      if (is("Meta")) return Kind::Meta;
      if (is("Root")) return Kind::Root;
      return Kind::Other;
    case 5:
      if (is("Value")) return Kind::Value;
      if (is("Entry")) return Kind::Entry;
      if (is("Times")) return Kind::Times;
      if (is("Group")) return Kind::Group;
      return Kind::Other;
    case 6:
      if (is("String")) return Kind::String;
      if (is("Binary")) return Kind::Binary;
      return Kind::Other;
    case 7:
      return is("History") ? Kind::History : Kind::Other;
    case 12:
      return is("CreationTime") ? Kind::CreationTime : Kind::Other;
    case 14:
      return is("RecycleBinUUID") ? Kind::RecycleBinUUID : Kind::Other;
    case 20:
      return is("LastModificationTime") ? Kind::LastModificationTime : Kind::Other;
    default:
      return Kind::Other;
  }
}

struct GroupFrame {
  std::string name;
  bool in_recycle_bin = false;
  // The folder its entries go to, once resolved; a group's path changes only with its own name.
  std::optional<std::optional<std::size_t>> folder;
};

// The String element being read. Its buffers are reused from pair to pair; the value is taken by
// the entry or wiped when the next pair opens.
struct PairState {
  std::string key;  // trimmed; a key is a label, not a secret
  bool has_key = false;
  core::SecretString value;
  bool has_value = false;
  bool protect_in_memory = false;
  bool is_protected = false;

  void reset() {
    key.clear();
    has_key = false;
    value = core::SecretString();
    has_value = false;
    protect_in_memory = false;
    is_protected = false;
  }
};

// The entry being read: each String is applied to the item as it closes, in document order, so
// the entry never holds a second copy of its values.
struct EntryState {
  std::uint64_t record = 0;
  std::optional<std::int64_t> created, modified;
  core::Item item;
  bool protected_seen = false;
  bool attachment_seen = false;
};

struct ReaderState {
  explicit ReaderState(ImportSink& s) : sink(s) { elements.reserve(64); }

  ImportSink& sink;
  XML_Parser parser = nullptr;
  std::vector<Kind> elements;
  std::vector<GroupFrame> groups;
  std::optional<EntryState> entry;
  PairState pair;
  bool pair_open = false;
  // The text collector, while `collecting`: one buffer for the whole run, whose used bytes are
  // wiped each time it is emptied.
  core::SecretString text;
  bool collecting = false;
  std::optional<std::string> recycle_bin_id;
  std::uint64_t entry_counter = 0;
  bool root_seen = false;
  std::size_t history_open = 0;  // open History elements
  std::size_t meta_open = 0;     // open Meta elements
  std::optional<ImportError> error;

  void fail(ImportError e) {
    if (!error) error = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
  void collect();
  void collect_end() noexcept;
};

ImportError invalid_xml() { return ImportError::invalid("XML di KeePass"); }

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto& st = *static_cast<ReaderState*>(data);
  if (st.error || !st.collecting) return;
  st.text.append(std::string_view(s, static_cast<std::size_t>(len)));
}

// expat reports text only while a collector is open: the text between elements, most of a
// document, never reaches the reader.
void ReaderState::collect() {
  text.clear();
  if (!collecting) XML_SetCharacterDataHandler(parser, on_text);
  collecting = true;
}

void ReaderState::collect_end() noexcept {
  if (collecting) XML_SetCharacterDataHandler(parser, nullptr);
  collecting = false;
}

// The attribute's value, trimmed, equals "true" ignoring ASCII case (the first such attribute).
bool attr_is_true(const XML_Char** attrs, std::string_view wanted) {
  for (std::size_t i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
    if (std::string_view(attrs[i]) != wanted) continue;
    const std::string_view v = text_trim(attrs[i + 1]);
    if (v.size() == 4 && (v[0] | 0x20) == 't' && (v[1] | 0x20) == 'r' && (v[2] | 0x20) == 'u' && (v[3] | 0x20) == 'e')
      return true;
  }
  return false;
}

// The path of the open groups below the database's top group, blank names left out.
std::string folder_path(const std::vector<GroupFrame>& groups) {
  std::string path;
  for (std::size_t i = 1; i < groups.size(); ++i) {
    if (groups[i].name.empty()) continue;
    if (!path.empty()) path.push_back('/');
    path += groups[i].name;
  }
  return path;
}

// `to` = the trimmed value: the value's own buffer when trimming changes nothing.
void trimmed_take(core::SecretString& value, core::SecretString& to) {
  const std::string_view t = text_trim(value.view());
  if (t.size() == value.size()) {
    to = std::move(value);
  } else {
    to.assign(t);
  }
}

// One closed String, with a key and a non-empty value, applied to the entry's item.
void pair_apply(core::Item& item, PairState& p) {
  const std::string_view key = p.key;
  core::SecretString& value = p.value;
  if (key == "Title") {
    trimmed_take(value, item.title);
  } else if (key == "UserName") {
    if (text_trim(value.view()).empty()) {
      item.username.reset();
    } else {
      trimmed_take(value, item.username.emplace());
    }
  } else if (key == "Password") {
    item.password = std::move(value);
  } else if (key == "URL") {
    if (!text_trim(value.view()).empty()) trimmed_take(value, item.urls.emplace_back());
  } else if (key == "Notes") {
    item.notes = std::move(value);
  } else if (key == "otp" && !item.totp && text_trim_start(value.view()).starts_with("otpauth://")) {
    trimmed_take(value, item.totp.emplace());
  } else {
    item.fields.push_back(core::CustomField{core::SecretString(key),
                                            p.protect_in_memory ? core::FieldKind::Hidden : core::FieldKind::Text,
                                            std::move(value)});
  }
}

ImportResult<void> entry_convert(ReaderState& st, EntryState& entry) {
  if (!st.groups.empty() && st.groups.back().in_recycle_bin) {
    import_sink_warn(st.sink, entry.record, ImportWarningCode::Trashed);
    return {};
  }
  std::optional<std::size_t> folder;
  if (!st.groups.empty() && st.groups.back().folder) {
    folder = *st.groups.back().folder;
  } else {
    folder = import_folder_resolve(st.sink, folder_path(st.groups));
    if (!st.groups.empty()) st.groups.back().folder = folder;
  }
  core::Item& item = entry.item;
  if (item.urls.empty() && !item.username && !item.password) item.type = core::ItemKind::Note;
  item.created_at = entry.created ? *entry.created : st.sink.now();
  item.modified_at = entry.modified ? *entry.modified : item.created_at;
  if (entry.protected_seen) import_sink_warn(st.sink, entry.record, ImportWarningCode::Protected);
  if (entry.attachment_seen) import_sink_warn(st.sink, entry.record, ImportWarningCode::Truncated);
  return build_import_entry(st.sink, entry.record, std::move(item), folder);
}

void entry_open(ReaderState& st) {
  ++st.entry_counter;
  EntryState& entry = st.entry.emplace();
  entry.record = st.entry_counter;
  entry.item.v = 1;
  entry.item.type = core::ItemKind::Login;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& st = *static_cast<ReaderState*>(data);
  if (st.error) return;
  if (st.elements.size() >= kMaxXmlDepth) return st.fail(ImportError::invalid("XML troppo annidato"));
  const std::string_view local = local_name(name);
  if (st.elements.empty() && local != "KeePassFile") return st.fail(ImportError::of(ImportErrorKind::UnknownFormat));
  const Kind k = kind_of(local);
  const Kind parent = st.elements.empty() ? Kind::None : st.elements.back();
  const bool in_history = st.history_open > 0;
  if (k == Kind::Root) {
    st.root_seen = true;
  } else if (k == Kind::Group && (parent == Kind::Root || parent == Kind::Group)) {
    if (!in_history) st.groups.push_back(GroupFrame{{}, !st.groups.empty() && st.groups.back().in_recycle_bin, std::nullopt});
  } else if (parent == Kind::Group && (k == Kind::UUID || k == Kind::Name)) {
    st.collect();
  } else if (parent == Kind::Group && k == Kind::Entry) {
    entry_open(st);
  } else if (parent == Kind::Meta && k == Kind::RecycleBinUUID) {
    st.collect();
  } else if (!in_history && st.entry) {
    if (k == Kind::String && parent == Kind::Entry) {
      st.pair.reset();
      st.pair_open = true;
    } else if (k == Kind::Key && parent == Kind::String) {
      st.collect();
    } else if (k == Kind::Value && parent == Kind::String) {
      if (st.pair_open) {
        st.pair.protect_in_memory = attr_is_true(attrs, "ProtectInMemory");
        st.pair.is_protected = attr_is_true(attrs, "Protected");
      }
      st.collect();
    } else if (k == Kind::Tags && parent == Kind::Entry) {
      st.collect();
    } else if (k == Kind::Binary && parent == Kind::Entry) {
      st.entry->attachment_seen = true;
    } else if ((k == Kind::CreationTime || k == Kind::LastModificationTime) && parent == Kind::Times) {
      st.collect();
    }
  }
  st.elements.push_back(k);
  if (k == Kind::History) ++st.history_open;
  if (k == Kind::Meta) ++st.meta_open;
}

bool recycle_bin_zero(std::string_view id) noexcept { return id.find_first_not_of("A=") == std::string_view::npos; }

// The end rules; `text` is the collected text when `had_text`.
void element_end(ReaderState& st, Kind k, bool had_text, std::string_view text) {
  const Kind parent = st.elements.empty() ? Kind::None : st.elements.back();
  const bool in_history = st.history_open > 0;
  if (k == Kind::RecycleBinUUID && parent == Kind::Meta && had_text) {
    const std::string_view id = text_trim(text);
    if (id.empty() || recycle_bin_zero(id)) {
      st.recycle_bin_id.reset();
    } else {
      st.recycle_bin_id.emplace(id);
    }
  } else if (k == Kind::Group && (parent == Kind::Root || parent == Kind::Group) && !in_history) {
    if (!st.groups.empty()) st.groups.pop_back();
  } else if (k == Kind::UUID && parent == Kind::Group && !in_history && !st.groups.empty() && had_text) {
    if (st.recycle_bin_id && *st.recycle_bin_id == text_trim(text)) st.groups.back().in_recycle_bin = true;
  } else if (k == Kind::Name && parent == Kind::Group && !in_history && !st.groups.empty() && had_text) {
    st.groups.back().name.assign(text_trim(text));
    st.groups.back().folder.reset();
  } else if (k == Kind::Entry && parent == Kind::Group && !in_history && st.entry) {
    auto converted = entry_convert(st, *st.entry);
    st.entry.reset();
    st.pair.reset();
    st.pair_open = false;
    if (!converted) return st.fail(std::move(converted.error()));
  } else if (!in_history && st.entry && st.meta_open == 0) {
    if (k == Kind::Key && parent == Kind::String && st.pair_open && had_text) {
      st.pair.key.assign(text_trim(text));
      st.pair.has_key = true;
    } else if (k == Kind::Value && parent == Kind::String && st.pair_open) {
      if (had_text) {
        st.pair.value.assign(text);
      } else {
        st.pair.value = core::SecretString();
      }
      st.pair.has_value = had_text;
    } else if (k == Kind::String && parent == Kind::Entry && st.pair_open) {
      st.pair_open = false;
      if (st.pair.is_protected) {
        st.entry->protected_seen = true;
      } else if (st.pair.has_value && !st.pair.value.empty()) {
        pair_apply(st.entry->item, st.pair);  // a missing key is an empty one
      }
      st.pair.reset();
    } else if (k == Kind::CreationTime && parent == Kind::Times && had_text) {
      st.entry->created = timestamp_parse(text);
    } else if (k == Kind::LastModificationTime && parent == Kind::Times && had_text) {
      st.entry->modified = timestamp_parse(text);
    } else if (k == Kind::Tags && parent == Kind::Entry && had_text) {
      st.entry->item.tags = tag_text_split(text);
    }
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& st = *static_cast<ReaderState*>(data);
  if (st.error) return;
  if (st.elements.empty()) return st.fail(invalid_xml());
  const Kind k = st.elements.back();
  st.elements.pop_back();
  if (k == Kind::History) --st.history_open;
  if (k == Kind::Meta) --st.meta_open;
  // Every end tag closes the collector; what it held is wiped once the rules have read it.
  const bool had_text = st.collecting;
  st.collect_end();
  element_end(st, k, had_text, st.text.view());
  if (had_text) st.text.clear();
}

// No document type: nothing can be declared, so no entity expands and none is fetched.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<ReaderState*>(data)->fail(invalid_xml());
}

void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                            const XML_Char*, const XML_Char*) {
  static_cast<ReaderState*>(data)->fail(invalid_xml());
}

struct ParserFree {
  void operator()(XML_Parser p) const noexcept { XML_ParserFree(p); }
};

}  // namespace

ImportResult<void> import_keepass_xml(std::string_view text, ImportSink& sink) {
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate_MM("UTF-8", &kWipingMemory, nullptr));
  if (!parser) return std::unexpected(invalid_xml());
  ReaderState st(sink);
  st.parser = parser.get();
  XML_SetUserData(parser.get(), &st);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetEntityDeclHandler(parser.get(), on_entity_decl);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole text in one call. Fed in pieces, expat scans a token that spans them again for
  // every piece (quadratic in the token's size), and after each piece but the last it counts the
  // lines and columns of everything read, a fifth of its time. The text is within the file
  // limit, so its length fits expat's int.
  static_assert(kMaxImportBytes <= static_cast<std::size_t>(INT_MAX));
  if (text.size() > kMaxImportBytes) return std::unexpected(ImportError::of(ImportErrorKind::TooLarge));
  const XML_Status status = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (st.error) return std::unexpected(std::move(*st.error));
  if (status != XML_STATUS_OK) return std::unexpected(invalid_xml());
  if (!st.elements.empty() || !st.root_seen) return std::unexpected(invalid_xml());
  return {};
}

}  // namespace quorel::import
