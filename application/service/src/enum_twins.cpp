// Enums that exist twice, once per layer, and cross from one to the other by number (a static_cast
// through the underlying type). Each pair is mapped here value by value in switches without a
// default, so a value added on either side alone breaks the build (-Wswitch under -Werror); the
// checks below hold each value's number equal to its twin's, so the casts stay right.

#include <optional>

#include "quorel/core/item.hpp"
#include "quorel/records/enums.hpp"
#include "error_internal.hpp"

namespace quorel::service {
namespace {

template <class E>
constexpr unsigned number(E e) {
  return static_cast<unsigned>(e);
}

// ---- Item kinds: the vault's and the records' ----
constexpr std::optional<records::ItemKind> twin(core::ItemKind k) {
  switch (k) {
    case core::ItemKind::Login: return records::ItemKind::Login;
    case core::ItemKind::Note: return records::ItemKind::Note;
    case core::ItemKind::Card: return records::ItemKind::Card;
    case core::ItemKind::Identity: return records::ItemKind::Identity;
    case core::ItemKind::Folder: return records::ItemKind::Folder;
  }
  return std::nullopt;
}
constexpr std::optional<core::ItemKind> twin(records::ItemKind k) {
  switch (k) {
    case records::ItemKind::Login: return core::ItemKind::Login;
    case records::ItemKind::Note: return core::ItemKind::Note;
    case records::ItemKind::Card: return core::ItemKind::Card;
    case records::ItemKind::Identity: return core::ItemKind::Identity;
    case records::ItemKind::Folder: return core::ItemKind::Folder;
  }
  return std::nullopt;
}

// ---- Custom-field kinds ----
constexpr std::optional<records::FieldKind> twin(core::FieldKind k) {
  switch (k) {
    case core::FieldKind::Text: return records::FieldKind::Text;
    case core::FieldKind::Hidden: return records::FieldKind::Hidden;
  }
  return std::nullopt;
}
constexpr std::optional<core::FieldKind> twin(records::FieldKind k) {
  switch (k) {
    case records::FieldKind::Text: return core::FieldKind::Text;
    case records::FieldKind::Hidden: return core::FieldKind::Hidden;
  }
  return std::nullopt;
}

// Every value of E (every number its underlying byte can hold that the switch knows) has a twin
// with the same number, whose own twin is the value again.
template <class E>
constexpr bool numbers_agree() {
  for (unsigned i = 0; i < 256; ++i) {
    const auto value = static_cast<E>(i);
    const auto other = twin(value);
    if (!other) continue;
    if (number(*other) != i) return false;
    const auto back = twin(*other);
    if (!back || *back != value) return false;
  }
  return true;
}

static_assert(numbers_agree<core::ItemKind>() && numbers_agree<records::ItemKind>());
static_assert(numbers_agree<core::FieldKind>() && numbers_agree<records::FieldKind>());

}  // namespace
}  // namespace quorel::service
