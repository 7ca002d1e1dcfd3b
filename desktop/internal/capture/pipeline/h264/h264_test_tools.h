// Test support shared by the H.264 and software encoder tests: running
// ffmpeg/ffprobe, cutting a file into its access units and checking that a
// stream decodes cleanly.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/capture/pipeline/h264/bitstream.h"

namespace velmora::capture::h264::testing {

inline std::optional<std::string> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (const std::string& dir : base::Split(path, ":")) {
    std::string candidate = base::JoinPath(dir.empty() ? "." : dir, name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

inline bool HaveFfmpeg() { return FindOnPath("ffmpeg") && FindOnPath("ffprobe"); }

struct RunOutput {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end and collects both of its outputs.
inline RunOutput Run(const std::vector<std::string>& argv) {
  RunOutput result;
  auto proc = base::Spawn({.argv = argv, .stdoutMode = base::Stdio::kPipe, .stderrMode = base::Stdio::kPipe});
  if (!proc.ok()) {
    result.err = proc.error().message();
    return result;
  }
  pollfd fds[2] = {{(*proc)->stdoutFd(), POLLIN, 0}, {(*proc)->stderrFd(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  auto status = (*proc)->Wait();
  result.status = status.ok() ? *status : -1;
  return result;
}

inline bool WriteBytes(const std::string& path, const Bytes& bytes) {
  return base::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
      .ok();
}

struct DecodeReport {
  std::string errors;  // what "ffmpeg -v error" printed
  int64_t frames = -1;  // frames ffprobe counted
};

// Decodes a raw H.264 file fully and counts its frames.
inline DecodeReport Decode(const std::string& file) {
  DecodeReport report;
  RunOutput decode = Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", file, "-f", "null", "-"});
  report.errors = decode.err;
  if (decode.status != 0 && report.errors.empty()) report.errors = "ffmpeg exited with " + std::to_string(decode.status);
  RunOutput count = Run({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                         "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file});
  std::string n = base::TrimSpace(count.out);
  if (count.status == 0 && !n.empty() && n.find_first_not_of("0123456789") == std::string::npos) {
    report.frames = std::stoll(n);
  }
  return report;
}

// The file's video packets (access units) in decoding order, cut out of the
// file at the offsets ffprobe reports.
inline std::vector<Bytes> AccessUnits(const std::string& file) {
  std::vector<Bytes> units;
  auto data = base::ReadFile(file);
  if (!data.ok()) return units;
  RunOutput probe = Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos,size",
                         "-of", "compact=p=0", file});
  for (const std::string& line : base::Split(probe.out, "\n")) {
    std::optional<size_t> pos, size;
    for (const std::string& field : base::Split(base::TrimSpace(line), "|")) {
      auto kv = base::Split(field, "=");
      if (kv.size() != 2 || kv[1].empty() || kv[1] == "N/A") continue;
      if (kv[0] == "pos") pos = std::stoull(kv[1]);
      if (kv[0] == "size") size = std::stoull(kv[1]);
    }
    if (!pos || !size) continue;
    if (*pos + *size > data->size()) return {};
    units.emplace_back(data->begin() + *pos, data->begin() + *pos + *size);
  }
  return units;
}

// The same units behind 4-byte big-endian lengths.
inline Bytes ToAvcc(const std::vector<ByteView>& units) {
  Bytes out;
  for (ByteView u : units) {
    uint32_t n = uint32_t(u.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace velmora::capture::h264::testing
