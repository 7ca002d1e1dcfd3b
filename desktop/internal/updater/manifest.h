// The update feed's manifest: one JSON object naming the newest version and
// where its package is.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace velmora::updater {

struct Manifest {
  std::string version;
  std::string url;
  std::string notes;
  std::string sha256;
  std::string publishedAt;  // carried, not used

  bool operator==(const Manifest&) const = default;
};

template <typename V>
void VisitFields(V& v, Manifest& m) {
  v("version", m.version);
  v("url", m.url);
  v("notes", m.notes);
  v("sha256", m.sha256);
  v("published_at", m.publishedAt);
}

// Decodes the first JSON value of a feed answer (anything after it is
// ignored); keys match ignoring case, unknown keys are ignored. It does not
// check that the fields are filled in.
base::Result<Manifest> DecodeManifest(std::string_view data);

}  // namespace velmora::updater
