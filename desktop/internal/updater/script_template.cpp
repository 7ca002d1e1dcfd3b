/*
 * Copies the template left to right and swaps each {{name}} found in the map for its value.
 */
#include "internal/updater/script_template.h"

namespace velmora::updater {

std::string FillTemplate(std::string_view tmpl, const std::map<std::string_view, std::string>& values) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find("{{", i);
    size_t close = open == std::string_view::npos ? open : tmpl.find("}}", open + 2);
    // An unclosed "{{" ends the loop too, so line-end text after it is copied unchanged by the
    // final append.
    if (close == std::string_view::npos) break;
    auto it = values.find(tmpl.substr(open + 2, close - open - 2));
    out.append(tmpl.substr(i, open - i));
    if (it == values.end()) {
      out.append(tmpl.substr(open, close + 2 - open));
    } else {
      out.append(it->second);
    }
    i = close + 2;
  }
  out.append(tmpl.substr(i));
  return out;
}

}  // namespace velmora::updater
