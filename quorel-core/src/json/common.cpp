#include "quorel/core/json/common.hpp"

#include "quorel/core/secret.hpp"

namespace quorel::core::json {

std::string found_number(const JsonNumber& n) {
  if (n.sort == NumberSort::Float) {
    char buf[32];
    std::string out = "floating point `";
    out.append(buf, f64_format(n.value, buf));
    out.push_back('`');
    return out;
  }
  std::string out = "integer `";
  out.append(n.text);
  out.push_back('`');
  return out;
}

std::string found_without_value(std::string found) {
  const std::size_t cut = found.find_first_of("`\"");
  if (cut == std::string::npos || cut == 0) return found;
  // The value may be a secret: the buffer that held it is wiped, not merely shortened.
  std::string kind = found.substr(0, cut - 1);
  secure_wipe(found.data(), found.size());
  return kind;
}

std::string found_string(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  // Room for every byte escaped, so that no partial copy of the text is left in a released buffer.
  out.reserve(text.size() * 6 + 10);
  auto hex_escape = [&](unsigned c) {
    out.append("\\u{");
    if (c >= 0x10) out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
    out.push_back('}');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          hex_escape(c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          hex_escape(static_cast<unsigned char>(text[++i]));  // C1 controls U+0080..U+009F
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quorel::core::json
