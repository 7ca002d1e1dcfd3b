// Fills the installer scripts' {{NAME}} placeholders.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmora::updater {

// One pass over the template, so a value that holds a placeholder's text is
// never expanded again; unknown placeholders stay as they are.
std::string FillTemplate(std::string_view tmpl, const std::map<std::string_view, std::string>& values);

}  // namespace velmora::updater
