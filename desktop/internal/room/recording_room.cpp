/*
 * Imitates a room without a network: media goes to files and operations go to a journal.
 * PublishTrack attaches a TrackRecording to a RecordingTrack and posts Bind to the room's task
 * queue; samples then reach Record, pushed through WriteSample or pulled by WriterLoop, and Record
 * picks the Ogg, H.264 or raw sink. Client, rooms and tracks share one Shared object. The room's
 * lock is the outermost, the track, Shared::mu and recording locks are not nested in one another,
 * and the journal's lock is taken last.
 */
#include "internal/room/recording_room.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/base/task_queue.h"
#include "internal/base/time.h"
#include "internal/h264/annexb.h"
#include "internal/room/key_frame_gate.h"
#include "internal/room/ogg_opus.h"

namespace velmora::room {
namespace {

// The steady clock does not jump when the wall clock is set, so differences between two readings
// can be relied on.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

base::Json CodecJson(const CodecCapability& codec) {
  base::Json j;
  j["mimeType"] = codec.mimeType;
  j["clockRate"] = codec.clockRate;
  j["channels"] = codec.channels;
  j["sdpFmtpLine"] = codec.sdpFmtpLine;
  return j;
}

enum class SinkKind { kH264, kOpus, kRaw };

// MIME types are compared without regard to case; whatever is not recognised is recorded as plain
// concatenated bytes.
SinkKind SinkKindOf(const CodecCapability& codec) {
  if (base::EqualFold(codec.mimeType, "video/h264")) return SinkKind::kH264;
  if (base::EqualFold(codec.mimeType, "audio/opus")) return SinkKind::kOpus;
  return SinkKind::kRaw;
}

// A 32-bit FNV-1a hash, so a track name gets the same Ogg serial in every run. The loop variable
// is unsigned to keep bytes above 127 from being sign-extended.
uint32_t SerialFor(const std::string& name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return h;
}

using base::TaskQueue;

// What an H.264 recording has to begin with: the units before the first IDR
// that carries (or, from the parameter sets seen before it, can be given) its
// SPS and PPS are kept out of the file, and a key frame is asked for.
class H264Start {
 public:
  // The gate is armed at once, so a new file starts in the waiting state.
  H264Start() : gate_("video/h264") { gate_.Arm(); }

  struct Verdict {
    bool write = true;
    bool requestKeyFrame = false;
    std::vector<uint8_t> repaired;  // the unit with the parameter sets put in front, when it needed them
  };

  Verdict Admit(std::span<const uint8_t> unit) {
    Verdict v;
    // Once the gate has opened, units pass without being parsed, and the default verdict means
    // write unchanged.
    if (!gate_.Waiting()) return v;
    bool idr = false, sps = false, pps = false;
    for (const h264::AnnexBUnit& nal : h264::AnnexBUnits(unit)) {
      const auto withCode = nal.withStartCode();
      switch (nal.type()) {
        case h264::kNalIdr: idr = true; break;
        // Parameter sets are remembered even from units that are held back, because a later IDR
        // may arrive without them.
        case h264::kNalSps: sps = true; sps_.assign(withCode.begin(), withCode.end()); break;
        case h264::kNalPps: pps = true; pps_.assign(withCode.begin(), withCode.end()); break;
        default: break;
      }
    }
    std::span<const uint8_t> candidate = unit;
    // If the first unit holds only SPS and PPS and the second only an IDR, the first is held back
    // and the file begins with SPS, PPS and then the second unit. Without both sets stored there
    // is nothing to repair with.
    if (idr && (!sps || !pps) && !sps_.empty() && !pps_.empty()) {
      v.repaired = sps_;
      v.repaired.insert(v.repaired.end(), pps_.begin(), pps_.end());
      v.repaired.insert(v.repaired.end(), unit.begin(), unit.end());
      candidate = v.repaired;
    }
    auto verdict = gate_.Admit(candidate);
    if (verdict.pass) return v;
    v.write = false;
    // A non-empty repaired buffer is what Record would take as its output, so a rejected unit must
    // not leave one behind.
    v.repaired.clear();
    // At once for the first unit held back, then as the gate repeats it.
    v.requestKeyFrame = !asked_ || verdict.requestKeyFrame;
    asked_ = true;
    return v;
  }

