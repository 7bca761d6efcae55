// The command-line parser on arbitrary arguments and environments. The input is split at NUL
// bytes; a piece starting with '$' is an environment entry "NAME=VALUE", any other piece is
// the next argument after the program path. The parser never crashes, ends only with status
// 0, 1 or 80, and a command it chooses is one of the program's commands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/layout.h"
#include "cli/parser.h"
#include "options.h"

using ciconfig::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv = {"ciconfig"};
  ciconfig::cli::Environment env;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view piece = input.substr(start, end - start);
    if (!piece.empty() && piece[0] == '$') {
      const size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        env[std::string(piece.substr(1, eq - 1))] = std::string(piece.substr(eq + 1));
      }
    } else if (start < input.size()) {
      argv.emplace_back(piece);
    }
    start = end + 1;
  }

  const ciconfig::cli::Layout& layout = ciconfig::cli::AppLayout();
  ciconfig::Options record;
  const ciconfig::cli::ParseOutcome outcome = ciconfig::cli::Parse(layout, argv, env, record);
  if (outcome.finished) {
    Check(outcome.status == 0 || outcome.status == 1 || outcome.status == 80,
          "the parser ends with status 0, 1 or 80", std::to_string(outcome.status));
    Check(outcome.status == 0 || !outcome.err.empty(), "a failure says why on standard error");
    return 0;
  }
  bool known = false;
  for (const ciconfig::cli::CommandSpec& command : layout.commands) {
    known = known || command.Name() == outcome.command;
  }
  Check(known, "the chosen command is a command of the program", outcome.command);
  return 0;
}
