#include "internal/capture/model/keyframe_requests.h"

namespace velmora::capture {

uint64_t KeyFrameRequests::Set(const std::string& handle, std::function<void()> force) {
  std::lock_guard lock(mu_);
  uint64_t id = ++nextId_;
  entries_[handle] = Entry{id, std::move(force)};
  return id;
}

void KeyFrameRequests::Clear(const std::string& handle, uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(handle);
  if (it != entries_.end() && it->second.id == id) entries_.erase(it);
}

bool KeyFrameRequests::Request(const std::string& handle) {
  // Called under the lock so that Clear can free what the function refers to.
  std::lock_guard lock(mu_);
  auto it = entries_.find(handle);
  if (it == entries_.end() || !it->second.force) return false;
  it->second.force();
  return true;
}

}  // namespace velmora::capture