 private:
  KeyFrameGate gate_;
  std::vector<uint8_t> sps_, pps_;  // the newest seen, with their start codes
  bool asked_ = false;
};

// One publication's recording: the metadata and the file it goes to.
struct TrackRecording {
  // Guards the members below once the recording is shared; PublishTrack fills in the description
  // before that. The track and Shared::recordings both hold the object, so its metadata stays
  // readable after the track is unpublished.
  std::mutex mu;
  RecordedTrack info;
  SinkKind kind = SinkKind::kRaw;
  std::FILE* raw = nullptr;
  OggOpusWriter ogg;
  std::optional<H264Start> h264Start;  // H.264 files only
  // Read together with info.file: a closed recording that has a file name refuses samples, while
  // one that never had a file still counts them.
  bool open = false;
  // Asks the published track's encoder for a key frame, as a viewer would.
  std::function<bool()> requestKeyFrame;

  ~TrackRecording() { Finish(); }

  // The caller holds mu. open is set only after success, so a failed attempt leaves the recording
  // closed.
  base::Error OpenLocked(const std::string& path) {
    if (kind == SinkKind::kOpus) {
      if (auto err = ogg.Open(path, info.codec.channels, SerialFor(info.name))) return err;
    } else {
      raw = std::fopen(path.c_str(), "wb");
      if (raw == nullptr) return base::Error::New("open " + path + ": " + std::strerror(errno));
      if (kind == SinkKind::kH264) h264Start.emplace();
    }
    open = true;
    return {};
  }

  void Finish() {
    std::lock_guard lock(mu);
    FinishLocked();
  }
  // May run more than once, from unpublishing, closing the track and the destructor: the pointer
  // is cleared after closing and the Ogg writer ignores a second Close.
  void FinishLocked() {
    if (raw != nullptr) std::fclose(raw);
    raw = nullptr;
    ogg.Close();
    open = false;
  }
};

}  // namespace

struct RecordingRoomClient::Shared {
  // Rooms and tracks hold this object too, so the journal closes when the last of them is gone,
  // not necessarily with the client.
  Options options;
  const int64_t startNs = SteadyNs();

  // Guards the journal file, its sequence number and the entries kept in memory.
  std::mutex journalMu;
  std::FILE* journal = nullptr;
  uint64_t seq = 0;
  std::vector<base::Json> entries;

  // Guards the counters, the used stems and the two lists below.
  std::mutex mu;
  uint64_t trackCounter = 0;
  uint64_t pubCounter = 0;
  uint64_t roomCounter = 0;
  std::set<std::string> stems;
  std::vector<std::shared_ptr<TrackRecording>> recordings;
  // Ends a room as a lost connection would, one per room joined.
  std::vector<std::function<void(const std::string& reason)>> loseRooms;

  ~Shared() {
    if (journal != nullptr) std::fclose(journal);
  }

  // One journal line: seq, monotonic time, wall time and op, then the fields.
  void Log(const std::string& op, const base::Json& fields) {
    // Numbering and writing happen under one lock, so lines stand in the file in the order of
    // their seq.
    std::lock_guard lock(journalMu);
    base::Json line;
    line["seq"] = ++seq;
    line["monoNs"] = SteadyNs() - startNs;
    line["at"] = base::FormatRfc3339NanoUtc(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now()));
    line["op"] = op;
    // Fields are copied last, so one named like a standard key, for example "op", would replace
    // it.
    for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
    if (journal != nullptr) {
      std::string text = base::WriteJson(line);
      text.push_back('\n');
      std::fwrite(text.data(), 1, text.size(), journal);
      // Flushed line by line, so what was logged can be read while the client still runs.
      std::fflush(journal);
    }
    if (options.keepInMemory) entries.push_back(std::move(line));
  }

  base::Error EnsureDir() {
    // Without a directory nothing is written to disk, and later connections find the journal
    // already open.
    if (options.dir.empty() || journal != nullptr) return {};
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    if (ec) return base::Error::New("recording room: create " + options.dir + ": " + ec.message());
    std::string path = (std::filesystem::path(options.dir) / "room.jsonl").string();
    std::lock_guard lock(journalMu);
    // Appending keeps the lines of earlier clients, though seq starts at 1 again with each client;
    // the media files, by contrast, are truncated when opened.
    if (journal == nullptr) journal = std::fopen(path.c_str(), "ab");
    if (journal == nullptr) return base::Error::New("recording room: open " + path + ": " + std::strerror(errno));
    return {};
  }

