/*
 * Pins down how the two kinds of generator options are read from JSON, in object form and in array
 * form. Most rows pair a JSON text with "ok" and the value it must give, or with the full failure
 * text, and expect_reads takes them through generator_options_read. The last test goes one layer
 * up, through generator_options_arg_read, which finds the options under a key of the command's
 * arguments and puts the argument and command names in front of the failure. The failure texts are
 * spelled out in full, so a change of wording in the reader shows up here.
 */
#include <gtest/gtest.h>

#include "quorel/records/command_args.hpp"
#include "read_table.hpp"

namespace quorel::records {
namespace {

using testing::expect_reads;
using testing::ReadCase;

// The initialisers follow the order of the array form: length, lowercase, uppercase, digits,
// symbols, excludeAmbiguous. The one false stands for symbols, so flags shifted by one place would
// not compare equal.
const GeneratorOptionsDto kPassword = PasswordOptions{20, true, true, true, false, true};
const GeneratorOptionsDto kPassphrase = PassphraseOptions{5, "-", true, false, WordList::English};

// The tag may stand anywhere in an object, as the reversed second row shows, but comes first in an
// array. The word list, a variant without content, reads the same from a bare name, from
// {"english":null} and from {"english":{}}. The length may be 0 or 18446744073709551615, the
// largest 64-bit value, and the row for 0 passes only if a default PasswordOptions is zero with
// its flags off.
TEST(GeneratorOptions, TaggedForms) {
  expect_reads<GeneratorOptionsDto>(
      {
          {R"({"mode":"password","length":20,"lowercase":true,"uppercase":true,"digits":true,"symbols":false,"excludeAmbiguous":true})",
           "ok", kPassword},
          {R"({"excludeAmbiguous":true,"symbols":false,"digits":true,"uppercase":true,"lowercase":true,"length":20,"mode":"password"})",
           "ok", kPassword},
          {R"(["password",20,true,true,true,false,true])", "ok", kPassword},
          {R"(["passphrase",5,"-",true,false,"english"])", "ok", kPassphrase},
          {R"({"mode":"passphrase","words":5,"separator":"-","capitalize":true,"includeDigit":false,"wordList":{"english":null}})",
           "ok", kPassphrase},
          {R"({"mode":"passphrase","words":5,"separator":"-","capitalize":true,"includeDigit":false,"wordList":{"english":{}}})",
           "ok", kPassphrase},
          // A member of the other variant is skipped.
          {R"({"mode":"passphrase","length":64,"words":5,"separator":"-","capitalize":true,"includeDigit":false,"wordList":"english"})",
           "ok", kPassphrase},
          // Bounds are the generator's business.
          {R"(["password",0,false,false,false,false,false])", "ok", PasswordOptions{}},
          {R"(["password",18446744073709551615,true,true,true,true,true])", "ok",
           PasswordOptions{18446744073709551615u, true, true, true, true, true}},
      },
      generator_options_read);
}

// Array lengths are counted without the tag: ["password",20,true,true,true,false] has six elements
// but is reported as length 5. Too few elements name the variant, too many do not. The tag is
// judged before the members, so "Password" is refused as a variant although lowercase is missing
// too, and of several missing members the first in declared order is named.
TEST(GeneratorOptions, Refusals) {
  expect_reads<GeneratorOptionsDto>(
      {
          {R"({"mode":"password","lowercase":true,"uppercase":true,"digits":true,"symbols":false,"excludeAmbiguous":true})",
           "missing field `length`"},
          {R"({"mode":"password","length":20})", "missing field `lowercase`"},
          {R"({"mode":"passphrase","wordList":"english"})", "missing field `words`"},
          {R"({"length":20,"lowercase":true,"uppercase":true,"digits":true,"symbols":false,"excludeAmbiguous":true})",
           "missing field `mode`"},
          {"[]", "missing field `mode`"},
          {R"({"mode":"Password","length":20})", "unknown variant `Password`, expected `password` or `passphrase`"},
          {R"({"mode":1})", "invalid type: integer `1`, expected variant identifier"},
          {R"([null,20])", "invalid type: null, expected variant identifier"},
          {R"("password")", "invalid type: string \"password\", expected internally tagged enum GeneratorOptionsDto"},
          {"null", "invalid type: null, expected internally tagged enum GeneratorOptionsDto"},
          {R"(["password",20,true,true,true,false])",
           "invalid length 5, expected struct variant GeneratorOptionsDto::Password with 6 elements"},
          {R"(["password",20,true,true,true,false,true,true])", "invalid length 7, expected 6 elements in sequence"},
          {R"(["passphrase",5,"-",true])",
           "invalid length 3, expected struct variant GeneratorOptionsDto::Passphrase with 5 elements"},
          {R"(["passphrase",5,"-",true,false,"english",1])", "invalid length 6, expected 5 elements in sequence"},
          {R"(["password",12.0,true,true,true,false,true])", "invalid type: floating point `12.0`, expected usize"},
          {R"(["password","12",true,true,true,false,true])", "invalid type: string \"12\", expected usize"},
          {R"(["password",-1,true,true,true,false,true])", "invalid value: integer `-1`, expected usize"},
          {R"(["password",20,null,true,true,false,true])", "invalid type: null, expected a boolean"},
          {R"(["passphrase",5,1,true,false,"english"])", "invalid type: integer `1`, expected a string"},
          {R"(["passphrase",5,"-",true,false,null])", "invalid type: null, expected string or map"},
          {R"(["passphrase",5,"-",true,false,"English"])", "unknown variant `English`, expected `italian` or `english`"},
          {R"(["passphrase",5,"-",true,false,{}])", "invalid value: map, expected map with a single key"},
          {R"(["passphrase",5,"-",true,false,{"english":1}])", "invalid type: integer `1`, expected unit"},
          {R"(["passphrase",5,"-",true,false,{"english":{"a":null}}])", "invalid type: map, expected unit"},
      },
      generator_options_read);
}

// The reader's own text follows a prefix with argument and command. When the key itself is
// missing, the command name appears twice, once in the prefix and once in the inner text.
TEST(GeneratorOptions, RejectionOfTheCall) {
  auto r = generator_options_arg_read(testing::parse(R"({"options":{"length":20}})"), "generator_generate");
  EXPECT_EQ(testing::outcome(r), "invalid args `options` for command `generator_generate`: missing field `mode`");
  auto missing = generator_options_arg_read(testing::parse("{}"), "generator_generate");
  EXPECT_EQ(testing::outcome(missing),
            "invalid args `options` for command `generator_generate`: command generator_generate missing required "
            "key options");
}

}  // namespace
}  // namespace quorel::records
