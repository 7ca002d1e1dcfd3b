#include "internal/capture/helper/protocol/linereader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::capturehelperprotocol {

const base::Error& ErrLineTooLong() {
  static const base::Error err = base::Error::New("capture helper protocol line too long");
  return err;
}

LineReader::LineReader(ReadFn read, size_t maxLineBytes, size_t initialBuffer)
    : read_(std::move(read)),
      maxLine_(maxLineBytes),
      buf_(std::max<size_t>(1, std::min(initialBuffer, maxLineBytes + 1))) {}

// Ends the line that stops before buf_[stop] and consumes up to next.
LineResult LineReader::Take(size_t stop, size_t next) {
  LineResult r;
  if (dropping_) {
    dropping_ = false;
    r.kind = LineResult::Kind::kError;
    r.error = ErrLineTooLong();
  } else {
    r.kind = LineResult::Kind::kLine;
    r.line.assign(buf_.data() + begin_, stop - begin_);
    if (!r.line.empty() && r.line.back() == '\r') r.line.pop_back();
  }
  begin_ = next;
  scanned_ = 0;
  return r;
}

LineResult LineReader::Next() {
  while (true) {
    const char* from = buf_.data() + begin_ + scanned_;
    if (const void* nl = std::memchr(from, '\n', end_ - begin_ - scanned_)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      return Take(at, at + 1);
    }
    scanned_ = end_ - begin_;
    // An over-long line keeps none of its bytes until its line end arrives.
    if (scanned_ > maxLine_) dropping_ = true;
    if (dropping_) begin_ = end_ = scanned_ = 0;

    if (!readError_.ok()) {
      // A partial line cut off by the failure is not a line: it goes with the error.
      begin_ = end_ = scanned_ = 0;
      dropping_ = false;
      return LineResult{LineResult::Kind::kError, "", readError_};
    }
    if (eof_) {
      if (dropping_ || end_ > begin_) return Take(end_, end_);  // the last line had no line end
      return LineResult{};
    }

    // Room for more: move the partial line to the front, else grow (never
    // past the limit: a full buffer at the limit is dropped above).
    if (end_ == buf_.size()) {
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else {
        buf_.resize(std::min(buf_.size() * 2, maxLine_ + 1));
      }
    }
    ssize_t n = read_(buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
    } else if (n == 0) {
      eof_ = true;
    } else if (errno != EINTR) {
      readError_ = base::Error::New(std::string("read: ") + std::strerror(errno));
    }
  }
}

}  // namespace velmora::capturehelperprotocol