  // A file stem not used before by this client.
  std::string UniqueStemLocked(const std::string& name) {
    std::string stem = RecordingFileStem(name);
    std::string candidate = stem;
    // Publishing "mic" three times gives "mic", "mic-2" and "mic-3". Stems are not given back on
    // unpublish, so a republished track does not overwrite its earlier file. The extension plays
    // no part in the comparison.
    for (int i = 2; stems.count(candidate) != 0; ++i) candidate = stem + "-" + std::to_string(i);
    stems.insert(candidate);
    return candidate;
  }
};

namespace {

// Takes samples from one writer thread or from direct calls. The writer thread holds a shared
// reference to the track, so the track cannot be destroyed under it, but the last reference may
// then be dropped on that very thread.
class RecordingTrack : public LocalTrack, public std::enable_shared_from_this<RecordingTrack> {
 public:
  RecordingTrack(std::shared_ptr<RecordingRoomClient::Shared> shared, std::string id, CodecCapability codec)
      : shared_(std::move(shared)), id_(std::move(id)), codec_(std::move(codec)) {}
  ~RecordingTrack() override { Close(); }

  std::string Id() const override { return id_; }
  CodecCapability Codec() const override { return codec_; }

  void OnKeyFrameRequest(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    keyFrame_ = std::move(callback);
  }

  // A viewer's key-frame request: false when nobody asked to hear of one.
  bool RequestKeyFrame() {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      // The callback is copied and called after the lock is released, so it may call back into
      // this track without deadlocking.
      cb = keyFrame_;
    }
    if (!cb) return false;
    shared_->Log("keyframe-request", {{"trackId", id_}});
    cb();
    return true;
  }

  void OnBind(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    if (!callback) return;
    bindCallbacks_.push_back(callback);
    // When the track is already bound, the callback is posted so that it runs on the room's task,
    // like those that Bind calls.
    if (bound_ && task_) task_->Post(callback);
  }

  base::Error StartWrite(std::shared_ptr<SampleProvider> provider, std::function<void()> onComplete) override {
    if (!provider) return base::Error::New("recording room: sample provider is nil");
    std::lock_guard lock(mu_);
    if (closed_) return ErrTrackClosed();
    if (writerRunning_) return base::Error::New("recording room: a writer already runs on track " + id_);
    // A thread that has finished stays joinable, and assigning a new one over it would terminate
    // the program.
    if (writer_.joinable()) writer_.join();  // the previous writer has ended
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    writerCancel_ = cancel;
    writerRunning_ = true;
    provider_ = provider;
    // On a track not yet bound the provider is only stored, and Bind tells it later.
    if (bound_ && task_) task_->Post([provider] { provider->OnBind(); });
    shared_->Log("start-write", {{"trackId", id_}});
    writer_ = std::thread([self = shared_from_this(), provider, onComplete, ctx = ctx] {
      self->WriterLoop(ctx, *provider);
      if (onComplete) onComplete();
    });
    return {};
  }

  base::Error WriteSample(const Sample& sample) override { return Record(sample.data, sample.duration, false); }

