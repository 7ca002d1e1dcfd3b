// Who makes key frames for each runtime handle: the capture session that
// encodes a handle's video registers how to force one, and a room connection
// whose viewer lost the picture (a picture-loss or full-intra request) asks
// for one by handle. Owned by the capture runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmora::capture {

class CaptureRuntime;

class KeyFrameRequests {
 public:
  KeyFrameRequests() = default;
  explicit KeyFrameRequests(CaptureRuntime&) {}

  // The handle's encoder forces a key frame with this (cheap, never blocks);
  // replaces an earlier one. Returns an id for Clear.
  uint64_t Set(const std::string& handle, std::function<void()> force);
  // Removes the registration with this id; once it returns, its function is
  // not running and will not run again.
  void Clear(const std::string& handle, uint64_t id);
  // Asks the handle's encoder for a key frame; false when none is registered.
  bool Request(const std::string& handle);

 private:
  struct Entry {
    uint64_t id = 0;
    std::function<void()> force;
  };
  std::mutex mu_;
  uint64_t nextId_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velmora::capture
