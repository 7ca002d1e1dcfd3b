/*
 * Resolves the runtime's dependencies once at construction, then builds tables on demand under one
 * lock and destroys them from newest to oldest.
 */
#include "internal/capture/model/runtime.h"

namespace velmora::capture {

CaptureRuntime::CaptureRuntime() : CaptureRuntime(Options{}) {}

// The environment and both clocks are kept by reference, so what the options point to must outlive
// the runtime.
CaptureRuntime::CaptureRuntime(Options options)
    : env_(options.env ? *options.env : base::ProcessEnv()),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      pacingClock_(options.pacingClock ? *options.pacingClock : SteadyPacingClock()),
      factory_(options.softwareVideoEncoderFactory
                   ? std::move(options.softwareVideoEncoderFactory)
                   : std::make_shared<const UnavailableSoftwareVideoEncoderFactory>()) {}

CaptureRuntime::~CaptureRuntime() {
  // Later tables may use earlier ones, so they go first.
  for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) it->destroy(it->table);
}

void* CaptureRuntime::FindOrBuild(std::type_index type, Builder build) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(type); it != index_.end()) return tables_[it->second].table;
  // The table's constructor may re-enter and append other tables first, so the index is taken only
  // after build returns.
  Entry entry = build(*this);
  tables_.push_back(entry);
  index_.emplace(type, tables_.size() - 1);
  return entry.table;
}

}  // namespace velmora::capture