  void Close() override {
    std::thread writer;
    std::shared_ptr<TrackRecording> recording;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Both wake-ups are needed: the cancelled context is for a provider waiting in NextSample,
      // the notification for a loop still waiting to be published.
      if (writerCancel_) writerCancel_();
      cond_.notify_all();
      // The thread is moved out and joined without the lock, because WriterLoop needs mu_ to
      // finish.
      writer = std::move(writer_);
      recording = std::move(recording_);
    }
    if (writer.joinable()) {
      // Close can run on the writer thread itself, from onComplete or the destructor, and a thread
      // cannot join itself.
      if (writer.get_id() == std::this_thread::get_id()) {
        writer.detach();
      } else {
        writer.join();
      }
    }
    if (recording) recording->Finish();
    shared_->Log("close", {{"trackId", id_}});
  }

  // Called by the room under its own lock.
  base::Error Attach(std::shared_ptr<TrackRecording> recording, std::shared_ptr<TaskQueue> task) {
    std::lock_guard lock(mu_);
    if (closed_) return ErrTrackClosed();
    // A track has one recording at a time; after Detach it may be published again and gets a new
    // one.
    if (recording_) return base::Error::New("recording room: track " + id_ + " is already published");
    recording_ = std::move(recording);
    task_ = std::move(task);
    // Wakes a writer that was started before the track was published.
    cond_.notify_all();
    return {};
  }

  void Detach() {
    std::shared_ptr<TrackRecording> recording;
    std::shared_ptr<SampleProvider> provider;
    {
      std::lock_guard lock(mu_);
      recording = std::move(recording_);
      provider = provider_;
      // Posted only if Bind has run, so the provider does not hear of an unbind without a bind
      // before it.
      if (bound_ && provider && task_) task_->Post([provider] { provider->OnUnbind(); });
      bound_ = false;
    }
    if (recording) {
      {
        std::lock_guard recLock(recording->mu);
        // The recording stays in the client's list; with this cleared, a key-frame request for it
        // returns false.
        recording->requestKeyFrame = nullptr;
      }
      recording->Finish();
    }
  }

  // Runs on the room's task.
  void Bind() {
    std::vector<std::function<void()>> callbacks;
    std::shared_ptr<SampleProvider> provider;
    {
      std::lock_guard lock(mu_);
      // The track may have been closed or unpublished between the posting of this call and its
      // turn on the queue.
      if (closed_ || !recording_) return;
      bound_ = true;
      // Copied under the same lock that sets bound_: a callback added earlier is in this copy, and
      // one added later is posted by OnBind, so neither is missed or run twice.
      callbacks = bindCallbacks_;
      provider = provider_;
    }
    shared_->Log("bind", {{"trackId", id_}});
    if (provider) provider->OnBind();
    for (auto& cb : callbacks) cb();
  }

 private:
  void WriterLoop(const base::Context& ctx, SampleProvider& provider) {
    std::string endReason;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // No sample is pulled while there is no recording to take it. After an unpublish
        // recording_ is null again and the loop pauses here.
        cond_.wait(lock, [&] { return closed_ || recording_ != nullptr || ctx.Done(); });
        if (closed_ || ctx.Done()) {
          endReason = "closed";
          break;
        }
      }
      // Called without the lock, since it may block for as long as the provider has nothing.
      auto sample = provider.NextSample(ctx);
      if (!sample.ok()) {
        endReason = sample.error().message();
        break;
      }
      std::span<const uint8_t> data;
      if (sample->data) data = *sample->data;
      // Only a closed track ends the loop; after another error, such as a failed write, the sample
      // is lost and the next one is pulled.
      if (auto err = Record(data, sample->duration, true); err && ErrTrackClosed().SameAs(err)) {
        endReason = "closed";
        break;
      }
    }
    {
      std::lock_guard lock(mu_);
      writerRunning_ = false;
    }
    shared_->Log("writer-end", {{"trackId", id_}, {"reason", endReason}});
  }

  base::Error Record(std::span<const uint8_t> data, std::chrono::nanoseconds duration, bool pulled) {
    std::shared_ptr<TrackRecording> recording;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrTrackClosed();
      // The copied pointer keeps the recording alive if the track is unpublished while the sample
      // is being written.
      recording = recording_;
    }
    if (!recording) return base::Error::New("recording room: track " + id_ + " is not published");
    int64_t mediaTime = 0;
    std::string name;
    std::function<bool()> askKeyFrame;
    {
      std::lock_guard lock(recording->mu);
      if (!recording->open && !recording->info.file.empty()) return ErrTrackClosed();
      RecordedTrack& info = recording->info;
      mediaTime = info.mediaTimeNs;
      name = info.name;
      if (recording->kind == SinkKind::kOpus && recording->open) {
        // Nanoseconds to 48 kHz samples: 20 ms is 20000000 * 48000 / 1000000000 = 960.
        int64_t fallback = duration.count() * 48000 / 1000000000;
        // A failed write returns before the counters and the journal, so neither reports a sample
        // that failed.
        if (auto err = recording->ogg.WritePacket(data, fallback)) return err;
      } else if (recording->raw != nullptr && !data.empty()) {
        H264Start::Verdict start;
        if (recording->h264Start) start = recording->h264Start->Admit(data);
        std::span<const uint8_t> out = start.repaired.empty() ? data : std::span<const uint8_t>(start.repaired);
        if (start.write) {
          if (std::fwrite(out.data(), 1, out.size(), recording->raw) != out.size())
            return base::Error::New(std::string("recording room: write: ") + std::strerror(errno));
          std::fflush(recording->raw);
        } else {
          recording->info.heldBeforeKeyFrame++;
          // Only remembered here and called after the recording's lock is released, because the
          // encoder's callback runs inside the request.
          if (start.requestKeyFrame) askKeyFrame = recording->requestKeyFrame;
        }
      }
      // Units held back before the first key frame are counted too, and added parameter sets are
      // not, so bytes can differ from the file's size.
      info.samples++;
      info.bytes += data.size();
      info.mediaTimeNs += duration.count();
      if (shared_->options.keepInMemory) {
        info.detail.push_back({data.size(), int64_t(duration.count()), mediaTime, SteadyNs() - shared_->startNs,
                               pulled});
      }
    }
    shared_->Log("write", {{"trackId", id_},
                           {"name", name},
                           {"bytes", data.size()},
                           {"durationNs", int64_t(duration.count())},
                           {"mediaTimeNs", mediaTime},
                           {"mode", pulled ? "pull" : "direct"}});
    if (askKeyFrame) (void)askKeyFrame();
    return {};
  }

  std::shared_ptr<RecordingRoomClient::Shared> shared_;
  const std::string id_;
  const CodecCapability codec_;

  std::mutex mu_;
  std::condition_variable cond_;
  bool closed_ = false;
  bool bound_ = false;
  // Kept across unpublishing, so each later bind runs them again.
  std::vector<std::function<void()>> bindCallbacks_;
  std::function<void()> keyFrame_;
  std::shared_ptr<TrackRecording> recording_;
  std::shared_ptr<TaskQueue> task_;
  std::shared_ptr<SampleProvider> provider_;
  std::thread writer_;
  std::function<void()> writerCancel_;
  bool writerRunning_ = false;
};

