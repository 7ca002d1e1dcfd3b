// The page's forms of the capture records and the screen-capture methods
// bound to the page. Records the page receives carry the capture control's
// fields less the ones the page has no use for (the source's pixel size, the
// session's video encoder mode, eight diagnostic fields of the publisher
// state); arguments the page sends are decoded by key.
#pragma once

#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/json_text.h"
#include "internal/capture/control/session/service.h"
#include "internal/capture/model/publisher_state.h"
#include "internal/capture/model/records.h"
#include "internal/shell/shell.h"

namespace velmora::app {

// A start or profile-update request as the page sends it: the encoder mode
// is not the page's to choose.
struct PageCaptureStartRequest {
  std::string sourceId;
  bool includeAudio = false;
  int64_t width = 0, height = 0, frameRate = 0, bitrateKbps = 0;
  std::string contentHint;
};
template <typename V>
void VisitFields(V& v, PageCaptureStartRequest& r) {
  v("sourceId", r.sourceId);
  v("includeAudio", r.includeAudio);
  v("width", r.width);
  v("height", r.height);
  v("frameRate", r.frameRate);
  v("bitrateKbps", r.bitrateKbps);
  v("contentHint", r.contentHint);
}

base::Json PageScreenShareSource(const capture::Source& source);
base::Json PageCaptureSession(const capture::Session& session);
base::Json PageNativePublisherState(const capture::NativePublisherState& state);

// Appends the screen-capture methods over the capture session service. All
// of them may wait behind a transport call, so none runs on the quick path.
void AppendCaptureMethods(std::vector<shell::BoundMethod>& methods, std::shared_ptr<capture::session::Service> capture);

}  // namespace velmora::app
