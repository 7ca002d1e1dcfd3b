/*
 * Builds the descriptor reader by handing a lambda around read(2) to the callback constructor,
 * errno left untouched.
 */
#include <unistd.h>

#include "internal/capture/helper/protocol/linereader.h"

namespace velmora::capturehelperprotocol {

LineReader::LineReader(int fd, size_t maxLineBytes, size_t initialBuffer)
    : LineReader([fd](char* buf, size_t n) { return ::read(fd, buf, n); }, maxLineBytes, initialBuffer) {}

}  // namespace velmora::capturehelperprotocol
