// The networked room client: joins a room over the signalling protocol at
// "<url>/rtc" (automatic subscription as asked), and publishes local tracks on a WebRTC publisher
// connection, fed with the encoded samples as they are (audio with the level
// each sample carries, in the RTP audio level extension).
// Offers from the server for the subscriber connection are answered. A peer
// connection that fails or disconnects loses the room, as a lost signalling
// connection does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/room/room.h"

namespace velmora::room {

struct NetworkRoomOptions {
  std::chrono::milliseconds connectTimeout{10000};
  // Bounds each publish: the track announcement, the offer's answer and the
  // publisher connection coming up.
  std::chrono::milliseconds publishTimeout{10000};
  // Diagnostic lines (such as skipped malformed server messages); standard
  // error when empty.
  std::function<void(const std::string& line)> log;
};

std::shared_ptr<RoomClient> NewNetworkRoomClient(NetworkRoomOptions options = {});

// The room client for this process: the recording room when
// VL_DESKTOP_ROOM_RECORD_DIR names a folder, else the networked client.
std::shared_ptr<RoomClient> DefaultRoomClient(const base::Env& env);

}  // namespace velmora::room
