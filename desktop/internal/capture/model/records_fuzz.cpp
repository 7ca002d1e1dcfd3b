// Fuzzes the decoding of the capture records that reach the program from the
// page and from the helper: the first byte picks the record, the rest is the
// JSON text. Any text decodes or gives an error, and a record that decodes
// encodes to a text that decodes back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json_record.h"
#include "internal/base/json_text.h"
#include "internal/capture/model/publisher_state.h"
#include "internal/capture/model/records.h"
#include "internal/capture/model/screen_share.h"

namespace {

using namespace velmora;

template <typename T>
void RoundTrip(const base::Json& json) {
  T first{};
  if (base::FromJson(json, first)) return;
  const std::string text = base::WriteJson(base::ToJson(first));
  auto again = base::ParseJson(text);
  if (!again.ok()) std::abort();
  T second{};
  if (base::FromJson(*again, second)) std::abort();
  if (!(second == first)) std::abort();
  if (base::WriteJson(base::ToJson(second)) != text) std::abort();
}

using Decoder = void (*)(const base::Json&);
constexpr Decoder kRecords[] = {
    &RoundTrip<capture::SessionPayload>,
    &RoundTrip<capture::Session>,
    &RoundTrip<capture::SourcePayload>,
    &RoundTrip<capture::Source>,
    &RoundTrip<capture::StartRequest>,
    &RoundTrip<capture::Capabilities>,
    &RoundTrip<capture::RoomBinding>,
    &RoundTrip<capture::PublishBridgeState>,
    &RoundTrip<capture::NativePublishContext>,
    &RoundTrip<capture::NativePublisherCapabilities>,
    &RoundTrip<capture::PublishBridgeCapabilities>,
    &RoundTrip<capture::NativeProducerRuntimeStats>,
    &RoundTrip<capture::NativePublisherState>,
    &RoundTrip<capture::ScreenShareSource>,
    &RoundTrip<capture::ScreenShareCatalogStatus>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Decoder decode = kRecords[data[0] % std::size(kRecords)];
  auto json = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!json.ok()) return 0;
  decode(*json);
  return 0;
}
