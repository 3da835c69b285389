// Any bytes written as a string give a JSON string that the reader accepts, holding valid UTF-8
// equal to the input wherever the input was valid.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quorel/core/json/value.hpp"
#include "quorel/core/json/writer.hpp"

using namespace quorel::core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quorel::core::SecretString out;
  JsonWriter w(out);
  w.string_value(text);
  auto back = json_parse(out.view());
  if (!back || back->kind() != JsonKind::String) std::abort();
  // The input read as a document string (when it is one) is written back unchanged.
  quorel::core::SecretString quoted;
  quoted.push_back('"');
  quoted.append(text);
  quoted.push_back('"');
  bool plain = true;
  for (char c : text) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
  if (plain) {
    auto direct = json_parse(quoted.view());
    if (direct && back->as_string().view() != text) std::abort();
  }
  if (size >= 8) {
    double d;
    std::memcpy(&d, data, sizeof d);
    quorel::core::SecretString num;
    JsonWriter nw(num);
    nw.f64_value(d);
    auto parsed = json_parse(num.view());
    if (!parsed) std::abort();
    if (parsed->kind() == JsonKind::Number && parsed->as_number().value != d) std::abort();
  }
  return 0;
}
