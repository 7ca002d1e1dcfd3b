// A first-in first-out queue with a bound and a drop policy, for the capture
// paths that must never wait for room: when the queue is full a push either
// evicts a queued element (the oldest, or the one the policy picks) or is
// refused. Not locked: its owner's lock guards it, so the owner can wait on
// its own condition for the queue together with its other state.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace velmora::base {

enum class DropPolicy {
  kDropOldest,  // a full queue evicts its oldest element
  kDropNewest,  // a full queue refuses the new element
  kEvictChosen, // a full queue evicts the element the chooser names
};

template <typename T>
class BoundedQueue {
 public:
  // Names the queued element to evict for a push into a full queue; the
  // oldest when it gives end().
  using Chooser = std::function<typename std::deque<T>::iterator(std::deque<T>& items)>;

  explicit BoundedQueue(std::size_t limit, DropPolicy policy = DropPolicy::kDropOldest, Chooser chooser = {})
      : limit_(limit), policy_(policy), chooser_(std::move(chooser)) {}

  struct PushResult {
    bool accepted = true;
    std::optional<T> evicted;  // the element that made room, if any
  };

  // Appends the element, making room by the policy when the queue is full.
  // A refused element is handed back in evicted.
  PushResult Push(T item) {
    PushResult result;
    if (limit_ == 0 || items_.size() >= limit_) {
      if (policy_ == DropPolicy::kDropNewest || items_.empty()) {
        result.accepted = false;
        result.evicted.emplace(std::move(item));
        return result;
      }
      auto victim = items_.begin();
      if (policy_ == DropPolicy::kEvictChosen && chooser_) {
        victim = chooser_(items_);
        if (victim == items_.end()) victim = items_.begin();
      }
      result.evicted.emplace(std::move(*victim));
      items_.erase(victim);
    }
    items_.push_back(std::move(item));
    return result;
  }

  // The oldest element, taken off the queue; none when empty.
  std::optional<T> Pop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  // Removes every element the predicate holds for; returns how many.
  template <typename Pred>
  std::size_t RemoveIf(Pred pred) {
    std::size_t before = items_.size();
    for (auto it = items_.begin(); it != items_.end();) it = pred(*it) ? items_.erase(it) : std::next(it);
    return before - items_.size();
  }

  void Clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t limit() const { return limit_; }
  T& front() { return items_.front(); }
  const T& front() const { return items_.front(); }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::size_t limit_;
  DropPolicy policy_;
  Chooser chooser_;
  std::deque<T> items_;
};

}  // namespace velmora::base
