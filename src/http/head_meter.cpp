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
    scanned_ = end;
    ++lines_;
    if (request_line_ == 0) request_line_ = end;
    if (end >= 4 && received.substr(end - 4, 4) == "\r\n\r\n") {
      complete_ = true;
      bytes_ = end;
      return;
    }
  }
  bytes_ = received.size();
}

uint64_t HeadMeter::ParsedCost() const {
  // Until the request line has ended, every byte so far may be part of it.
  const uint64_t request_line = request_line_ > 0 ? request_line_ : bytes_;
  return kPerRequestLineByte * request_line + kPerFieldByte * (bytes_ - request_line) +
         kPerLine * lines_;
}

}  // namespace ciconfig::http
