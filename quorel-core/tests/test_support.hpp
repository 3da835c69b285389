#pragma once
// Small helpers shared by the vault-core tests: hexadecimal test data, byte views of texts and
// pieces for building CBOR by hand.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"

namespace quorel::core::test_support {

// Bytes from hexadecimal digits (either case); blanks between them are ignored. A stray character
// or an odd number of digits is a fault of the test data and fails the test.
inline std::vector<std::uint8_t> unhex(std::string_view digits) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : digits) {
    if (c == ' ') continue;
    const int v = nibble(c);
    if (v < 0) {
      ADD_FAILURE() << "test data holds a character that is not a hexadecimal digit";
      return {};
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "test data holds an odd number of hexadecimal digits";
  return out;
}

// Lower-case hexadecimal digits of the bytes.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0x0f]);
  }
  return s;
}

// The bytes of a text, without a terminator: a view into the text, or a copy.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::vector<std::uint8_t> text_bytes(std::string_view text) {
  const auto view = bytes_of(text);
  return {view.begin(), view.end()};
}

// A key and its value, both as encoded CBOR, for building maps in test data.
struct Entry {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
};
using Entries = std::vector<Entry>;

// The parts one after another.
inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A CBOR map of indefinite length holding the entries.
inline std::vector<std::uint8_t> map_indefinite(const Entries& entries) {
  std::vector<std::uint8_t> out = {0xBF};
  for (const Entry& e : entries) out = cat({out, e.key, e.value});
  out.push_back(0xFF);
  return out;
}

// A secret text as a plain one, for comparisons in tests.
inline std::string str(const SecretString& s) { return std::string(s.view()); }

// The calling thread's nice value, or none when it cannot be read.
inline std::optional<int> thread_nice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno != 0) return std::nullopt;
  return nice;
}

// The failure text of a result, or "ok".
template <class R>
std::string outcome(const R& r) {
  if (r) return "ok";
  if constexpr (requires { r.error().text; }) {
    return r.error().text;
  } else {
    return std::string(r.error());
  }
}

}  // namespace quorel::core::test_support
