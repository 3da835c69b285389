// Slot parameters and backup headers come from files: any bytes either read or fail cleanly,
// and what reads is written back to something that reads the same.
#include <cstdint>
#include <cstdlib>

#include "quorel/core/backup_keys.hpp"
#include "quorel/core/slot.hpp"

using namespace quorel::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto params = slot_params_decode(input)) {
    auto again = slot_params_decode(slot_params_encode(*params));
    if (!again || !(*again == *params)) std::abort();
  } else if (!(params.error() == CoreError::format("parametri dello slot") ||
               params.error() == CoreError::format("parametri dello slot troppo lunghi"))) {
    std::abort();
  }
  CborReader reader(input);
  if (auto header = backup_header_decode(reader)) {
    // A header read consumed bytes, and never more than there were.
    if (reader.offset() == 0 || reader.offset() > size) std::abort();
    std::vector<std::uint8_t> out;
    CborWriter w(out);
    slot_copies_encode(header->primary_slots, w);
    CborReader back(out);
    auto copies = slot_copies_decode(back);
    if (!copies || !(*copies == header->primary_slots)) std::abort();
  }
  return 0;
}
