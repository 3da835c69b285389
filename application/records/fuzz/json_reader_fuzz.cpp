// Every reader over arbitrary bytes: no crash, no hang, and what parses writes back to text that
// parses to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorel/records/args.hpp"
#include "quorel/records/column_mapping.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/error_codes.hpp"
#include "quorel/records/item_input.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/record_helpers.hpp"
#include "quorel/records/settings.hpp"
#include "quorel/records/state_files.hpp"

using namespace quorel::records;

namespace {

// Compares two trees recursively. The kinds must match first, because the accessors used in each
// case below belong to that one kind.
bool same(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::Null:
      return true;
    case JsonKind::Bool:
      return a.as_bool() == b.as_bool();
    case JsonKind::Number: {
      const JsonNumber x = a.as_number(), y = b.as_number();
      if (x.sort != y.sort) return false;
      // Floats compare by value, so 0.0 equals -0.0 and a NaN would never match itself. The other
      // sorts compare magnitude and the overflow flag, the sign being left to the sort checked
      // above.
      return x.sort == NumberSort::Float ? x.value == y.value : x.magnitude == y.magnitude && x.overflow == y.overflow;
    }
    case JsonKind::String:
      return a.as_string().view() == b.as_string().view();
    case JsonKind::Array: {
      // Checking the sizes first keeps index i in range for b as well as for a.
      if (a.elements().size() != b.elements().size()) return false;
      for (std::size_t i = 0; i < a.elements().size(); ++i)
        if (!same(a.elements()[i], b.elements()[i])) return false;
      return true;
    }
    case JsonKind::Object: {
      if (a.members().size() != b.members().size()) return false;
      // Members are compared by position, so {a, b} against {b, a} would count as different if the
      // parser kept them in that order. Both sides come from the same parser, which makes the
      // positions comparable.
      for (std::size_t i = 0; i < a.members().size(); ++i) {
        if (a.members()[i].key.view() != b.members()[i].key.view()) return false;
        if (!same(a.members()[i].value, b.members()[i].value)) return false;
      }
      return true;
    }
  }
  // Reached only by a kind outside the cases above, each of which returns by itself.
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)settings_record_read(text);
  (void)backup_state_file_read(text);
  (void)cloud_state_file_read(text);
  (void)installation_saved_read(text);
  (void)registry_data_read(text);
  (void)unlock_attempts_record_read(text);
  {
    // A reader moves forward as it reads, so each streaming read gets its own one, starting at the
    // first byte.
    JsonReader r(text);
    (void)error_kind_read(r);
  }
  {
    JsonReader r(text);
    (void)backup_device_read(r);
  }
  JsonReader skipper(text);
  // finish runs only after a successful skip. A failure here is merely remembered, because text
  // that is no JSON at all may fail to skip; it becomes an error once json_parse accepts the same
  // text.
  const bool skipped = skipper.skip_value().has_value() && skipper.finish().has_value();

  auto value = json_parse(text);
  // Malformed text ends the run here, so the readers below, which take a parsed value, get a
  // complete tree.
  if (!value) return 0;
  if (!skipped) std::abort();  // whatever parses as a document also skips as one

  (void)settings_input_read(*value);
  (void)column_mapping_read(*value);
  (void)enum_read<ItemKind>(*value);
  (void)enum_read_widened<WordList>(*value);
  (void)search_sort_arg_read(*value, "items_search");
  (void)settings_input_arg_read(*value, "settings_set");
  (void)generator_options_read(*value);
  (void)item_input_read(*value);
  (void)unlock_options_read(*value);
  (void)auto_backup_settings_read(*value);
  (void)restore_credentials_read(*value);
  (void)import_options_read(*value);
  (void)search_filters_read(*value);
  (void)found_describe(*value);

  for (auto style : {JsonStyle::Compact, JsonStyle::Pretty}) {
    // Declared inside the loop so that each style starts from an empty buffer; a shared one would
    // leave the compact text in front of the pretty one, and the pair would not parse as one
    // document.
    quorel::core::SecretString out;
    JsonWriter w(out, style);
    value_write(w, *value);
    auto again = json_parse(out.view());
    if (!again || !same(*value, *again)) std::abort();
  }
  return 0;
}
