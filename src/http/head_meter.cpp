#include "http/head_meter.h"

#include <cstring>

namespace ciconfig::http {
namespace {

constexpr uint64_t kPerRequestLineByte = 4;
constexpr uint64_t kPerFieldByte = 2;
constexpr uint64_t kPerLine = 128;

}  // namespace

void HeadMeter::Scan(std::string_view received) {
  if (complete_) return;
  while (scanned_ < received.size()) {
    const void* found = std::memchr(received.data() + scanned_, '\n', received.size() - scanned_);
    if (found == nullptr) {
      scanned_ = received.size();
      break;
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(found) - received.data()) + 1;
    const std::string_view line = received.substr(line_start_, end - line_start_);
    scanned_ = line_start_ = end;
    ++lines_;
    if (request_line_ == 0) request_line_ = consumed_ + end;
    // The empty line after the request line and fields ends the head.
    if (lines_ > 1 && line == "\r\n") {
      complete_ = true;
      bytes_ = consumed_ + end;
      return;
    }
  }
  bytes_ = consumed_ + received.size();
}

void HeadMeter::Consumed(size_t bytes) {
  if (complete_) return;
  // The parser takes whole lines only, all of which Scan has looked at.
  consumed_ += bytes;
  scanned_ -= bytes;
  line_start_ -= bytes;
}

uint64_t HeadMeter::ParsedCost() const {
  // Until the request line has ended, every byte so far may be part of it.
  const uint64_t request_line = request_line_ > 0 ? request_line_ : bytes_;
  return kPerRequestLineByte * request_line + kPerFieldByte * (bytes_ - request_line) +
         kPerLine * lines_;
}

}  // namespace ciconfig::http
