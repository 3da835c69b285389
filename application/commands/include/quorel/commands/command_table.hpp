#pragma once
// The command table: names bound to command tasks, fixed when the program is built. A name is
// found only by the very same bytes (no case folding, no trimming, no prefixes), and a lookup
// compares only the entries of the name's own length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quorel/commands/command_frame.hpp"

namespace quorel::commands {

inline constexpr std::size_t kMinNameLength = 8;
inline constexpr std::size_t kMaxNameLength = 23;

class CommandTableView {
 public:
  using Starts = std::array<std::uint16_t, kMaxNameLength - kMinNameLength + 2>;

  constexpr CommandTableView(std::span<const CommandEntry> entries, const Starts& starts) noexcept
      : entries_(entries), starts_(&starts) {}

  const CommandEntry* find(std::string_view name) const noexcept {
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
    const std::size_t bucket = name.size() - kMinNameLength;
    for (std::size_t i = (*starts_)[bucket]; i < (*starts_)[bucket + 1]; ++i) {
      if (entries_[i].name == name) return &entries_[i];
    }
    return nullptr;
  }

  // Every entry, shortest names first.
  std::span<const CommandEntry> entries() const noexcept { return entries_; }

 private:
  std::span<const CommandEntry> entries_;
  const Starts* starts_;
};

template <std::size_t N>
struct CommandTable {
  std::array<CommandEntry, N> entries;  // ordered by name length
  CommandTableView::Starts starts{};    // entries of length L are [starts[L - min], starts[L - min + 1])

  constexpr CommandTableView view() const noexcept { return CommandTableView(entries, starts); }
};

// Builds a table at compile time; a name that is not 8 to 23 bytes of lower-case ASCII letters,
// digits and "_", or a repeated name, does not compile.
template <std::size_t N>
consteval CommandTable<N> make_command_table(std::array<CommandEntry, N> entries) {
  static_assert(N < 0xFFFF);
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view name = entries[i].name;
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) throw "command name length out of range";
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) throw "command name is not snake_case";
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (entries[j].name == name) throw "command name repeated";
    }
  }
  // Stable insertion sort by length.
  for (std::size_t i = 1; i < N; ++i) {
    const CommandEntry e = entries[i];
    std::size_t j = i;
    while (j > 0 && entries[j - 1].name.size() > e.name.size()) {
      entries[j] = entries[j - 1];
      --j;
    }
    entries[j] = e;
  }
  CommandTable<N> table{entries, {}};
  std::size_t k = 0;
  for (std::size_t len = kMinNameLength; len <= kMaxNameLength + 1; ++len) {
    while (k < N && entries[k].name.size() < len) ++k;
    table.starts[len - kMinNameLength] = static_cast<std::uint16_t>(k);
  }
  return table;
}

// The program's commands.
CommandTableView command_table() noexcept;

}  // namespace quorel::commands
