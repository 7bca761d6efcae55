// Where the notification step goes in one workflow, found by reading the workflow's YAML once,
// when a snapshot of the tree takes the file in, so that a reply only joins texts. The step
// becomes one more step of the workflow's top-level `steps` collection, as the CI server reads
// it: the last item of a block sequence, at the sequence's own indentation, or the last entry of
// a block mapping, keyed by the step's name. In a workflow where a step has `depends_on` (the CI
// server then runs the steps as a graph), the step depends on every other step, so that it runs
// last and sees their failure; steps with a `when` condition are optional dependencies, since the
// CI server drops the steps whose conditions do not hold before it builds the graph. When the
// step's name is taken, it gets "<name> (2)", "(3)", ... The text around the step is kept byte
// for byte. The layout the step was first made for (the `steps` sequence last, its items
// indented by two spaces, no `depends_on`) keeps the step after the whole text, and so does a
// workflow where the step cannot be placed, which the placement says why.
// Stateless; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ciconfig::workflows {

enum class StepForm : uint8_t {
  // After the whole text and a line break: a line break, then the step as an item of a block
  // sequence whose dash stands after two spaces.
  kAppended,
  // An item of the `steps` block sequence, inserted at `offset`.
  kSequenceItem,
  // An entry of the `steps` block mapping, inserted at `offset`.
  kMappingEntry,
};

// Why an appended step is not placed in the workflow's steps.
enum class Unplaced : uint8_t {
  // It is: placed, or appended where that is its place.
  kNo,
  kNoSteps,
  kUnreadable,
  kFlowSteps,
  kAliasSteps,
  kRepeatedSteps,
  kComplexKeys,
  kIndentation,
  kLineBreaks,
};

// Why, in words: "the workflow has no top-level steps collection".
std::string_view Describe(Unplaced unplaced);

struct StepPlacement {
  StepForm form = StepForm::kAppended;
  Unplaced unplaced = Unplaced::kNo;
  // The workflow's lines end in CR LF; the placed step's do too.
  bool crlf = false;
  // The text before `offset` does not end with a line break; the step begins with one.
  bool break_before = false;
  // The step depends on steps that have a `when` condition, named as optional dependencies,
  // which the CI server reads from 3.15 on.
  bool optional_dependencies = false;
  // The column of the item's dash, or of the entry's key.
  uint16_t indent = 0;
  // The column of the step's own keys.
  uint16_t body_indent = 0;
  // Where the step's text goes, in bytes from the start of the workflow.
  uint32_t offset = 0;
  // 0: the step keeps its own name; n: it is named "<name> (n)" (StepName).
  uint32_t name_number = 0;
  // The byte where the top-level `steps` key begins, when there is one (for the checks).
  uint32_t steps_at = 0;
  // The value of the step's `depends_on` as a flow sequence, or empty when it gets none.
  std::string depends_on;

  bool placed() const { return form != StepForm::kAppended; }
};

// Where the step named `step_name` goes in `content`. Never fails: a workflow where the step
// cannot be placed gets kAppended with the reason.
StepPlacement PlaceStep(std::string_view content, std::string_view step_name);

// The step's name for `name_number`: `step_name`, or "<step_name> (<n>)".
std::string StepName(std::string_view step_name, uint32_t name_number);

// `text` as a YAML scalar that reads back as `text` in a block mapping's key or value: plain
// when that is safe (letters, digits, spaces and "_-./()" only, beginning with a letter and not
// a word that YAML reads as true, false or null), else double-quoted.
std::string ScalarText(std::string_view text);

// Appends `text` escaped for the inside of a YAML double-quoted scalar: " \ as \" \\, line
// feed and tab as \n \t, other control characters as \xHH. Bytes of 0x80 and above pass:
// the YAML reader sees them as the UTF-8 text they are.
void AppendDoubleQuoted(std::string& out, std::string_view text);

}  // namespace ciconfig::workflows
