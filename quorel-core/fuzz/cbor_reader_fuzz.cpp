// The reader must never crash or hang, whatever the bytes. Beyond that, two independent paths
// through it must agree: `skip` (iterative) and a walk built on the typed reads (recursive, within
// the nesting budget) accept the same items and stop at the same offset.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorel/core/cbor.hpp"
#include "quorel/core/kdf.hpp"

using namespace quorel::core;

namespace {

// Feeds the same bytes to several separate CborReader instances and aborts when their results
// contradict each other. One reader skips a whole item and another walks it through the typed
// calls, recursing into arrays and maps; the two are then compared. Further readers decode a
// record with typed fields and optional KDF parameters, where a decoding error is an accepted
// outcome and only the final offset is checked.
CborResult<void> walk(CborReader& r) {
  if (auto t = r.skip_tags(); !t) return t;
  auto type = r.peek_type();
  if (!type) return std::unexpected(type.error());
  switch (*type) {
    case CborType::ByteString: {
      std::vector<std::uint8_t> b;
      return r.read_bytes(b);
    }
    case CborType::Text: {
      std::string s;
      return r.read_text(s);
    }
    case CborType::Array:
    case CborType::Map: {
      const bool map = *type == CborType::Map;
      auto c = map ? r.enter_map() : r.enter_array();
      if (!c) return std::unexpected(c.error());
      for (;;) {
        auto more = r.next(*c);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto e = walk(r); !e) return e;
        // next is asked once per pair, so a map walks two items each round: for a1 01 02 it says
        // yes, the walks take 01 and 02, then it says no, at offset 3.
        if (map) {
          if (auto v = walk(r); !v) return v;
        }
      }
    }
    // A break standing where an item should begin is an error, as with a lone ff byte.
    case CborType::Break:
      return std::unexpected(CborError::UnexpectedBreak);
    default:
      return r.skip();
  }
}

// A record with one field of every typed read, as the vault core's decoders use them.
void typed(std::span<const std::uint8_t> data) {
  // The position of a name is the index the switch receives: "f" is fifth, so it reaches case 4.
  static constexpr std::string_view kNames[] = {"u", "i", "b", "t", "f", "o", "k", "l", "r"};
  CborReader r(data);
  auto seen = r.read_record(kNames, [&](std::size_t index) -> CborResult<void> {
    switch (index) {
      case 0:
        if (auto v = r.read_uint(0xffffffffu); !v) return std::unexpected(v.error());
        return {};
      case 1:
        if (auto v = r.read_int64(); !v) return std::unexpected(v.error());
        return {};
      case 2: {
        SecretBytes b;
        return r.read_bytes(b);
      }
      case 3: {
        SecretString t;
        return r.read_text(t);
      }
      case 4: {
        std::uint8_t out[16];
        return r.read_fixed_bytes(out);
      }
      case 5: {
        // Absence is tested first, because read_bool would then need a real boolean; a field found
        // absent is finished here.
        auto absent = r.take_absent();
        if (!absent) return std::unexpected(absent.error());
        if (*absent) return {};
        if (auto v = r.read_bool(); !v) return std::unexpected(v.error());
        return {};
      }
      case 6:
        if (auto v = r.read_text_view(4096); !v) return std::unexpected(v.error());
        return {};
      case 7: {
        auto list = r.enter_array();
        if (!list) return std::unexpected(list.error());
        for (;;) {
          auto more = r.next(*list);
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          if (auto v = r.read_int64(); !v) return std::unexpected(v.error());
        }
      }
      default:
        return r.skip();
    }
  });
  if (seen && r.offset() > data.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  CborReader skipper(input);
  const auto skipped = skipper.skip();
  CborReader walker(input);
  const auto walked = walk(walker);
  if (skipped.has_value() != walked.has_value()) std::abort();
  // Offsets are compared only when both succeed, since failing readers may stop at different
  // places. The bounds check below holds even after a failure.
  if (skipped && skipper.offset() != walker.offset()) std::abort();
  if (skipper.offset() > size || walker.offset() > size) std::abort();

  typed(input);

  CborReader kdf(input);
  if (auto params = kdf_params_opt_decode(kdf); params && kdf.offset() > size) std::abort();
  return 0;
}