class RecordingPublication : public TrackPublication {
 public:
  RecordingPublication(std::string sid, std::string name, std::shared_ptr<RecordingTrack> track)
      : sid_(std::move(sid)), name_(std::move(name)), track_(std::move(track)) {}
  std::string Sid() const override { return sid_; }
  std::string Name() const override { return name_; }
  std::shared_ptr<LocalTrack> Track() const override { return track_; }
  const std::shared_ptr<RecordingTrack>& recordingTrack() const { return track_; }

 private:
  std::string sid_, name_;
  std::shared_ptr<RecordingTrack> track_;
};

class RecordingRoom : public Room {
 public:
  RecordingRoom(std::shared_ptr<RecordingRoomClient::Shared> shared, std::string id, RoomEvents events)
      : shared_(std::move(shared)), id_(std::move(id)), events_(std::move(events)),
        task_(std::make_shared<TaskQueue>()) {}
  ~RecordingRoom() override { Disconnect(); }

  base::Result<std::shared_ptr<TrackPublication>> PublishTrack(std::shared_ptr<LocalTrack> track,
                                                               const TrackPublicationOptions& options) override {
    // Attach and Bind exist only on this client's own track type, so a track from elsewhere is
    // turned away before anything is created.
    auto recordingTrack = std::dynamic_pointer_cast<RecordingTrack>(track);
    if (!recordingTrack) return base::Error::New("recording room: track was not made by this room client");
    // Held to the end, so the room cannot be disconnected between the check and the entry in
    // pubs_.
    std::lock_guard lock(mu_);
    if (disconnected_) return base::Error::New("recording room: room is disconnected");

    auto recording = std::make_shared<TrackRecording>();
    std::string sid;
    {
      std::lock_guard sharedLock(shared_->mu);
      sid = "TR_" + std::to_string(++shared_->pubCounter);
      recording->info.trackId = track->Id();
      recording->info.name = options.name;
      recording->info.codec = track->Codec();
      recording->info.options = options;
      recording->kind = SinkKindOf(recording->info.codec);
      if (!shared_->options.dir.empty()) {
        const char* ext = recording->kind == SinkKind::kH264 ? ".h264"
                          : recording->kind == SinkKind::kOpus ? ".opus" : ".bin";
        // Stays empty without a directory; the track is then counted and journaled but not
        // written.
        recording->info.file =
            (std::filesystem::path(shared_->options.dir) / (shared_->UniqueStemLocked(options.name) + ext)).string();
      }
    }
    if (!recording->info.file.empty()) {
      std::lock_guard recLock(recording->mu);
      if (auto err = recording->OpenLocked(recording->info.file)) return err;
    }
    // If this fails, the recording is dropped here and its destructor closes the file just opened.
    if (auto err = recordingTrack->Attach(recording, task_)) return err;
    {
      std::lock_guard recLock(recording->mu);
      // The recording outlives the publication in the client's list and is also held by the track,
      // so a strong pointer would form a cycle and keep the track alive.
      std::weak_ptr<RecordingTrack> weak = recordingTrack;
      recording->requestKeyFrame = [weak] {
        auto t = weak.lock();
        return t && t->RequestKeyFrame();
      };
    }
    {
      std::lock_guard sharedLock(shared_->mu);
      shared_->recordings.push_back(recording);
    }
    auto pub = std::make_shared<RecordingPublication>(sid, options.name, recordingTrack);
    pubs_[sid] = pub;
    shared_->Log("publish", {{"room", id_},
                             {"trackId", track->Id()},
                             {"sid", sid},
                             {"name", options.name},
                             {"source", std::string(TrackSourceName(options.source))},
                             {"videoWidth", options.videoWidth},
                             {"videoHeight", options.videoHeight},
                             {"disableDtx", options.disableDtx},
                             {"stereo", options.stereo},
                             {"file", recording->info.file}});
    // Posted, not called, since the room's lock is held here. Bind comes first, so the track is
    // bound before the caller hears that it was published.
    task_->Post([recordingTrack, sid, cb = events_.onLocalTrackPublished] {
      recordingTrack->Bind();
      if (cb) cb(sid);
    });
    return std::shared_ptr<TrackPublication>(pub);
  }

