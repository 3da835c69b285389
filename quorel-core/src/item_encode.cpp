#include <cstring>

#include "quorel/core/item_codec.hpp"

namespace quorel::core {

namespace {

// Walks an item in writer order. The same walk sizes the output (Counter) and then
// writes it (Writer), so the two passes cannot disagree.
struct Counter {
  std::size_t total = 0;
  void head(std::uint8_t, std::uint64_t arg) {
    total += 1;
    if (arg >= 24) total += arg <= 0xFF ? 1 : arg <= 0xFFFF ? 2 : arg <= 0xFFFFFFFFull ? 4 : 8;
  }
  void raw(const void*, std::size_t n) { total += n; }
};

struct Writer {
  std::uint8_t* out;
  void head(std::uint8_t major, std::uint64_t arg) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    int bytes;
    if (arg < 24) {
      *out++ = static_cast<std::uint8_t>(m | arg);
      return;
    } else if (arg <= 0xFF) {
      *out++ = m | 24;
      bytes = 1;
    } else if (arg <= 0xFFFF) {
      *out++ = m | 25;
      bytes = 2;
    } else if (arg <= 0xFFFFFFFFull) {
      *out++ = m | 26;
      bytes = 4;
    } else {
      *out++ = m | 27;
      bytes = 8;
    }
    for (int i = bytes - 1; i >= 0; --i) *out++ = static_cast<std::uint8_t>(arg >> (8 * i));
  }
  void raw(const void* p, std::size_t n) {
    if (n) std::memcpy(out, p, n);
    out += n;
  }
};

template <class Sink>
struct Walk {
  Sink& s;

  void text(std::string_view t) {
    s.head(3, t.size());
    s.raw(t.data(), t.size());
  }
  void key(std::string_view k) { text(k); }
  void uint(std::uint64_t v) { s.head(0, v); }
  void sint(std::int64_t v) {
    if (v >= 0) s.head(0, static_cast<std::uint64_t>(v));
    else s.head(1, static_cast<std::uint64_t>(-1 - v));
  }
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
    s.head(5, 3);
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
  static unsigned count(std::initializer_list<bool> present) {
    unsigned n = 0;
    for (bool p : present) n += p ? 1 : 0;
    return n;
  }

  void card(const CardData& c) {
    s.head(5, count({!!c.holder, !!c.number, !!c.exp_month, !!c.exp_year, !!c.cvv, !!c.pin, !!c.brand}));
    opt_text("holder", c.holder);
    opt_text("number", c.number);
    opt_uint("exp_month", c.exp_month);
    opt_uint("exp_year", c.exp_year);
    opt_text("cvv", c.cvv);
    opt_text("pin", c.pin);
    opt_text("brand", c.brand);
  }
  void address(const Address& a) {
    s.head(5, count({!!a.street, !!a.city, !!a.postal_code, !!a.region, !!a.country}));
    opt_text("street", a.street);
    opt_text("city", a.city);
    opt_text("postal_code", a.postal_code);
    opt_text("region", a.region);
    opt_text("country", a.country);
  }
  void document(const IdentityDocument& d) {
    s.head(5, count({!!d.kind, !!d.number, !!d.issuer, !!d.issued_on, !!d.expires_on}));
    opt_text("kind", d.kind);
    opt_text("number", d.number);
    opt_text("issuer", d.issuer);
    opt_date("issued_on", d.issued_on);
    opt_date("expires_on", d.expires_on);
  }
  void identity(const IdentityData& i) {
    s.head(5, count({!!i.first_name, !!i.last_name, !!i.birth_date, !!i.address, !!i.phone, !!i.email,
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
    if (list.empty()) return;
    key(k);
    s.head(4, list.size());
    for (const SecretString& t : list) text(t.view());
  }

  void item(const Item& it) {
    s.head(5, 5 + count({!it.urls.empty(), !!it.username, !!it.password, !!it.totp, !!it.notes, !!it.folder,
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
      s.head(2, it.folder->size());
      s.raw(it.folder->data(), it.folder->size());
    }
    text_list("tags", it.tags);
    if (it.favorite) {
      key("favorite");
      s.head(7, 21);  // true
    }
    if (!it.fields.empty()) {
      key("fields");
      s.head(4, it.fields.size());
      for (const CustomField& f : it.fields) {
        s.head(5, 3);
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
      s.head(4, it.password_history.size());
      for (const PasswordHistoryEntry& h : it.password_history) {
        s.head(5, 2);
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

CoreResult<SecretBytes> encode_item(const Item& item) {
  Counter counter;
  Walk<Counter>{counter}.item(item);
  if (counter.total > kMaxEncodedItem) return std::unexpected(CoreError::format("voce troppo grande"));
  SecretBytes out(counter.total);
  Writer writer{out.data()};
  Walk<Writer>{writer}.item(item);
  return out;
}

}  // namespace quorel::core
