// Fuzzes the helper protocol: the line reader over input cut into arbitrary
// reads, and each line through the record decoders. Lines never hold a line
// end or exceed the limit, the reader always reaches the end, and a decoded
// record encodes to a line that decodes to the same record.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/capture/helper/protocol/linereader.h"
#include "internal/capture/helper/protocol/protocol.h"

namespace {

namespace chp = velmora::capturehelperprotocol;

template <chp::WireRecord T>
void CheckRecord(const std::string& line) {
  auto decoded = chp::DecodeLine<T>(line);
  if (!decoded.ok()) return;
  std::string encoded = chp::EncodeLine(*decoded);
  auto again = chp::DecodeLine<T>(encoded);
  if (!again.ok()) std::abort();
  if (chp::EncodeLine(*again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the read sizes and the line limit.
  size_t chunk = 1 + data[0] % 17;
  size_t maxLine = 1 + data[1] % 80;
  const uint8_t* body = data + 2;
  size_t left = size - 2;
  size_t at = 0;
  chp::LineReader reader(
      [&](char* buf, size_t n) -> ssize_t {
        size_t take = std::min({n, chunk, left - at});
        std::copy(body + at, body + at + take, buf);
        at += take;
        return static_cast<ssize_t>(take);
      },
      maxLine, 4);

  size_t calls = 0;
  for (;;) {
    if (++calls > left + 2) std::abort();  // more results than lines: a stall
    auto r = reader.Next();
    if (r.isEof()) break;
    if (r.isError()) {
      if (!r.error.Is(chp::ErrLineTooLong())) std::abort();
      continue;
    }
    if (r.line.find('\n') != std::string::npos || r.line.size() > maxLine) std::abort();
    CheckRecord<chp::NativePublisherCommand>(r.line);
    CheckRecord<chp::NativePublisherEvent>(r.line);
    CheckRecord<chp::Handshake>(r.line);
  }
  if (!reader.Next().isEof()) std::abort();
  return 0;
}
