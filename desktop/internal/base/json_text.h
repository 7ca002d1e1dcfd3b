// The JSON text form the program's files, log and wire lines use: keys in the
// order given (or sorted), optional two-space indent, "<", ">" and "&" written
// as \u003c, \u003e, \u0026, and invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::base {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  int indent = -1;          // < 0: compact, one line
  bool escapeHtml = true;   // "<", ">", "&" as \u00XX
  bool sortKeys = false;    // sort the keys of every object
};

std::string WriteJson(const Json& value, const JsonStyle& style = {});
// WriteJson onto the end of out.
void AppendJson(std::string& out, const Json& value, const JsonStyle& style = {});
void AppendJsonString(std::string& out, std::string_view text, bool escapeHtml = true);

// Parses one JSON text; the error carries the parser's explanation.
Result<Json> ParseJson(std::string_view text);

// The member of an object whose key equals key, else one that matches ignoring
// ASCII case; nullptr when there is none or obj is not an object.
const Json* FindKeyFold(const Json& obj, std::string_view key);

}  // namespace velmora::base
