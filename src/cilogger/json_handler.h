// The JSON handler: each record as one JSON object on a line of its own, for log collectors
// that index every field:
//   {"time":"2025-06-01T10:15:02.123Z","level":"INFO","msg":"request completed",
//    "request_id":"01J...","status":200,"elapse_time_ms":0.052,"method":"POST",...}
// The time is UTC in RFC 3339 with milliseconds; the level is named as in the tree (INFO,
// WARN+1); then the attributes in the tree's order, bound ones first. Texts are JSON strings
// (AppendJsonText: escaped, invalid UTF-8 as U+FFFD, cut like the tree's), integers numbers,
// finite floats numbers with a point or an exponent (200.0, 0.052, 1e-05), truth values true
// and false; a float that is no number, or infinite, is the string "NaN", "+Inf" or "-Inf".
// Attributes bound after WithGroup(name) and the records' own go into a nested object under that
// name; a group that would hold nothing is left out. Immutable; each record is written with a
// single write call (output.h), so lines never tear and never interleave with those of concurrent
// records.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cilogger/logger.h"
#include "cilogger/output.h"

namespace ciconfig::cilogger {

class JsonHandler : public Handler {
 public:
  JsonHandler(HandlerOptions opts, std::shared_ptr<Output> out);

  bool Enabled(int level) const override;
  ciconfig::Error Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  // The top level (an empty name), then one per group in the order opened; each with its
  // bound attributes already rendered, every member behind a comma.
  struct Level {
    std::string name;
    std::string members;
  };

  HandlerOptions opts_;
  std::shared_ptr<Output> out_;
  std::vector<Level> levels_;
};

}  // namespace ciconfig::cilogger
