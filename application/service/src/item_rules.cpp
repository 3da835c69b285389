/*
 * Turns what the front end sends for an item into the values to store, refusing input that breaks
 * a limit or format. item_input_validate drives the rest: it runs the checks against the current
 * item, gathers the results in local variables, and writes them into the item once the last check
 * has passed. The card, identity and custom field functions each build a fresh value from the
 * input and the stored one, since a secret that was left out has to be carried over from there.
 * Small rules shared by them trim the text and turn blank text into no value.
 */
#include "item_rules.hpp"

#include <algorithm>
#include <array>

#include "quorel/core/totp.hpp"
#include "text_internal.hpp"

namespace quorel::service {

namespace {

using core::OptText;
using core::SecretString;
using InputText = std::optional<SecretString>;

// The text limits count characters, not bytes, and a text exactly at its limit is accepted.
// Titles, addresses, user names, tags and labels are measured after trimming, passwords, notes and
// custom field values as typed. kUrlsMax, kTagsMax and kFieldsMax count entries.
constexpr std::size_t kTitleMax = 256;
constexpr std::size_t kUrlsMax = 32;
constexpr std::size_t kUrlMax = 2048;
constexpr std::size_t kUsernameMax = 1024;
constexpr std::size_t kTagMax = 64;
constexpr std::size_t kTagsMax = 64;
constexpr std::size_t kItemPasswordMax = 4096;
constexpr std::size_t kNotesMax = 65536;
constexpr std::size_t kFieldsMax = 100;
constexpr std::size_t kFieldLabelMax = 128;
constexpr std::size_t kFieldValueMax = 65536;
constexpr std::size_t kSectionTextMax = 1024;
constexpr std::size_t kShortTextMax = 64;

// Words here and in kDocumentKinds have to be lower case: choice_rule lowers the input before
// comparing, so a word with a capital could not match.
constexpr std::array<std::string_view, 9> kCardBrands{"visa",     "mastercard", "amex",     "maestro", "discover",
                                                      "diners",   "jcb",        "unionpay", "other"};
constexpr std::array<std::string_view, 4> kDocumentKinds{"id_card", "passport", "driving_license", "other"};

// Returns the bare error rather than a finished result, so the same helper serves functions with
// different value types.
std::unexpected<AppError> invalid(std::string_view message) {
  return std::unexpected(AppError{std::string(message), ErrorKind::InvalidInput});
}

// Trimmed; none when empty or absent; at most 1,024 characters and no control character.
AppResult<OptText> text_rule(const InputText& input, std::string_view message) {
  if (!input) return OptText{};
  const auto t = trim_white_space(input->view());
  if (t.empty()) return OptText{};
  // Trimming only touches the ends, so a line break between two words is still there to be
  // refused.
  if (scalar_count(t) > kSectionTextMax || has_control_character(t)) return invalid(message);
  return OptText(SecretString(t));
}

// Expects text that is already trimmed; kept_secret_rule passes it in that form.
bool short_text_ok(std::string_view t) { return scalar_count(t) <= kShortTextMax && !has_control_character(t); }

// The size is in bytes, which equals the number of digits because any other byte fails the test.
// With 3 and 4 as limits "123" passes, while "12" and "12 3" do not.
bool digits_ok(std::string_view t, std::size_t min, std::size_t max) {
  return t.size() >= min && t.size() <= max && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Matches without regard to ASCII case and returns the lowered word, so " VISA " is stored as
// "visa". Blank input means no choice and is not an error.
template <std::size_t N>
AppResult<OptText> choice_rule(const InputText& input, const std::array<std::string_view, N>& words,
                               std::string_view message) {
  if (!input) return OptText{};
  const auto t = trim_white_space(input->view());
  if (t.empty()) return OptText{};
  std::string lowered(t);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::find(words.begin(), words.end(), lowered) == words.end()) return invalid(message);
  return OptText(SecretString(lowered));
}

// A secret the front end never receives: left out keeps the stored value, "" clears it, anything
// else must pass `ok` on its trimmed form.
template <class Ok>
AppResult<OptText> kept_secret_rule(const InputText& input, const OptText& stored, Ok ok, std::string_view message) {
  // The stored value is returned without going through `ok`, so a save that does not touch the
  // secret cannot fail on it.
  if (!input) return stored;
  const auto t = trim_white_space(input->view());
  if (t.empty()) return OptText{};
  if (!ok(t)) return invalid(message);
  return OptText(SecretString(t));
}

bool ascii_prefix_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Absent and blank text both give an empty date, which the callers store as no date; an error is
// kept for text that is there but is no date.
AppResult<std::optional<core::CalendarDate>> date_input_parse(const InputText& text) {
  if (!text) return std::optional<core::CalendarDate>{};
  const auto t = trim_white_space(text->view());
  if (t.empty()) return std::optional<core::CalendarDate>{};
  const auto bad = [] { return invalid("data non valida (AAAA-MM-GG)"); };
  // The exact length comes first because the dash tests and the digit ranges below index into the
  // text without further bounds checks.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return bad();
  // Reads the digits in [from, to): for "2024-03-15" the three calls give 2024, 3 and 15. A sign
  // or a space in place of a digit yields none.
  auto number = [&](std::size_t from, std::size_t to) -> std::optional<unsigned> {
    unsigned n = 0;
    for (std::size_t i = from; i < to; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return n;
  };
  const auto year = number(0, 4);
  const auto month = number(5, 7);
  const auto day = number(8, 10);
  if (!year || !month || !day) return bad();
  // Four digits reach at most 9999 and two at most 99, so the narrowing casts lose nothing.
  // Whether the numbers form a date is left to calendar_date_new, whose refusal gives the same
  // message as a bad format.
  auto date = core::calendar_date_new(static_cast<std::uint16_t>(*year), static_cast<std::uint8_t>(*month),
                                      static_cast<std::uint8_t>(*day));
  if (!date) return bad();
  return date;
}

// Apart from the trimming the code is stored as typed, letter case included.
AppResult<OptText> check_codice_fiscale(const InputText& input, const OptText& stored) {
  return kept_secret_rule(input, stored, short_text_ok, "codice fiscale non valido");
}

// Starts from an empty card, so a holder, expiry or brand that was left out is gone afterwards,
// while number, CVV and PIN are taken over from `stored` when left out. A card with nothing in it
// comes back as none, which removes the card data from the item.
AppResult<std::optional<core::CardData>> card_input_apply(const std::optional<core::CardData>& stored,
                                                          const records::CardInput& input) {
  // Being an lvalue of the same type as the stored secrets, it lets the conditionals below yield a
  // reference instead of copying a secret into a temporary.
  static const OptText kNone;
  core::CardData card;
  auto holder = text_rule(input.holder, "titolare non valido");
  if (!holder) return std::unexpected(std::move(holder.error()));
  card.holder = std::move(*holder);

  // Same three cases as kept_secret_rule, written out because the stored form is the digits from
  // card_number_digits and not the trimmed text. Blank input matches neither branch and leaves the
  // number empty, which clears it.
  if (!input.number) {
    if (stored) card.number = stored->number;
  } else if (const auto t = trim_white_space(input.number->view()); !t.empty()) {
    auto digits = core::card_number_digits(t);
    if (!digits || digits->size() < 12 || digits->size() > 19) return invalid("numero della carta: da 12 a 19 cifre");
    card.number = std::move(*digits);
  }

  auto cvv = kept_secret_rule(input.cvv, stored ? stored->cvv : kNone,
                              [](std::string_view t) { return digits_ok(t, 3, 4); }, "CVV: 3 o 4 cifre");
  if (!cvv) return std::unexpected(std::move(cvv.error()));
  card.cvv = std::move(*cvv);
  auto pin = kept_secret_rule(input.pin, stored ? stored->pin : kNone,
                              [](std::string_view t) { return digits_ok(t, 4, 12); }, "PIN: da 4 a 12 cifre");
  if (!pin) return std::unexpected(std::move(pin.error()));
  card.pin = std::move(*pin);

  // Month and year are checked apart, so either may be given without the other. Neither is
  // compared with the current date, so a card that has expired can still be saved.
  if (input.exp_month && (*input.exp_month < 1 || *input.exp_month > 12)) return invalid("mese di scadenza non valido");
  if (input.exp_year && (*input.exp_year < 1970 || *input.exp_year > 2199)) return invalid("anno di scadenza non valido");
  card.exp_month = input.exp_month;
  card.exp_year = input.exp_year;

  auto brand = choice_rule(input.brand, kCardBrands, "circuito non valido");
  if (!brand) return std::unexpected(std::move(brand.error()));
  card.brand = std::move(*brand);
  // A brand chosen by the user wins over the derived one. The number may be the stored one kept
  // above, so leaving the brand out of a later save derives it again instead of losing it.
  if (!card.brand && card.number) {
    if (auto derived = core::card_brand_from_number(card.number->view())) card.brand.emplace(*derived);
  }

  // A derived brand needs a number, so it cannot by itself keep an otherwise empty card alive.
  if (!card.holder && !card.number && !card.cvv && !card.pin && !card.exp_month && !card.exp_year && !card.brand)
    return std::optional<core::CardData>{};
  return std::optional<core::CardData>(std::move(card));
}

// Address and document are handled as blocks: a block left out keeps the stored one, a block that
// is present replaces it. The single values outside the blocks are cleared when left out, except
// the tax code, which is kept.
AppResult<std::optional<core::IdentityData>> identity_input_apply(const std::optional<core::IdentityData>& stored,
                                                                  const records::IdentityInput& input) {
  core::IdentityData id;
  if (!input.address) {
    if (stored) id.address = stored->address;
  } else {
    const auto& a = *input.address;
    core::Address address;
    constexpr std::string_view kMessage = "indirizzo non valido";
    // Pairs each input part with its destination, so the five parts share one loop and one
    // message. A part missing from a given address is cleared: with street and city stored, a
    // block holding only the city drops the street.
    const std::pair<const InputText*, OptText*> parts[] = {{&a.street, &address.street},
                                                           {&a.city, &address.city},
                                                           {&a.postal_code, &address.postal_code},
                                                           {&a.region, &address.region},
                                                           {&a.country, &address.country}};
    for (const auto& [in, out] : parts) {
      auto v = text_rule(*in, kMessage);
      if (!v) return std::unexpected(std::move(v.error()));
      *out = std::move(*v);
    }
    // With every part blank id.address stays none, and that is how a stored address is removed.
    if (address.street || address.city || address.postal_code || address.region || address.country)
      id.address = std::move(address);
  }

  if (!input.document) {
    if (stored) id.document = stored->document;
  } else {
    const auto& d = *input.document;
    core::IdentityDocument doc;
    auto kind = choice_rule(d.kind, kDocumentKinds, "tipo di documento non valido");
    if (!kind) return std::unexpected(std::move(kind.error()));
    doc.kind = std::move(*kind);
    static const OptText kNone;
    // The number is the one value inside the block that survives being left out, because the view
    // sent to the front end only says whether there is one. The reference points into `stored` or
    // at kNone, and both outlive the call below.
    const OptText& stored_number = stored && stored->document ? stored->document->number : kNone;
    auto number = kept_secret_rule(d.number, stored_number, short_text_ok, "numero del documento non valido");
    if (!number) return std::unexpected(std::move(number.error()));
    doc.number = std::move(*number);
    auto issuer = text_rule(d.issuer, "ente non valido");
    if (!issuer) return std::unexpected(std::move(issuer.error()));
    doc.issuer = std::move(*issuer);
    auto issued = date_input_parse(d.issued_on);
    if (!issued) return std::unexpected(std::move(issued.error()));
    auto expires = date_input_parse(d.expires_on);
    if (!expires) return std::unexpected(std::move(expires.error()));
    doc.issued_on = *issued;
    doc.expires_on = *expires;
    // A stored number kept above counts here too, so blanking the other parts does not remove the
    // document; the number has to be sent as "" as well.
    if (doc.kind || doc.number || doc.issuer || doc.issued_on || doc.expires_on) id.document = std::move(doc);
  }

  auto first = text_rule(input.first_name, "nome non valido");
  if (!first) return std::unexpected(std::move(first.error()));
  auto last = text_rule(input.last_name, "nome non valido");
  if (!last) return std::unexpected(std::move(last.error()));
  auto birth = date_input_parse(input.birth_date);
  if (!birth) return std::unexpected(std::move(birth.error()));
  auto phone = text_rule(input.phone, "telefono non valido");
  if (!phone) return std::unexpected(std::move(phone.error()));
  auto email = text_rule(input.email, "e-mail non valida");
  if (!email) return std::unexpected(std::move(email.error()));
  static const OptText kNone;
  auto tax = check_codice_fiscale(input.tax_code, stored ? stored->tax_code : kNone);
  if (!tax) return std::unexpected(std::move(tax.error()));
  id.first_name = std::move(*first);
  id.last_name = std::move(*last);
  id.birth_date = *birth;
  id.phone = std::move(*phone);
  id.email = std::move(*email);
  id.tax_code = std::move(*tax);

  // As with the card, an identity without a single value is returned as none rather than as an
  // empty record.
  if (!id.first_name && !id.last_name && !id.birth_date && !id.address && !id.phone && !id.email && !id.tax_code &&
      !id.document)
    return std::optional<core::IdentityData>{};
  return std::optional<core::IdentityData>(std::move(id));
}

// Parses before storing, with the same parser that later reads the stored text to compute codes,
// so text it cannot read is refused at this point.
AppResult<SecretString> totp_input_check(std::string_view text) {
  auto params = core::parse_totp(text);
  if (!params) return invalid(core::totp_error_text(params.error()));
  const auto trimmed = trim_white_space(text);
  // A URI is kept whole, in whatever case its scheme was typed, so its own label and parameters
  // stay; only a bare secret is rewritten from the parsed parameters.
  if (ascii_prefix_ci(trimmed, "otpauth://")) return SecretString(trimmed);
  return core::write_otpauth_uri(*params, "Quorel");
}

// The input list replaces the stored one as a whole and sets the order: a stored field that no
// entry refers to disappears. `source` is the position in `stored` of the field an entry came
// from, needed to carry over a hidden value the front end never had.
AppResult<core::WipedList<core::CustomField>> custom_fields_apply(const core::WipedList<core::CustomField>& stored,
                                                                  records::CustomFieldInputList& input) {
  if (input.size() > kFieldsMax) return invalid("troppi campi personalizzati");
  core::WipedList<core::CustomField> out;
  out.reserve(input.size());
  for (auto& in : input) {
    const core::CustomField* source = nullptr;
    if (in.source) {
      if (*in.source >= stored.size()) return invalid("campo di origine inesistente");
      source = &stored[static_cast<std::size_t>(*in.source)];
    }
    const auto label = trim_white_space(in.label.view());
    if (label.empty()) return invalid("etichetta del campo vuota o troppo lunga");
    // An overlong label passes only when it equals the label of its source field. A stored label
    // of 130 characters can thus be saved again unchanged, while a new or edited one of that
    // length is refused.
    if (scalar_count(label) > kFieldLabelMax && !(source && source->label.view() == label))
      return invalid("etichetta del campo vuota o troppo lunga");
    core::CustomField field;
    field.label.assign(label);
    // Converts by number, so the two FieldKind enumerations must keep the same values; reordering
    // just one of them would turn hidden fields into shown ones without an error.
    field.kind = static_cast<core::FieldKind>(static_cast<std::uint8_t>(in.kind));
    if (in.value) {
      if (scalar_count(in.value->view()) > kFieldValueMax) return invalid("valore del campo troppo lungo");
      field.value = std::move(*in.value);
    } else if (field.kind == core::FieldKind::Hidden) {
      // Only a stored hidden value is carried over: a shown one the front end sends back itself.
      if (!source || source->kind != core::FieldKind::Hidden) return invalid("valore del campo nascosto mancante");
      // Copied and not moved: `stored` is still the item's own list, a later entry may yet fail,
      // and nothing stops two entries from naming the same source.
      field.value = source->value;
    }
    // A field that is not hidden and came without a value is added with the default one.
    out.push_back(std::move(field));
  }
  return out;
}

AppResult<void> item_input_validate(core::Item& item, records::ItemInput& input, std::int64_t now) {
  // Checks, in order; nothing is applied before all of them passed.
  const auto title = trim_white_space(input.title.view());
  if (title.empty() || scalar_count(title) > kTitleMax) return invalid("titolo vuoto o troppo lungo");

  // Counted before blank entries are dropped, so 33 addresses are refused even if some are blank.
  // Tags are counted after the blanks and repeats have gone.
  if (input.urls.size() > kUrlsMax) return invalid("troppi indirizzi");
  core::TextList urls;
  for (const auto& url : input.urls) {
    const auto t = trim_white_space(url.view());
    if (scalar_count(t) > kUrlMax || has_control_character(t)) return invalid("indirizzo non valido");
    if (!t.empty()) urls.emplace_back(t);
  }

  // Stays none for a name left out or blank, and assigning it below then clears the stored name.
  OptText username;
  if (input.username) {
    const auto t = trim_white_space(input.username->view());
    if (scalar_count(t) > kUsernameMax) return invalid("nome utente troppo lungo");
    if (!t.empty()) username.emplace(t);
  }

  core::TextList tags;
  for (const auto& tag : input.tags) {
    const auto t = trim_white_space(tag.view());
    if (t.empty()) continue;
    if (scalar_count(t) > kTagMax || has_control_character(t)) return invalid("etichetta non valida");
    // Repeats are found by exact comparison after trimming, and the first one keeps its place:
    // "casa" and " casa" become one tag, "Casa" and "casa" stay two.
    if (std::none_of(tags.begin(), tags.end(), [&](const SecretString& kept) { return kept.view() == t; }))
      tags.emplace_back(t);
  }
  if (tags.size() > kTagsMax) return invalid("troppe etichette");

  // Neither text is trimmed, since spaces at the ends may be part of a password.
  if (input.password && scalar_count(input.password->view()) > kItemPasswordMax) return invalid("password troppo lunga");
  if (input.notes && scalar_count(input.notes->view()) > kNotesMax) return invalid("note troppo lunghe");

  std::optional<OptText> totp;  // none: keep the stored one
  // The outer optional says whether to touch the stored code, the inner one holds the new text. An
  // empty input sets the outer and leaves the inner none, which clears the code when applied.
  if (input.totp) {
    if (input.totp->empty()) {
      totp.emplace();
    } else {
      auto checked = totp_input_check(input.totp->view());
      if (!checked) return std::unexpected(std::move(checked.error()));
      totp.emplace(std::move(*checked));
    }
  }

  // Two levels again: the outer one is set when the input has card data, and an inner none then
  // removes the stored card. Identity below works the same way.
  std::optional<std::optional<core::CardData>> card;
  if (input.card) {
    if (item.type != core::ItemKind::Card) return invalid("dati di carta solo per le voci carta");
    auto applied = card_input_apply(item.card, *input.card);
    if (!applied) return std::unexpected(std::move(applied.error()));
    card.emplace(std::move(*applied));
  }
  std::optional<std::optional<core::IdentityData>> identity;
  if (input.identity) {
    if (item.type != core::ItemKind::Identity) return invalid("dati di identità solo per le voci identità");
    auto applied = identity_input_apply(item.identity, *input.identity);
    if (!applied) return std::unexpected(std::move(applied.error()));
    identity.emplace(std::move(*applied));
  }
  // This step already moves field values out of the input. If a later field fails, the item is
  // unchanged but the input is partly emptied and cannot be submitted again as it is.
  std::optional<core::WipedList<core::CustomField>> fields;
  if (input.fields) {
    auto applied = custom_fields_apply(item.fields, *input.fields);
    if (!applied) return std::unexpected(std::move(applied.error()));
    fields.emplace(std::move(*applied));
  }

  // Apply.
  item.title.assign(title);
  // No step from here on returns an error, so the item cannot end up half updated by a refused
  // value.
  item.urls = std::move(urls);
  item.username = std::move(username);
  item.tags = std::move(tags);
  item.favorite = input.favorite;

  if (input.password) {
    OptText next;
    if (!input.password->empty()) next.emplace(std::move(*input.password));
    // Equal means both absent or both present with the same text. Saving a form with an unchanged
    // password therefore adds nothing to the history.
    const bool same = item.password.has_value() == next.has_value() && (!next || item.password->view() == next->view());
    if (!same) {
      // Clearing a password records the old one too, but an empty old value leaves no entry. The
      // entry carries the time of replacement, not the time the password was set.
      if (core::has_text(item.password)) {
        core::PasswordHistoryEntry entry;
        entry.value = std::move(*item.password);
        entry.changed_at = now;
        // Newest first, so position 0 is the password just replaced. With 100 entries the
        // insertion makes 101, and the resize drops the oldest from the end.
        item.password_history.insert(item.password_history.begin(), std::move(entry));
        if (item.password_history.size() > kPasswordHistoryMax) item.password_history.resize(kPasswordHistoryMax);
      }
      item.password = std::move(next);
    }
  }
  if (totp) item.totp = std::move(*totp);
  if (input.notes) {
    if (input.notes->empty()) {
      item.notes.reset();
    } else {
      item.notes = std::move(*input.notes);
    }
  }
  if (card) item.card = std::move(*card);
  if (identity) item.identity = std::move(*identity);
  if (fields) item.fields = std::move(*fields);
  // Set on every accepted save, even when no value differs from the stored one.
  item.modified_at = now;
  return {};
}

}  // namespace quorel::service
