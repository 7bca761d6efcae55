// Places the notification step in any text: where the text is YAML whose first document has a
// `steps` collection the step is placed in, the served text reads back with every node of the
// original as it was and one more step, last, named as the placement says; everywhere else the
// step is appended after the text. The text around the step is the original's, byte for byte.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "workflows/notification.h"
#include "workflows/placement.h"
#include "workflows/selection.h"
#include "workflows/yaml_events.h"

namespace {

using ciconfig::workflows::NotificationStep;
using ciconfig::workflows::StepForm;
using ciconfig::workflows::StepPlacement;
using ciconfig::workflows::Unplaced;

// A node of the first document as the parser gives it; aliases are kept as names, merges are
// not resolved, so that two readings compare node for node.
struct Node {
  yaml_event_type_t type = YAML_NO_EVENT;
  std::string value;  // a scalar's text, an alias's anchor
  std::string anchor;
  std::string tag;
  std::vector<Node> children;

  bool operator==(const Node& other) const = default;
};

std::string Text(const yaml_char_t* text) {
  return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

// The first document's top node, or nullopt when the text does not read as YAML.
std::optional<Node> FirstDocument(std::string_view text) {
  ciconfig::workflows::YamlEvents events(text);
  std::vector<Node> open;
  std::optional<Node> top;
  bool in_document = false;
  while (const yaml_event_t* event = events.Next()) {
    switch (event->type) {
      case YAML_DOCUMENT_START_EVENT:
        in_document = true;
        continue;
      case YAML_DOCUMENT_END_EVENT:
        return top;
      case YAML_SCALAR_EVENT:
      case YAML_ALIAS_EVENT:
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (!in_document) continue;
        Node node;
        node.type = event->type;
        if (event->type == YAML_SCALAR_EVENT) {
          node.value.assign(reinterpret_cast<const char*>(event->data.scalar.value),
                            event->data.scalar.length);
          node.anchor = Text(event->data.scalar.anchor);
          node.tag = Text(event->data.scalar.tag);
        } else if (event->type == YAML_ALIAS_EVENT) {
          node.value = Text(event->data.alias.anchor);
        } else if (event->type == YAML_SEQUENCE_START_EVENT) {
          node.anchor = Text(event->data.sequence_start.anchor);
          node.tag = Text(event->data.sequence_start.tag);
        } else {
          node.anchor = Text(event->data.mapping_start.anchor);
          node.tag = Text(event->data.mapping_start.tag);
        }
        if (event->type == YAML_SEQUENCE_START_EVENT || event->type == YAML_MAPPING_START_EVENT) {
          open.push_back(std::move(node));
        } else if (open.empty()) {
          top = std::move(node);
        } else {
          open.back().children.push_back(std::move(node));
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Node done = std::move(open.back());
        open.pop_back();
        if (open.empty()) {
          top = std::move(done);
        } else {
          open.back().children.push_back(std::move(done));
        }
        break;
      }
      default:
        break;
    }
  }
  if (events.fault()) return std::nullopt;
  return top;
}

// The value of the top-level key `key` of a mapping.
const Node* ValueOf(const Node& mapping, std::string_view key) {
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const Node& k = mapping.children[i];
    if (k.type == YAML_SCALAR_EVENT && k.value == key) return &mapping.children[i + 1];
  }
  return nullptr;
}

#define CHECK(condition) ciconfig::fuzz::Check((condition), #condition, text)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ciconfig::workflows::OptsOut(text)) return 0;
  const std::shared_ptr<const NotificationStep> step = NotificationStep::BuiltIn();
  const StepPlacement placement = ciconfig::workflows::PlaceStep(text, step->name());
  const auto served = ciconfig::workflows::ServedText("fuzz.yaml", text, placement,
                                                      ciconfig::workflows::GeneratorOf(step));
  CHECK(served.ok());
  const std::string& out = served.value();
  CHECK(out.size() > text.size());
  CHECK(placement.offset <= text.size());
  if (!placement.placed()) {
    // After the text: as the step has always gone.
    CHECK(out.starts_with(text));
    CHECK(placement.depends_on.empty());
    if (placement.unplaced != Unplaced::kNo) return 0;
  } else {
    CHECK(out.starts_with(text.substr(0, placement.offset)));
    CHECK(out.ends_with(text.substr(placement.offset)));
  }

  // Placed, or appended where it belongs: the text was YAML with block steps. A step after the
  // last line needs a line break first, which a block scalar that ends the text takes in, as
  // it always has: the text reads as it does with a final line break.
  const bool at_end = !placement.placed() || placement.break_before;
  const std::string original =
      at_end && !text.ends_with('\n') ? std::string(text) + "\n" : std::string(text);
  const std::optional<Node> before = FirstDocument(original);
  CHECK(before.has_value());
  const std::optional<Node> after = FirstDocument(out);
  CHECK(after.has_value());
  CHECK(before->type == YAML_MAPPING_START_EVENT && after->type == YAML_MAPPING_START_EVENT);
  CHECK(after->children.size() == before->children.size());
  const Node* steps_before = ValueOf(*before, "steps");
  const Node* steps_after = ValueOf(*after, "steps");
  CHECK(steps_before != nullptr && steps_after != nullptr);
  for (size_t i = 0; i < before->children.size(); ++i) {
    if (&before->children[i] == steps_before) continue;
    CHECK(before->children[i] == after->children[i]);
  }
  CHECK(steps_after->type == steps_before->type && steps_after->anchor == steps_before->anchor);
  const bool mapping = steps_before->type == YAML_MAPPING_START_EVENT;
  const size_t added = mapping ? 2 : 1;
  CHECK(steps_after->children.size() == steps_before->children.size() + added);
  for (size_t i = 0; i < steps_before->children.size(); ++i) {
    CHECK(steps_after->children[i] == steps_before->children[i]);
  }
  const std::string name = ciconfig::workflows::StepName(step->name(), placement.name_number);
  const Node& placed = steps_after->children.back();
  CHECK(placed.type == YAML_MAPPING_START_EVENT);
  if (mapping) {
    CHECK(placement.form == StepForm::kMappingEntry);
    const Node& key = steps_after->children[steps_after->children.size() - 2];
    CHECK(key.type == YAML_SCALAR_EVENT && key.value == name);
    CHECK(ValueOf(placed, "name") == nullptr);
  } else {
    const Node* placed_name = ValueOf(placed, "name");
    CHECK(placed_name != nullptr && placed_name->value == name);
  }
  const Node* image = ValueOf(placed, "image");
  CHECK(image != nullptr && image->value == CICONFIG_NOTIFY_IMAGE);
  CHECK((ValueOf(placed, "depends_on") != nullptr) == !placement.depends_on.empty());
  return 0;
}
