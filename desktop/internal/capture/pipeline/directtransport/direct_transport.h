// The in-process publisher transport: starts the native producers of a
// capture session under its runtime handle and publishes what they produce,
// either through a desktop sender (when the publish context carries a sender
// bootstrap that includes video) or through the publisher engine over the
// media bridge, reporting its progress as one publisher state.
//
// Every operation is safe from any thread: operations run one at a time, and
// State() answers from the last published copy without waiting for a running
// prepare.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/capture/model/producers.h"
#include "internal/capture/model/publisher_engine.h"
#include "internal/capture/model/publisher_transport.h"
#include "internal/capture/model/records.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/model/video_encoder.h"
#include "internal/capture/pipeline/mediabridge/media_bridge.h"
#include "internal/capture/pipeline/producers/display_probe.h"

namespace velmora::capture::directtransport {

// The adapter name this transport reports in its state and capabilities.
inline constexpr char kDirectTransportAdapter[] = "in-process-livekit-native-publisher";

// Describes the native producers a capture needs.
using NativeProducerFactory = std::function<base::Result<NativeProducerAllocation>(const NativeProducerRequest&)>;
// Builds the publisher engine over the transport's media bridge.
using NativePublisherEngineFactory =
    std::function<std::shared_ptr<NativePublisherEngine>(std::shared_ptr<mediabridge::NativeMediaBridge> bridge)>;

// Parts a caller may replace; each empty one is the program's own.
struct DirectTransportOptions {
  NativeProducerFactory producerFactory;          // producers::AllocateNativeProducers
  std::shared_ptr<producers::DisplayProbe> displays;  // the X server's displays and windows
  std::shared_ptr<const NativeEncoder> encoder;   // the runtime's encoder inspection
  NativePublisherEngineFactory engineFactory;     // the runtime's publisher engine
};

// A transport over the runtime's tables (sender registry, encoder selection,
// native engine, room client, capture log). capabilities.adapter names the
// platform adapter in log lines.
std::unique_ptr<NativePublisherTransport> NewDirectNativePublisherTransport(CaptureRuntime& runtime,
                                                                            const Capabilities& capabilities,
                                                                            DirectTransportOptions options = {});

// What the transport tells about itself.
NativePublisherCapabilities DirectTransportCapabilities();

// The error text a publisher reports for err: the producer's own error (with
// the last video format) instead of the bare awaiting-samples error.
std::string ResolveRuntimeError(const base::Error& err, const NativePublisherState& state);

}  // namespace velmora::capture::directtransport
