// Passing over a value without building it refuses exactly what reading it as a tree refuses,
// with the same text, in both readings of numbers; the passing-over check never recurses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorel/core/json/reader.hpp"
#include "quorel/core/json/value.hpp"

using namespace quorel::core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const JsonNumbers numbers : {JsonNumbers::AsWritten, JsonNumbers::AsValues}) {
    JsonReader r(text);
    auto checked = r.value_check(numbers);
    if (checked) checked = r.finish();
    auto parsed = json_parse(text, numbers);
    if (checked.has_value() != parsed.has_value()) std::abort();
    if (!checked && checked.error().text != parsed.error().text) std::abort();
  }
  return 0;
}
