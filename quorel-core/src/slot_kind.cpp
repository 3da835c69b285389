/*
 * Maps slot kinds to text names and back through one table indexed by the enum's value, so its
 * order must follow SlotKind.
 */
#include <array>

#include "quorel/core/slot.hpp"

namespace quorel::core {

namespace {
constexpr std::array<std::string_view, 3> kSlotKindNames = {"primary", "quick_unlock", "recovery"};
}

std::string_view slot_kind_text(SlotKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  // A value outside the table gives empty text.
  return i < kSlotKindNames.size() ? kSlotKindNames[i] : std::string_view();
}

std::optional<SlotKind> slot_kind_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kSlotKindNames.size(); ++i)
    if (kSlotKindNames[i] == text) return static_cast<SlotKind>(i);
  return std::nullopt;
}

}  // namespace quorel::core
