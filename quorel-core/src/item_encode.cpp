/*
 * Turns an item into the bytes of its CBOR record. encode_item sends one Walk over the item twice:
 * first with a CborWriter that has no output buffer, to learn the exact size and check the texts,
 * then with a writer bound to a buffer reserved for that size. encoded_item_size makes just the
 * counting pass. Optional parts that are absent leave no entry at all, so the count in front of
 * each map must agree with the conditional writes that follow it.
 */
#include "quorel/core/cbor.hpp"
#include "quorel/core/item_codec.hpp"

namespace quorel::core {

namespace {

// Strict UTF-8, as the decoder reads it: no overlong form, no surrogate, nothing above U+10FFFF.
bool utf8_valid(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1Fu, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0Fu, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    // i < n holds here, so the subtraction cannot wrap, and passing this test keeps the
    // continuation bytes read below inside the text.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3Fu);
    }
    // The shortest-form rule needs min: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach. ED A0 80 decodes to 0xD800 and fails as a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Walks an item in writer order. The same walk sizes the output (a counting writer) and then
// writes it, so the two passes cannot disagree.
struct Walk {
  CborWriter& w;
  // Set on the sizing pass: cleared at the first text that is not UTF-8, which the reader
  // would refuse, so the record could never be opened again.
  bool* texts_valid = nullptr;

  void text(std::string_view t) {
    // The check stops after the first bad text, and also once the counted size has passed
    // kMaxEncodedItem, since encode_item then fails on size whatever the texts hold.
    if (texts_valid != nullptr && *texts_valid && w.size() <= kMaxEncodedItem && !utf8_valid(t))
      *texts_valid = false;
    w.write_text(t);
  }
  // Keys skip the UTF-8 check made in text(), because the names passed in this walk are ASCII
  // literals.
  void key(std::string_view k) { w.write_text(k); }
  void uint(std::uint64_t v) { w.write_uint(v); }
  void sint(std::int64_t v) { w.write_int(v); }
  void opt_text(std::string_view k, const OptText& t) {
    if (t) {
      key(k);
      text(t->view());
    }
  }
  template <class T>
  void opt_uint(std::string_view k, const std::optional<T>& v) {
    if (v) {
      key(k);
      uint(*v);
    }
  }
  void date(const CalendarDate& d) {
    w.write_map(3);
    key("year");
    uint(d.year);
    key("month");
    uint(d.month);
    key("day");
    uint(d.day);
  }
  void opt_date(std::string_view k, const std::optional<CalendarDate>& d) {
    if (d) {
      key(k);
      date(*d);
    }
  }
  // Gives the entry count for a map header, which is written before the entries. Each flag must
  // mirror one conditional write: a card with just number and cvv set counts 2 and writes two
  // pairs. A mismatch would make a reader take bytes of the enclosing map as part of this one, or
  // the reverse.
  static unsigned count(std::initializer_list<bool> present) {
    unsigned n = 0;
    for (bool p : present) n += p ? 1 : 0;
    return n;
  }

  void card(const CardData& c) {
    w.write_map(count({!!c.holder, !!c.number, !!c.exp_month, !!c.exp_year, !!c.cvv, !!c.pin, !!c.brand}));
    opt_text("holder", c.holder);
    opt_text("number", c.number);
    opt_uint("exp_month", c.exp_month);
    opt_uint("exp_year", c.exp_year);
    opt_text("cvv", c.cvv);
    opt_text("pin", c.pin);
    opt_text("brand", c.brand);
  }
  void address(const Address& a) {
    w.write_map(count({!!a.street, !!a.city, !!a.postal_code, !!a.region, !!a.country}));
    opt_text("street", a.street);
    opt_text("city", a.city);
    opt_text("postal_code", a.postal_code);
    opt_text("region", a.region);
    opt_text("country", a.country);
  }
  void document(const IdentityDocument& d) {
    w.write_map(count({!!d.kind, !!d.number, !!d.issuer, !!d.issued_on, !!d.expires_on}));
    opt_text("kind", d.kind);
    opt_text("number", d.number);
    opt_text("issuer", d.issuer);
    opt_date("issued_on", d.issued_on);
    opt_date("expires_on", d.expires_on);
  }
  void identity(const IdentityData& i) {
    w.write_map(count({!!i.first_name, !!i.last_name, !!i.birth_date, !!i.address, !!i.phone, !!i.email,
                     !!i.tax_code, !!i.document}));
    opt_text("first_name", i.first_name);
    opt_text("last_name", i.last_name);
    opt_date("birth_date", i.birth_date);
    if (i.address) {
      key("address");
      address(*i.address);
    }
    opt_text("phone", i.phone);
    opt_text("email", i.email);
    opt_text("tax_code", i.tax_code);
    if (i.document) {
      key("document");
      document(*i.document);
    }
  }
  void text_list(std::string_view k, const TextList& list) {
    // An empty list writes neither key nor array, which is why item() counts these lists by
    // !empty().
    if (list.empty()) return;
    key(k);
    w.write_array(list.size());
    for (const SecretString& t : list) text(t.view());
  }

