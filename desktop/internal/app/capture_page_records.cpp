/*
 * Binds the page's screen-capture calls to the capture session service and shapes the answers as
 * JSON. A handler decodes its first argument if it takes one, makes a single service call and
 * returns the record either whole or with some keys erased. Service answers that carry an error
 * beside a value go through Record, which lets one or the other through. The handlers share no
 * state but the service, which each holds by shared_ptr. With a null service the same names are
 * still bound, and calling them gives an error.
 */
#include "internal/app/capture_page_records.h"

#include <initializer_list>

#include "internal/app/page_records.h"

namespace velmora::app {

namespace {

// The record's JSON form less the named keys; the order of the rest is kept.
template <typename T>
base::Json Without(const T& record, std::initializer_list<const char*> keys) {
  // The keys come off a fresh JSON copy, so the record stays as it was. What erase returns is not
  // looked at: a field renamed in the record but not in the key list would start reaching the
  // page.
  base::Json j = base::ToJson(record);
  for (const char* key : keys) j.erase(key);
  return j;
}

// Turns an answer holding both an error and a value into a Result. T is deduced from both
// parameters, so the page function must take exactly the record type the service call returns.
template <typename T>
base::Result<base::Json> Record(const capture::session::WithError<T>& r, base::Json (*page)(const T&)) {
  // The error is tested first; when it is set, the value is dropped unread.
  if (r.error) return r.error;
  return page(r.value);
}

// Gives base::ToJson a signature whose address Record can take, for records that go to the page
// whole.
template <typename T>
base::Json Plain(const T& record) {
  return base::ToJson(record);
}

}  // namespace

base::Json PageScreenShareSource(const capture::Source& source) { return Without(source, {"width", "height"}); }

base::Json PageCaptureSession(const capture::Session& session) { return Without(session, {"videoEncoderMode"}); }

// All three handlers that answer with the publisher state pass through here, so a new field of the
// state reaches the page unless its key is added to this list.
base::Json PageNativePublisherState(const capture::NativePublisherState& state) {
  return Without(state, {"lastVideoWidth", "lastVideoHeight", "lastVideoStride", "helperLogPath", "debugVideoGeometry",
                         "debugAudioPath", "publishedVideoSamples", "lastPublishedVideoSampleAt"});
}

void AppendCaptureMethods(std::vector<shell::BoundMethod>& m, std::shared_ptr<capture::session::Service> capture) {
  using Args = const base::Json&;
  using Call = std::function<base::Result<base::Json>(Args)>;
  auto add = [&](const char* name, Call call) {
    // The swap happens before the handler is stored, so the lambdas below may use capture without
    // a check: with a null service they are built but not run.
    if (!capture) {
      call = [](Args) -> base::Result<base::Json> { return base::Error::New("capture service is not available"); };
    }
    m.push_back({name, std::move(call), true});
  };
  // One handler bound under two names. With no sources it answers an empty array, not null.
  auto sources = [capture](Args) -> base::Result<base::Json> {
    base::Json out = base::Json::array();
    for (const auto& s : capture->ListSources()) out.push_back(PageScreenShareSource(s));
    return out;
  };
  // Shared by start and profile update. A decoding error is handed back before the service is
  // touched, and the encoder mode is set here whatever the page sent.
  auto request = [](Args a) -> base::Result<capture::StartRequest> {
    auto page = ArgRecord<PageCaptureStartRequest>(a, 0);
    if (!page.ok()) return page.error();
    return capture::StartRequest{.sourceId = page->sourceId,
                                 .includeAudio = page->includeAudio,
                                 .width = page->width,
                                 .height = page->height,
                                 .frameRate = page->frameRate,
                                 .bitrateKbps = page->bitrateKbps,
                                 .videoEncoderMode = "",
                                 .contentHint = page->contentHint};
  };

  add("ListScreenShareSources", sources);
  add("ListDesktopScreenCaptureSources", sources);
  add("GetDesktopScreenCaptureCapabilities",
      [capture](Args) -> base::Result<base::Json> { return base::ToJson(capture->GetCapabilities()); });
  add("StartDesktopScreenCapture", [capture, request](Args a) -> base::Result<base::Json> {
    auto r = request(a);
    if (!r.ok()) return r.error();
    return Record(capture->StartCapture(*r), &PageCaptureSession);
  });
  add("UpdateDesktopScreenCaptureProfile", [capture, request](Args a) -> base::Result<base::Json> {
    auto r = request(a);
    if (!r.ok()) return r.error();
    // Only the targets and the hint of a profile update count.
    capture::StartRequest update{.width = r->width,
                                 .height = r->height,
                                 .frameRate = r->frameRate,
                                 .bitrateKbps = r->bitrateKbps,
                                 .contentHint = r->contentHint};
    return Record(capture->UpdateCaptureProfile(update), &PageCaptureSession);
  });
  add("StopDesktopScreenCapture", [capture](Args) -> base::Result<base::Json> {
    // A stop with no error answers JSON null, since there is no record to return.
    if (base::Error err = capture->StopCapture()) return err;
    return base::Json();
  });
  add("GetDesktopScreenCaptureSession",
      [capture](Args) -> base::Result<base::Json> { return PageCaptureSession(capture->GetSession()); });
  add("GetDesktopScreenCapturePublishBridgeCapabilities",
      [capture](Args) -> base::Result<base::Json> { return base::ToJson(capture->GetPublishBridgeCapabilities()); });
  add("PrepareDesktopScreenCapturePublishBridge", [capture](Args) -> base::Result<base::Json> {
    return Record(capture->PreparePublishBridge(), &Plain<capture::PublishBridgeState>);
  });
  add("GetDesktopScreenCapturePublishBridgeState",
      [capture](Args) -> base::Result<base::Json> { return base::ToJson(capture->GetPublishBridgeState()); });
  add("BindDesktopScreenCaptureRoom", [capture](Args a) -> base::Result<base::Json> {
    auto binding = ArgRecord<capture::RoomBinding>(a, 0);
    if (!binding.ok()) return binding.error();
    return Record(capture->BindPublishBridgeRoom(*binding), &Plain<capture::PublishBridgeState>);
  });
  add("GetDesktopScreenCaptureNativePublisherCapabilities",
      [capture](Args) -> base::Result<base::Json> { return base::ToJson(capture->GetNativePublisherCapabilities()); });
  // The service returns a bare state with no error beside it, so once a service is present an
  // error answer comes from decoding the argument.
  add("SetDesktopScreenCaptureNativePublishContext", [capture](Args a) -> base::Result<base::Json> {
    auto context = ArgRecord<capture::NativePublishContext>(a, 0);
    if (!context.ok()) return context.error();
    return PageNativePublisherState(capture->SetNativePublishContext(*context));
  });
  add("PrepareDesktopScreenCaptureNativePublisher", [capture](Args) -> base::Result<base::Json> {
    return Record(capture->PrepareNativePublisher(), &PageNativePublisherState);
  });
  add("GetDesktopScreenCaptureNativePublisherState", [capture](Args) -> base::Result<base::Json> {
    return PageNativePublisherState(capture->GetNativePublisherState());
  });
}

}  // namespace velmora::app
