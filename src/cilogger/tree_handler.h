// The tree handler: one coloured header line per record, then one line per attribute drawn
// as the branches of a tree; without colour, the same lines without escape codes. The
// message, keys and text values are written as AppendLogText says, so the only line feeds
// and escape codes in the output are the handler's own.
// Immutable; each record is written with a single write call (output.h), so its lines never
// tear and never interleave with those of concurrent records.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cilogger/logger.h"
#include "cilogger/output.h"

namespace ciconfig::cilogger {

class TreeHandler : public Handler {
 public:
  TreeHandler(HandlerOptions opts, std::shared_ptr<Output> out, std::vector<Attr> attrs = {});

  bool Enabled(int level) const override;
  ciconfig::Error Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  template <bool kColour>
  void Render(std::string& text, const Record& record) const;

  HandlerOptions opts_;
  std::shared_ptr<Output> out_;
  std::vector<Attr> attrs_;
};

// The level's name: DEBUG, INFO, WARN or ERROR, with the signed distance from the base of its
// band appended when the level is not exactly a named one (INFO+2, DEBUG-2, ERROR+1).
std::string LevelName(int level);

// The header line of a record, line feed included.
std::string FormatHeader(const Record& record, bool colour = true);

// One attribute line, line feed included; `last` selects the closing branch.
std::string FormatAttr(const Attr& attr, bool last, bool colour = true);

}  // namespace ciconfig::cilogger
