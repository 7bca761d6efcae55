// The command-line parser: reads the arguments and the environment against a Layout and
// fills the options record, or says how the process is to end (help, or an error line and
// its exit status). It never exits the process and never writes output itself, so tests run
// it in-process. Call on the start-up thread, before any command runs.
//
// Argument forms (names match exactly, case-sensitive):
//   --name VALUE, --name=VALUE   a long flag; the value may be empty or begin with "-"
//   -x VALUE                     a short flag is one dash and one letter; its value is always
//                                the next argument, so "-p=8080" and "-p8080" are unknown
//                                flags rather than a value guessed from the rest
//   --                           ends the flags: every later argument is positional
//   -                            a positional argument, like any other non-flag word
// A flag that takes a value takes the next argument whatever it looks like ("--data-dir
// --help" sets the data directory to "--help"). The last occurrence of a flag wins.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/layout.h"
#include "options.h"

namespace ciconfig::cli {

// Exit status of a command-line error.
inline constexpr int kUsageErrorStatus = 80;
// Exit status of an environment value that does not decode for an option in use.
inline constexpr int kEnvironmentErrorStatus = 1;

// Environment variables by name.
using Environment = std::map<std::string, std::string, std::less<>>;

// The environment of this process.
Environment ProcessEnvironment();

struct ParseOutcome {
  // True when the process is to end now with `status` after writing `out` to standard output
  // and `err` to standard error; false when `command` is to run.
  bool finished = false;
  int status = 0;
  std::string out;
  std::string err;
  // The chosen command's name ("serve") when not finished.
  std::string command;
};

// Parses `argv` (the program path first) and `env` against `layout`. On success `record`
// holds every option's value (zero < default < environment < flag); otherwise it is left
// unchanged.
ParseOutcome Parse(const Layout& layout, const std::vector<std::string>& argv,
                   const Environment& env, Options& record);

// The last element of the path by which the program was started, or `fallback` when that
// is empty.
std::string ProgramName(std::string_view argv0, std::string_view fallback);

// "<program>: error: <message>\n", further lines of the message indented to the prefix width.
std::string ErrorLine(std::string_view program, std::string_view message);

}  // namespace ciconfig::cli
