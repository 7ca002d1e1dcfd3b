// What a recording room left in its folder, as tests that drive a whole
// program read it: the journal's entries of one kind and the track files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_text.h"
#include "internal/base/strings.h"

namespace velmora::room::testing {

// The journal entries whose "op" is op.
inline int JournalOps(const std::string& dir, const std::string& op) {
  int n = 0;
  std::string journal = base::ReadFile(base::JoinPath(dir, "room.jsonl")).ValueOr("");
  for (const auto& line : base::Split(journal, "\n")) {
    auto j = base::ParseJson(line);
    n += j.ok() && j->is_object() && j->value("op", "") == op;
  }
  return n;
}

// The recorded files below dir with this extension (".h264", ".opus").
inline std::vector<std::string> RecordedFiles(const std::string& dir, const std::string& extension) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == extension) out.push_back(entry.path().string());
  }
  return out;
}

}  // namespace velmora::room::testing
