#include "workflows/placement.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workflows/notification.h"
#include "workflows/selection.h"

namespace ciconfig::workflows {
namespace {

// A node as text, to compare what a workflow held before and after the step came in.
std::string Canon(const YAML::Node& node) {
  YAML::Emitter out;
  out << node;
  return out.c_str();
}

std::string Served(std::string_view content, const StepPlacement& placement,
                   const NotificationStep& step = *NotificationStep::BuiltIn()) {
  Result<std::string> served =
      ServedText("build.yaml", content, placement,
                 [&step](std::string_view name, const StepPlacement& at) -> Result<std::string> {
                   return step.Render(name, at);
                 });
  EXPECT_TRUE(served.ok());
  return served.ok() ? served.value() : "";
}

// A dependency the step must have: a step's name and whether it is optional.
using Dependency = std::pair<std::string, bool>;

struct Layout {
  std::string what;
  std::string content;
  // The placed step's name (in a mapping, its key) and its depends_on; nullopt: none.
  std::string name;
  std::optional<std::vector<Dependency>> depends_on;
  StepForm form;
};

// Reads the served text back: every key of the workflow and every step is as before, and the
// steps have one more, the notification step, last, with its name, its settings and the
// depends_on the layout asks for.
void ExpectOneMoreStep(const Layout& layout, const std::string& served) {
  YAML::Node before;
  YAML::Node after;
  ASSERT_NO_THROW(before = YAML::Load(layout.content));
  ASSERT_NO_THROW(after = YAML::Load(served)) << served;
  ASSERT_TRUE(after.IsMap()) << served;
  ASSERT_EQ(after.size(), before.size()) << served;
  for (auto it = before.begin(); it != before.end(); ++it) {
    const std::string key = it->first.as<std::string>();
    if (key == "steps") continue;
    EXPECT_EQ(Canon(after[key]), Canon(it->second)) << key << "\n" << served;
  }
  const YAML::Node steps_before = before["steps"];
  const YAML::Node steps = after["steps"];
  ASSERT_EQ(steps.size(), steps_before.size() + 1) << served;
  YAML::Node step;
  if (steps.IsSequence()) {
    for (size_t i = 0; i < steps_before.size(); ++i) {
      EXPECT_EQ(Canon(steps[i]), Canon(steps_before[i])) << served;
    }
    step = steps[steps.size() - 1];
    EXPECT_EQ(step["name"].as<std::string>(), layout.name) << served;
  } else {
    ASSERT_TRUE(steps.IsMap()) << served;
    auto at = steps.begin();
    for (auto it = steps_before.begin(); it != steps_before.end(); ++it, ++at) {
      EXPECT_EQ(at->first.as<std::string>(), it->first.as<std::string>()) << served;
      EXPECT_EQ(Canon(at->second), Canon(it->second)) << served;
    }
    EXPECT_EQ(at->first.as<std::string>(), layout.name) << served;
    step = at->second;
    EXPECT_FALSE(step["name"]) << served;
  }
  EXPECT_EQ(step["image"].as<std::string>(), TEST_NOTIFY_IMAGE);
  EXPECT_EQ(step["when"]["status"][0].as<std::string>(), "failure");
  EXPECT_EQ(step["settings"]["message"].as<std::string>(), "Workflow 'build' is failed!");
  if (!layout.depends_on) {
    EXPECT_FALSE(step["depends_on"]) << served;
    return;
  }
  std::vector<Dependency> dependencies;
  for (const YAML::Node& dependency : step["depends_on"]) {
    if (dependency.IsScalar()) {
      dependencies.emplace_back(dependency.as<std::string>(), false);
    } else {
      dependencies.emplace_back(dependency["name"].as<std::string>(),
                                dependency["optional"].as<bool>());
    }
  }
  EXPECT_EQ(dependencies, *layout.depends_on) << served;
}

constexpr char kName[] = "Send notification";

TEST(PlaceStepTest, TheStepIsOneMoreStepInEveryLayoutTheCiServerAccepts) {
  using D = std::vector<Dependency>;
  const std::vector<Layout> layouts = {
      {"items at indent 0", "steps:\n- name: a\n  image: x\n- name: b\n  image: y\n", kName,
       std::nullopt, StepForm::kSequenceItem},
      {"items at indent 4, a comment after them",
       "when:\n  event: push\nsteps:\n    - name: a\n      image: x\n\n# the end\n", kName,
       std::nullopt, StepForm::kSequenceItem},
      {"a mapping", "steps:\n  a:\n    image: x\n  b:\n    image: y\n", kName, std::nullopt,
       StepForm::kMappingEntry},
      {"a mapping with deeper entries, then services",
       "steps:\n  a:\n      image: x\nservices:\n  db:\n    image: postgres\n", kName, std::nullopt,
       StepForm::kMappingEntry},
      {"services after the steps",
       "steps:\n  - name: a\n    image: x\n# services\nservices:\n  - name: db\n    image: p\n",
       kName, std::nullopt, StepForm::kSequenceItem},
      {"when after the steps", "steps:\n  - name: a\n    image: x\nwhen:\n  - event: push\n", kName,
       std::nullopt, StepForm::kSequenceItem},
      {"the workflow's own depends_on names workflows, not steps",
       "steps:\n  - name: a\n    image: x\ndepends_on:\n  - lint\n", kName, std::nullopt,
       StepForm::kSequenceItem},
      {"a graph in mapping form",
       "steps:\n  a:\n    image: x\n  b:\n    image: y\n    depends_on: a\n", kName,
       D{{"a", false}, {"b", false}}, StepForm::kMappingEntry},
      {"one step with depends_on: [] makes a graph, steps without a name are numbered",
       "steps:\n  - image: x\n  - name: b\n    image: y\n    depends_on: []\n", kName,
       D{{"step-0", false}, {"b", false}}, StepForm::kSequenceItem},
      {"conditional steps are optional dependencies",
       "steps:\n  - name: a\n    image: x\n    when:\n      branch: main\n  - name: b\n"
       "    image: y\n    depends_on: [a]\n",
       kName, D{{"a", true}, {"b", false}}, StepForm::kSequenceItem},
      {"names with a colon and quotes",
       "steps:\n  - name: \"a: b\"\n    image: x\n  - name: 'it''s \"q\"'\n    image: y\n"
       "    depends_on: [\"a: b\"]\n",
       kName, D{{"a: b", false}, {"it's \"q\"", false}}, StepForm::kSequenceItem},
      {"the name taken by a step", "steps:\n  - name: Send notification\n    image: x\n",
       "Send notification (2)", std::nullopt, StepForm::kSequenceItem},
      {"the name taken by a key and its successor by a name",
       "steps:\n  Send notification:\n    image: x\n  other:\n    name: Send notification (2)\n"
       "    image: y\n    depends_on: []\n",
       "Send notification (3)", D{{"Send notification", false}, {"Send notification (2)", false}},
       StepForm::kMappingEntry},
      {"a name that a step depends on is taken",
       "steps:\n  - name: a\n    image: x\n    depends_on:\n      - name: Send notification\n"
       "        optional: true\n",
       "Send notification (2)", D{{"a", false}}, StepForm::kSequenceItem},
      {"anchors, aliases and merge keys",
       ".base: &base\n  image: golang\n  when: {event: push}\nsteps:\n  - &a\n    <<: *base\n"
       "    name: a\n  - <<: [*base]\n    name: b\n    depends_on: [a]\n    when: ~\n",
       kName, D{{"a", true}, {"b", false}}, StepForm::kSequenceItem},
      {"CR LF line ends", "steps:\r\n  - name: a\r\n    image: x\r\n", kName, std::nullopt,
       StepForm::kSequenceItem},
      {"a block scalar that keeps its trailing lines",
       "steps:\n  - name: a\n    commands: |+\n      make\n\n\n", kName, std::nullopt,
       StepForm::kSequenceItem},
      {"a block scalar last before another key",
       "steps:\n  - name: a\n    commands: |\n      make\n\n    # done\nwhen:\n  event: tag\n",
       kName, std::nullopt, StepForm::kSequenceItem},
      {"a key without a value last", "steps:\n  - name: a\n    image: x\n    pull:\nlabels: {}\n",
       kName, std::nullopt, StepForm::kSequenceItem},
      {"a byte-order mark and document markers",
       "\xEF\xBB\xBF---\nsteps:\n  - name: a\n    image: x\n...\n", kName, std::nullopt,
       StepForm::kSequenceItem},
      {"the first of several documents",
       "steps:\n  - name: a\n    image: x\n---\nsteps:\n  - name: z\n", kName, std::nullopt,
       StepForm::kSequenceItem},
      {"flow steps inside block steps",
       "steps:\n- {name: a, image: x}\n- name: b\n  commands: [make, \"test\"]\n", kName,
       std::nullopt, StepForm::kSequenceItem},
      {"no final line break and a tab before a comment", "steps:\n  a:\n    image: x\t# the image",
       kName, std::nullopt, StepForm::kMappingEntry},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    const StepPlacement placement = PlaceStep(layout.content, kName);
    EXPECT_EQ(placement.unplaced, Unplaced::kNo);
    EXPECT_EQ(placement.form, layout.form);
    const std::string served = Served(layout.content, placement);
    ExpectOneMoreStep(layout, served);
    // The workflow's own text is kept byte for byte around the step.
    ASSERT_LE(placement.offset, layout.content.size());
    EXPECT_TRUE(served.starts_with(layout.content.substr(0, placement.offset)));
    EXPECT_TRUE(served.ends_with(layout.content.substr(placement.offset)));
    // In a file of CR LF lines, the step's lines end so too.
    const std::string inserted =
        served.substr(placement.offset, served.size() - layout.content.size());
    for (size_t at = inserted.find('\n'); at != std::string::npos;
         at = inserted.find('\n', at + 1)) {
      EXPECT_EQ(at > 0 && inserted[at - 1] == '\r', placement.crlf) << inserted;
    }
  }
}

// The layout the step was made for gets it after its text, as it always has; so does a
// workflow where it cannot be placed, which says why.
TEST(PlaceStepTest, TheFragmentsOwnLayoutAndUnplaceableWorkflowsKeepItAfterTheText) {
  struct Case {
    std::string content;
    Unplaced unplaced;
  };
  const std::vector<Case> cases = {
      {"steps:\n  - name: a\n    image: x\n", Unplaced::kNo},
      {"when:\n  event: push\n\nsteps:\n  - name: a\n    image: x\n\n# the end\n#\n",
       Unplaced::kNo},
      {"steps:\n  - name: a\n    image: x", Unplaced::kNo},
      {"steps:\n  - name: a\n    commands: |\n      make\n\n", Unplaced::kNo},
      {"steps:\n  - *build\n", Unplaced::kNo},
      {"image: x\n", Unplaced::kNoSteps},
      {"- a\n- b\n", Unplaced::kNoSteps},
      {"steps:\n", Unplaced::kNoSteps},
      {"", Unplaced::kNoSteps},
      {"steps: [{name: a}]\n", Unplaced::kFlowSteps},
      {"{steps: [a]}\n", Unplaced::kFlowSteps},
      {".s: &s\n  - name: a\nsteps: *s\n", Unplaced::kAliasSteps},
      {"steps:\n  - name: a\nsteps:\n  - name: b\n", Unplaced::kRepeatedSteps},
      {"steps:\n ?\n  a\n", Unplaced::kComplexKeys},
      {"steps:\n  ? [a]\n  : {image: x}\n", Unplaced::kComplexKeys},
      {"steps:\n  - name: a\n   image: b\n", Unplaced::kUnreadable},
      {"steps:\n\t- name: a\n", Unplaced::kUnreadable},
      {"steps:\r  - name: a\r", Unplaced::kLineBreaks},
      {"steps:\n  - name: \"a\xe2\x80\xa8\"\n", Unplaced::kLineBreaks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const StepPlacement placement = PlaceStep(c.content, kName);
    EXPECT_EQ(placement.form, StepForm::kAppended);
    EXPECT_EQ(placement.unplaced, c.unplaced) << Describe(placement.unplaced);
    EXPECT_EQ(placement.depends_on, "");
    EXPECT_EQ(Served(c.content, placement),
              c.content + "\n" + GenerateNotification("build").value());
  }
}

// A step of one's own goes where the built-in one goes, named and depending alike.
TEST(NotificationStepTest, AStepFileIsPlacedAsTheBuiltInStepIs) {
  const std::string file =
      "# Tell the team's channel.\n"
      "name: Notify the team\n"
      "image: docker.io/plugins/slack:latest\n"
      "settings:\n"
      "  webhook:\n"
      "    from_secret: slack-webhook\n"
      "  template: >\n"
      "    {{ .workflowName }} failed on {{ \"{{\" }}build.link}}\n"
      "  channel: 'ci'\n"
      "when:\n"
      "  - status: failure\n";
  const Result<std::shared_ptr<const NotificationStep>> step =
      NotificationStep::Parse(file, "slack.yaml");
  ASSERT_TRUE(step.ok()) << step.error().message();
  EXPECT_EQ(step.value()->name(), "Notify the team");
  struct Case {
    std::string content;
    std::string name;
    bool mapping;
    bool dependent;
  };
  const std::vector<Case> cases = {
      {"steps:\n  - name: a\n    image: x\n", "Notify the team", false, false},
      {"steps:\n- name: Notify the team\n  image: x\n  depends_on: []\n", "Notify the team (2)",
       false, true},
      {"steps:\r\n    a:\r\n      image: x\r\nservices: {}\r\n", "Notify the team", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const StepPlacement placement = PlaceStep(c.content, step.value()->name());
    const std::string served = Served(c.content, placement, *step.value());
    YAML::Node doc;
    ASSERT_NO_THROW(doc = YAML::Load(served)) << served;
    const YAML::Node steps = doc["steps"];
    ASSERT_EQ(steps.size(), 2u) << served;
    YAML::Node placed;
    if (c.mapping) {
      auto it = steps.begin();
      ++it;
      EXPECT_EQ(it->first.as<std::string>(), c.name);
      placed = it->second;
      EXPECT_FALSE(placed["name"]);
    } else {
      placed = steps[1];
      EXPECT_EQ(placed["name"].as<std::string>(), c.name);
    }
    EXPECT_EQ(placed["image"].as<std::string>(), "docker.io/plugins/slack:latest");
    EXPECT_EQ(placed["settings"]["webhook"]["from_secret"].as<std::string>(), "slack-webhook");
    // The name stands where the placeholder stood, in a value that reads back as the template
    // said, its folding included.
    EXPECT_EQ(placed["settings"]["template"].as<std::string>(),
              "build failed on {{ \"{{\" }}build.link}}\n");
    EXPECT_EQ(placed["settings"]["channel"].as<std::string>(), "ci");
    EXPECT_EQ(placed["when"][0]["status"].as<std::string>(), "failure");
    EXPECT_EQ(static_cast<bool>(placed["depends_on"]), c.dependent) << served;
  }
}

TEST(NotificationStepTest, AFileThatIsNoStepIsRefusedNamingTheFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name: a\nwhen: [\n", "not valid YAML: did not find expected node content"},
      {"", "holds no step; it must hold one step, a mapping"},
      {"# only a comment\n", "holds no step; it must hold one step, a mapping"},
      {"- name: a\n  when: {}\n", "holds a sequence; it must hold one step, a mapping"},
      {"just text\n", "holds a scalar; it must hold one step, a mapping"},
      {"{name: a, when: {status: failure}}\n", "holds a flow mapping"},
      {"name: a\nwhen: {}\n---\nname: b\nwhen: {}\n", "holds more than one YAML document"},
      {"image: x\nwhen:\n  status: failure\n", "has no name"},
      {"name:\n  - a\nwhen: {}\n", "has a name that is no text of one line"},
      {"name: \"\"\nwhen: {}\n", "has a name that is no text of one line"},
      {"name: a {{ .workflowName }}\nwhen: {}\n", "in its name"},
      {"name: a\nimage: x\n", "has no when"},
      {"name: a\nwhen:\n", "has an empty when"},
      {"name: a\nwhen: {}\ndepends_on: [b]\n", "sets depends_on"},
      {"name: a\nwhen: &w {}\n", "uses anchors, aliases or tags"},
      {"name: a\nwhen: !!map {}\n", "uses anchors, aliases or tags"},
      {"name: a\nwhen: {}\nsettings:\n  \"{{ .workflowName }}\": x\n", "in a key"},
      {"name: a\nwhen: {}\nimage: x\nimage: y\n", "holds the key \"image\" twice"},
      {"name: a\rwhen: {}\r", "has line breaks other than LF and CR LF"},
      {std::string(70000, '#'), "larger than 64 KiB"},
  };
  for (const auto& [text, problem] : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    const auto step = NotificationStep::Parse(text, "/etc/ciconfig/step.yaml");
    ASSERT_FALSE(step.ok());
    EXPECT_TRUE(step.error().message().starts_with("/etc/ciconfig/step.yaml: "))
        << step.error().message();
    EXPECT_NE(step.error().message().find(problem), std::string::npos) << step.error().message();
  }
  const auto missing = StepOfOption("/nonexistent/step.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "--notification-step: read /nonexistent/step.yaml: no such file or directory");
  const auto built_in = StepOfOption("");
  ASSERT_TRUE(built_in.ok());
  EXPECT_EQ(built_in.value(), NotificationStep::BuiltIn());
}

}  // namespace
}  // namespace ciconfig::workflows
