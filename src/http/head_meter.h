// What a request head costs the server, estimated from its bytes as they arrive, so that the
// cost can be reserved before the server takes the memory: before the read buffer grows and
// before the parser builds the request line and fields. Measured with glibc on 64-bit Linux, a
// parsed head holds
//  - its request line four times: as the parser received it, in the request, and as the
//    target's path, raw and decoded (or its query);
//  - each field's name and value once more, each in an allocation of at most twice its length
//    (up to 15 bytes they live inside the field's record);
//  - a 64-byte record per field in the request's field list, which keeps room to grow by up
//    to as much again.
// So the estimate is 4 bytes per byte of the request line, 2 per byte of the field lines and
// 128 per line. Against the measured cost (the read buffer aside): one 1 MiB field, 2 MiB
// estimated for 1 MiB held; a 1 MiB target, 4 MiB for 4 MiB; 10,000 four-byte fields ("a:"
// and the line end, as many lines as the parser takes), 1.3 MiB for 1 MiB held. More lines
// are estimated alike as they arrive, though the parser stops at the first one too many.
// One meter per request, used by the connection task that reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ciconfig::http {

class HeadMeter {
 public:
  // Takes in the bytes of the head received so far: the unread bytes of the connection's
  // buffer, which start with the head, or where Consumed left it, and grow with each read.
  // Lines are counted up to the empty line that ends the head; bytes after it (a body, a next
  // request) are not the head's.
  void Scan(std::string_view received);
  // The parser has taken `bytes` from the front of what Scan last took in: the request line
  // and field lines it read whole before the head's end arrived. They stay counted; the bytes
  // that Scan takes in next start after them.
  void Consumed(size_t bytes);
  // What the head, parsed, holds besides the read buffer.
  uint64_t ParsedCost() const;
  // Whether the head's end has arrived.
  bool complete() const { return complete_; }

 private:
  size_t scanned_ = 0;         // bytes of `received` already looked at
  size_t line_start_ = 0;      // where in `received` the line being looked at begins
  uint64_t consumed_ = 0;      // bytes of the head taken from the front of `received`
  uint64_t bytes_ = 0;         // of the head, up to its end once that has arrived
  uint64_t request_line_ = 0;  // bytes of the request line, once its end has arrived
  uint64_t lines_ = 0;
  bool complete_ = false;
};

}  // namespace ciconfig::http