  void item(const Item& it) {
    // The 5 stands for the entries written unconditionally: v, type, title, created_at and
    // modified_at. An item with a username, a password and one URL announces 5 + 3 = 8. A new
    // optional entry needs both a flag here and a write below.
    w.write_map(5 + count({!it.urls.empty(), !!it.username, !!it.password, !!it.totp, !!it.notes, !!it.folder,
                         !it.tags.empty(), it.favorite, !it.fields.empty(), !!it.card, !!it.identity,
                         !it.password_history.empty(), !!it.last_used_at, !!it.trashed_at}));
    key("v");
    uint(it.v);
    key("type");
    text(item_kind_text(it.type));
    key("title");
    text(it.title.view());
    text_list("urls", it.urls);
    opt_text("username", it.username);
    opt_text("password", it.password);
    opt_text("totp", it.totp);
    opt_text("notes", it.notes);
    if (it.folder) {
      key("folder");
      w.write_bytes(*it.folder);
    }
    text_list("tags", it.tags);
    // Counted by its value, so a false flag leaves no entry.
    if (it.favorite) {
      key("favorite");
      w.write_bool(true);
    }
    if (!it.fields.empty()) {
      key("fields");
      w.write_array(it.fields.size());
      for (const CustomField& f : it.fields) {
        w.write_map(3);
        key("label");
        text(f.label.view());
        key("kind");
        text(field_kind_text(f.kind));
        key("value");
        text(f.value.view());
      }
    }
    if (it.card) {
      key("card");
      card(*it.card);
    }
    if (it.identity) {
      key("identity");
      identity(*it.identity);
    }
    if (!it.password_history.empty()) {
      key("password_history");
      w.write_array(it.password_history.size());
      for (const PasswordHistoryEntry& h : it.password_history) {
        w.write_map(2);
        key("value");
        text(h.value.view());
        key("changed_at");
        sint(h.changed_at);
      }
    }
    key("created_at");
    sint(it.created_at);
    key("modified_at");
    sint(it.modified_at);
    if (it.last_used_at) {
      key("last_used_at");
      sint(*it.last_used_at);
    }
    if (it.trashed_at) {
      key("trashed_at");
      sint(*it.trashed_at);
    }
  }
};

}  // namespace

std::uint64_t encoded_item_size(const Item& item) {
  CborWriter counter;
  Walk{counter}.item(item);
  return counter.size();
}

CoreResult<SecretBytes> encode_item(const Item& item) {
  CborWriter counter;
  bool texts_valid = true;
  Walk{counter, &texts_valid}.item(item);
  const std::size_t total = counter.size();
  // Size is judged before the texts, because text() stops checking past the limit and texts_valid
  // may still be true for an oversized item.
  if (total > kMaxEncodedItem) return std::unexpected(CoreError::format("voce troppo grande"));
  if (!texts_valid) return std::unexpected(CoreError::format("voce"));
  SecretBytes out;
  out.reserve(total);  // exact: the writing pass never grows the buffer
  CborWriter writer(out);
  // No flag is passed this time: the sizing pass has already checked the same texts.
  Walk{writer}.item(item);
  return out;
}

}  // namespace quorel::core