  base::Error UnpublishTrack(const std::string& trackSid) override {
    std::lock_guard lock(mu_);
    return UnpublishLocked(trackSid);
  }

  void Disconnect() override { End(""); }

  // Ends the room; a reason tells the caller the connection was lost.
  void End(const std::string& reason) {
    std::lock_guard lock(mu_);
    if (disconnected_) return;
    disconnected_ = true;
    while (!pubs_.empty()) {
      std::string sid = pubs_.begin()->first;  // a copy: the entry goes away
      (void)UnpublishLocked(sid);
    }
    if (reason.empty()) {
      shared_->Log("disconnect", {{"room", id_}});
    } else {
      shared_->Log("lost", {{"room", id_}, {"reason", reason}});
    }
    // Queued behind the unpublish callbacks and ahead of Stop, so the end of the room is the last
    // event posted.
    if (events_.onDisconnected) task_->Post([cb = events_.onDisconnected, reason] { cb(reason); });
    task_->Stop();
  }

 private:
  base::Error UnpublishLocked(const std::string& sid) {
    auto it = pubs_.find(sid);
    if (it == pubs_.end()) return base::Error::New("recording room: no published track " + base::Quote(sid));
    auto pub = it->second;
    // The entry is removed before Detach, and the copied pointer keeps the publication alive for
    // the remaining steps.
    pubs_.erase(it);
    pub->recordingTrack()->Detach();
    shared_->Log("unpublish", {{"room", id_}, {"sid", sid}, {"trackId", pub->recordingTrack()->Id()}});
    if (events_.onLocalTrackUnpublished) task_->Post([cb = events_.onLocalTrackUnpublished, sid] { cb(sid); });
    return {};
  }

  std::shared_ptr<RecordingRoomClient::Shared> shared_;
  const std::string id_;
  const RoomEvents events_;
  std::shared_ptr<TaskQueue> task_;
  std::mutex mu_;
  bool disconnected_ = false;
  std::map<std::string, std::shared_ptr<RecordingPublication>> pubs_;
};

}  // namespace

// "Cam 1/left" becomes "Cam_1_left" and ".x" becomes "_x", so a name cannot reach another
// directory or make a hidden file. The work is done byte by byte, so a character of two UTF-8
// bytes turns into two underscores.
std::string RecordingFileStem(const std::string& trackName) {
  std::string out = trackName.empty() ? std::string("track") : trackName;
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == ':';
    if (!ok) c = '_';
  }
  if (out[0] == '.') out[0] = '_';
  return out;
}

RecordingRoomClient::RecordingRoomClient(Options options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}

RecordingRoomClient::~RecordingRoomClient() = default;

