// What the source catalog offers for sharing: each display and visible window
// with its thumbnail, and the state of the catalog's last listing. The capture
// session service copies a source into its own record.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json_record.h"

namespace velmora::capture {

struct ScreenShareSource {
  std::string ID;     // "display:<n>" from 1, or "window:<X window id in decimal>"
  std::string Label;  // "Дисплей <n> (<w>x<h>)", or the window's title
  std::string Kind;   // "screen" or "application"
  int64_t Width = 0;
  int64_t Height = 0;
  std::string ThumbnailDataURL;  // "data:image/jpeg;base64,..."; empty when the grab failed
  std::string AppName;           // "Windows" for displays
  std::string DisplayName;
  bool SupportsSystemAudio = true;
  bool RequiresSystemPicker = false;
  bool Available = true;
  std::string UnavailableReason;

  bool operator==(const ScreenShareSource&) const = default;
};

template <typename V>
void VisitFields(V& v, ScreenShareSource& r) {
  v("id", r.ID);
  v("label", r.Label);
  v("kind", r.Kind);
  v("width", r.Width);
  v("height", r.Height);
  v("thumbnailDataUrl", r.ThumbnailDataURL);
  v("appName", r.AppName);
  v("displayName", r.DisplayName);
  v("supportsSystemAudio", r.SupportsSystemAudio);
  v("requiresSystemPicker", r.RequiresSystemPicker);
  v("available", r.Available);
  v("unavailableReason", r.UnavailableReason);
}

struct ScreenShareCatalogStatus {
  std::string State = "idle";  // "idle", "loading", "ready", "empty" or "error"
  std::string LastError;
  int64_t SourceCount = 0;

  bool operator==(const ScreenShareCatalogStatus&) const = default;
};

template <typename V>
void VisitFields(V& v, ScreenShareCatalogStatus& r) {
  v("state", r.State);
  v("lastError", r.LastError);
  v("sourceCount", r.SourceCount);
}

}  // namespace velmora::capture
