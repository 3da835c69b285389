/*
 * Builds the associated data of sealed items and pads their bodies to whole blocks, where
 * record_unpad finds the end of the body by searching backwards for the 0x80 marker that
 * record_pad wrote.
 */
#include "quorel/core/record.hpp"
#include "record_detail.hpp"

#include <cstring>

namespace quorel::core {

namespace detail {

namespace {
template <std::size_t N, std::size_t L>
std::array<std::uint8_t, N> bound_aad(const char (&label)[L], const Id& vault_id, const Id& item_id,
                                      std::uint64_t revision) noexcept {
  // The label counts without its NUL: for item_key_aad that is 17 + 16 + 16 + 8 = 57, so a label
  // of another length does not compile until N follows.
  static_assert(N == (L - 1) + 16 + 16 + 8);
  std::array<std::uint8_t, N> aad{};
  std::size_t at = 0;
  std::memcpy(aad.data(), label, L - 1);
  at += L - 1;
  std::memcpy(aad.data() + at, vault_id.data(), 16);
  at += 16;
  std::memcpy(aad.data() + at, item_id.data(), 16);
  at += 16;
  for (int shift = 56; shift >= 0; shift -= 8) aad[at++] = static_cast<std::uint8_t>(revision >> shift);
  return aad;
}
}  // namespace

std::array<std::uint8_t, 57> item_key_aad(const Id& vault_id, const Id& item_id, std::uint64_t revision) noexcept {
  return bound_aad<57>("quorel/itemkey/v1", vault_id, item_id, revision);
}

std::array<std::uint8_t, 54> item_aad(const Id& vault_id, const Id& item_id, std::uint64_t revision) noexcept {
  return bound_aad<54>("quorel/item/v1", vault_id, item_id, revision);
}

CoreResult<std::size_t> record_unpad(std::span<const std::uint8_t> padded) noexcept {
  const auto bad = std::unexpected(CoreError::format("padding"));
  if (padded.empty() || padded.size() % kRecordPadBlock != 0) return bad;
  // Zeros that end the body itself survive, since the scan stops at the marker behind them.
  std::size_t i = padded.size();
  while (i > 0 && padded[i - 1] == 0) --i;
  // i is one past the last non-zero byte; it must be the marker, inside the last block.
  if (i == 0 || padded[i - 1] != 0x80 || padded.size() - (i - 1) > kRecordPadBlock) return bad;
  return i - 1;
}

}  // namespace detail

SecretBytes record_pad(std::span<const std::uint8_t> body) {
  // One block is added beyond the full ones, so the marker has room: a body of exactly
  // kRecordPadBlock bytes becomes two blocks, an empty one becomes one.
  const std::size_t padded = (body.size() / kRecordPadBlock) * kRecordPadBlock + kRecordPadBlock;
  SecretBytes out;
  out.reserve(padded);
  out.assign(body.begin(), body.end());
  out.push_back(0x80);
  out.resize(padded, 0);
  return out;
}

}  // namespace quorel::core
