// Any input either fails with one of the decoder's errors or gives an item that encodes
// canonically and reads back equal: the decoder never crashes, hangs or half-reads.
#include <cstdint>
#include <cstdlib>

#include "quorel/core/item_codec.hpp"

using namespace quorel::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto item = decode_item({data, size});
  if (!item) {
    const CoreError& e = item.error();
    const bool known = e == CoreError::format("voce") || e == CoreError::format("voce troppo grande") ||
                       (e.kind == CoreErrorKind::UnsupportedVersion && e.version >= 2);
    if (!known) std::abort();
    return 0;
  }
  if (item->v > 1) std::abort();
  // The canonical form is never longer than any accepted input.
  auto encoded = encode_item(*item);
  if (!encoded || encoded->size() > size) std::abort();
  auto again = decode_item(*encoded);
  if (!again || !(*again == *item)) std::abort();
  return 0;
}