base::Result<std::shared_ptr<Room>> RecordingRoomClient::Connect(const base::Context& ctx, const std::string& url,
                                                                 const std::string& token, ConnectOptions options) {
  if (auto err = ctx.Err()) return err;
  if (base::TrimSpace(url).empty()) return base::Error::New("recording room: url is empty");
  if (base::TrimSpace(token).empty()) return base::Error::New("recording room: token is empty");
  if (auto err = shared_->EnsureDir()) return err;
  std::string id;
  {
    std::lock_guard lock(shared_->mu);
    id = "RM_" + std::to_string(++shared_->roomCounter);
  }
  // Only the token's length is logged and the url is redacted, which keeps credentials out of the
  // journal.
  shared_->Log("connect", {{"room", id},
                           {"url", base::RedactAccessTokens(url)},
                           {"tokenLength", token.size()},
                           {"autoSubscribe", options.autoSubscribe}});
  auto room = std::make_shared<RecordingRoom>(shared_, id, std::move(options.events));
  {
    // The list must not keep a room alive that its owner has released; for such a room the entry
    // does nothing.
    std::weak_ptr<RecordingRoom> weak = room;
    std::lock_guard lock(shared_->mu);
    shared_->loseRooms.push_back([weak](const std::string& reason) {
      if (auto r = weak.lock()) r->End(reason);
    });
  }
  return std::shared_ptr<Room>(room);
}

void RecordingRoomClient::LoseRooms(const std::string& reason) {
  std::vector<std::function<void(const std::string&)>> lose;
  {
    std::lock_guard lock(shared_->mu);
    // The calls are made after the lock is released: End takes the room's lock, and PublishTrack
    // takes Shared::mu while holding that one, so the reverse order could deadlock. The swap also
    // means each room is lost at most once.
    lose.swap(shared_->loseRooms);
  }
  // An empty reason would be journaled as an ordinary disconnect, so it is replaced.
  for (auto& end : lose) end(reason.empty() ? std::string("connection lost") : reason);
}

base::Result<std::shared_ptr<LocalTrack>> RecordingRoomClient::NewLocalTrack(const CodecCapability& codec) {
  if (base::TrimSpace(codec.mimeType).empty()) return base::Error::New("recording room: codec mime type is empty");
  std::string id;
  {
    std::lock_guard lock(shared_->mu);
    id = "track-" + std::to_string(++shared_->trackCounter);
  }
  base::Json fields = {{"trackId", id}};
  fields["codec"] = CodecJson(codec);
  shared_->Log("track", fields);
  return std::shared_ptr<LocalTrack>(std::make_shared<RecordingTrack>(shared_, id, codec));
}

std::vector<base::Json> RecordingRoomClient::Journal() const {
  std::lock_guard lock(shared_->journalMu);
  // Stays empty unless keepInMemory is set.
  return shared_->entries;
}

std::vector<RecordedTrack> RecordingRoomClient::Tracks() const {
  std::vector<std::shared_ptr<TrackRecording>> recordings;
  {
    std::lock_guard lock(shared_->mu);
    // Copying the pointers first keeps Shared::mu from being held while waiting for a recording
    // that is busy writing. Each track is then a snapshot of its own moment.
    recordings = shared_->recordings;
  }
  std::vector<RecordedTrack> out;
  for (auto& r : recordings) {
    std::lock_guard lock(r->mu);
    out.push_back(r->info);
  }
  return out;
}

bool RecordingRoomClient::RequestKeyFrame(const std::string& name) {
  std::vector<std::shared_ptr<TrackRecording>> recordings;
  {
    std::lock_guard lock(shared_->mu);
    recordings = shared_->recordings;
  }
  // Searched from the newest, so a name published again reaches its current track. The first match
  // decides: if that one is unpublished, the result is false and older ones are not tried.
  for (auto it = recordings.rbegin(); it != recordings.rend(); ++it) {
    std::function<bool()> request;
    {
      std::lock_guard lock((*it)->mu);
      if ((*it)->info.name != name) continue;
      request = (*it)->requestKeyFrame;
    }
    return request && request();
  }
  return false;
}

std::optional<RecordedTrack> RecordingRoomClient::Track(const std::string& name) const {
  // Goes in publishing order and returns a copy of the oldest match, whereas RequestKeyFrame
  // starts from the newest.
  for (auto& t : Tracks()) {
    if (t.name == name) return t;
  }
  return std::nullopt;
}

}  // namespace velmora::room
