// The wire form shared by the desktop program and the capture helper: command
// lines on the helper's standard input, event lines on its standard output,
// and the one handshake line of its probe run. One JSON object and "\n" per
// line; keys in record order; "<", ">" and "&" escaped as \u003c, \u003e, \u0026.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/json_text.h"
#include "internal/capture/model/publisher_state.h"
#include "internal/capture/model/records.h"

namespace velmora::capturehelperprotocol {

inline constexpr char kCommandPrepare[] = "prepare";
inline constexpr char kCommandUpdateProfile[] = "update-profile";
inline constexpr char kCommandStop[] = "stop";
inline constexpr char kCommandShutdown[] = "shutdown";
inline constexpr char kEventState[] = "state";
inline constexpr char kEventError[] = "error";

// The session, source, room binding, publish context and publisher state
// travel with exactly the keys of the capture records, so the wire uses those
// records as they are.
using SessionPayload = capture::SessionPayload;
using SourcePayload = capture::SourcePayload;
using RoomBindingPayload = capture::RoomBinding;
using NativeContextPayload = capture::NativePublishContext;
using NativePublisherState = capture::NativePublisherState;

struct NativePublisherRequest {
  SessionPayload session;
  SourcePayload source;
  RoomBindingPayload room;
  NativeContextPayload context;

  bool operator==(const NativePublisherRequest&) const = default;
};

template <typename V>
void VisitFields(V& v, NativePublisherRequest& r) {
  v("session", r.session);
  v("source", r.source);
  v("room", r.room);
  v("context", r.context);
}

// Desktop to helper. An empty type with a request acts as "prepare".
struct NativePublisherCommand {
  std::string type;
  std::optional<NativePublisherRequest> request;  // left out when absent

  bool operator==(const NativePublisherCommand&) const = default;
};

template <typename V>
void VisitFields(V& v, NativePublisherCommand& r) {
  v("type", r.type);
  v("request", r.request);
}

// Helper to desktop.
struct NativePublisherEvent {
  std::string type;
  std::optional<NativePublisherState> state;  // left out when absent
  std::string error;                          // left out when empty

  bool operator==(const NativePublisherEvent&) const = default;
};

template <typename V>
void VisitFields(V& v, NativePublisherEvent& r) {
  v("type", r.type);
  v("state", r.state);
  v("error", r.error, base::kOmitEmpty);
}

// The line of the helper's "handshake" subcommand.
struct Handshake {
  std::string mode;
  std::string platform;
  std::string version;
  bool ready = false;
  std::string transport;
  std::string error;  // left out when empty

  bool operator==(const Handshake&) const = default;
};

template <typename V>
void VisitFields(V& v, Handshake& r) {
  v("mode", r.mode);
  v("platform", r.platform);
  v("version", r.version);
  v("ready", r.ready);
  v("transport", r.transport);
  v("error", r.error, base::kOmitEmpty);
}

template <typename T>
concept WireRecord = std::same_as<T, NativePublisherCommand> || std::same_as<T, NativePublisherEvent> ||
                     std::same_as<T, Handshake>;

// One line of the wire: the record's JSON object followed by "\n".
template <WireRecord T>
std::string EncodeLine(const T& record) {
  std::string line = base::WriteJson(base::ToJson(record));
  line += '\n';
  return line;
}

// Reads one record from a line (surrounding white space allowed).
template <WireRecord T>
base::Result<T> DecodeLine(std::string_view line) {
  auto json = base::ParseJson(line);
  if (!json.ok()) return json.error();
  return base::FromJson<T>(*json);
}

}  // namespace velmora::capturehelperprotocol
