#include "workflows/notification.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace ciconfig::workflows {
namespace {

// The step as an operator reads it, written out line by line; only the message line depends
// on the name.
std::string ExpectedStep(const std::string& message_line) {
  return std::string("\n") +
         "  - name: Send notification\n"
         "    image: " TEST_NOTIFY_IMAGE
         "\n"
         "    pull: true\n"
         "    when:\n"
         "      status: [\"failure\"]\n"
         "    settings:\n"
         "      debug: true\n"
         "      ntfy_hostname: " TEST_NOTIFY_URL
         "\n"
         "      ntfy_token:\n"
         "        from_secret: ntfy-token\n" +
         message_line +
         "\n"
         "      title: \"Workflow error\"\n"
         "      topic:\n"
         "        from_secret: ntfy-topic-name\n";
}

TEST(GenerateNotificationTest, PlainNameGivesTheFixedStep) {
  auto step = GenerateNotification("build");
  ASSERT_TRUE(step.ok()) << step.error().message();
  EXPECT_EQ(step.value(), ExpectedStep("      message: \"Workflow 'build' is failed!\""));
}

TEST(GenerateNotificationTest, NameIsEscapedInsideTheMessageOnly) {
  struct Case {
    std::string name;
    std::string message_line;
  };
  const std::vector<Case> cases = {
      {"", "      message: \"Workflow '' is failed!\""},
      {"deploy.yml", "      message: \"Workflow 'deploy.yml' is failed!\""},
      {"it's {{ .x }}", "      message: \"Workflow 'it's {{ .x }}' is failed!\""},
      {"say \"hi\"", "      message: \"Workflow 'say \\\"hi\\\"' is failed!\""},
      {"a\\b", "      message: \"Workflow 'a\\\\b' is failed!\""},
      {"two\nlines", "      message: \"Workflow 'two\\nlines' is failed!\""},
      {"tab\there", "      message: \"Workflow 'tab\\there' is failed!\""},
      {std::string("cr\r\x01\x1f\x7f", 6),
       "      message: \"Workflow 'cr\\x0d\\x01\\x1f\\x7f' is failed!\""},
      {"caf\xc3\xa9", "      message: \"Workflow 'caf\xc3\xa9' is failed!\""},
  };
  for (const auto& c : cases) {
    auto step = GenerateNotification(c.name);
    ASSERT_TRUE(step.ok()) << step.error().message();
    EXPECT_EQ(step.value(), ExpectedStep(c.message_line)) << "name: " << c.name;
  }
}

// A workflow as operators write it: the step list is the last top-level key, its items
// indented by two spaces. The service sends the text, a line break, then the step.
constexpr char kTypicalWorkflow[] =
    "when:\n"
    "  - event: push\n"
    "    branch: main\n"
    "\n"
    "steps:\n"
    "  - name: build\n"
    "    image: golang:1.22\n"
    "    commands:\n"
    "      - go build ./...\n"
    "  - name: test\n"
    "    image: golang:1.22\n"
    "    commands:\n"
    "      - go test ./...\n";

TEST(GenerateNotificationTest, AppendedStepParsesAsTheLastStep) {
  const std::vector<std::string> names = {"build",
                                          "deploy.yml",
                                          "say \"hi\"",
                                          "a\\b",
                                          "two\nlines",
                                          "tab\there",
                                          std::string("ctl\r\x01\x7f", 6),
                                          "caf\xc3\xa9",
                                          "x: y # z"};
  for (const auto& name : names) {
    SCOPED_TRACE("name: " + name);
    auto step = GenerateNotification(name);
    ASSERT_TRUE(step.ok()) << step.error().message();
    YAML::Node doc;
    ASSERT_NO_THROW(doc = YAML::Load(std::string(kTypicalWorkflow) + "\n" + step.value()));
    const YAML::Node steps = doc["steps"];
    ASSERT_TRUE(steps.IsSequence());
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0]["name"].as<std::string>(), "build");
    const YAML::Node notify = steps[2];
    EXPECT_EQ(notify["name"].as<std::string>(), "Send notification");
    EXPECT_EQ(notify["image"].as<std::string>(), TEST_NOTIFY_IMAGE);
    EXPECT_TRUE(notify["pull"].as<bool>());
    ASSERT_TRUE(notify["when"]["status"].IsSequence());
    EXPECT_EQ(notify["when"]["status"].size(), 1u);
    EXPECT_EQ(notify["when"]["status"][0].as<std::string>(), "failure");
    const YAML::Node settings = notify["settings"];
    EXPECT_EQ(settings.size(), 6u);
    EXPECT_TRUE(settings["debug"].as<bool>());
    EXPECT_EQ(settings["ntfy_hostname"].as<std::string>(), TEST_NOTIFY_URL);
    EXPECT_EQ(settings["ntfy_token"]["from_secret"].as<std::string>(), "ntfy-token");
    EXPECT_EQ(settings["message"].as<std::string>(), "Workflow '" + name + "' is failed!");
    EXPECT_EQ(settings["title"].as<std::string>(), "Workflow error");
    EXPECT_EQ(settings["topic"]["from_secret"].as<std::string>(), "ntfy-topic-name");
  }
}

TEST(OptsOutTest, LooksAtTheFirstTenBytesOnly) {
  struct Case {
    std::string content;
    bool opts_out;
  };
  const std::vector<Case> cases = {
      {"# nonotify", true},
      {"# nonotify\nsteps: []\n", true},
      {"# nonotifyplease", true},
      {"# nonotif", false},
      {"", false},
      {" # nonotify", false},
      {"# NoNotify", false},
      {"\xef\xbb\xbf# nonotify", false},
      {"#nonotify\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OptsOut(c.content), c.opts_out) << c.content;
}

TEST(WorkflowNameTest, RemovesOneFinalYamlOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"build.yaml", "build"}, {"deploy.yml", "deploy.yml"}, {"x.yaml.yaml", "x.yaml"},
      {".yaml", ""},           {"build.YAML", "build.YAML"}, {"build.yaml.bak", "build.yaml.bak"},
      {"build", "build"},
  };
  for (const auto& [file, name] : cases) EXPECT_EQ(WorkflowName(file), name) << file;
}

}  // namespace
}  // namespace ciconfig::workflows
