#include "workflows/notification.h"

#include <string_view>

namespace ciconfig::workflows {
namespace {

constexpr std::string_view kImage = CICONFIG_NOTIFY_IMAGE;
constexpr std::string_view kServerUrl = CICONFIG_NOTIFY_URL;

// Both settings are written as plain YAML scalars, so their form is checked when the service
// is built rather than discovered by the CI server.
constexpr bool IsPlainScalarSafe(std::string_view text) {
  for (char c : text) {
    if (c <= ' ' || c == '#' || c == '"' || c == '\'' || c == '\\' || c == 0x7f) return false;
  }
  return !text.empty();
}
static_assert(kImage.size() > 7 && kImage.ends_with(":latest") && IsPlainScalarSafe(kImage),
              "CICONFIG_NOTIFY_IMAGE must be an image reference ending in :latest");
static_assert(kServerUrl.starts_with("https://") && kServerUrl.size() > 8 &&
                  kServerUrl.find('/', 8) == std::string_view::npos &&
                  IsPlainScalarSafe(kServerUrl),
              "CICONFIG_NOTIFY_URL must be https://host with no path and no trailing slash");

// The step up to the workflow name inside the message, and the rest after it.
constexpr std::string_view kHead =
    "\n"
    "  - name: Send notification\n"
    "    image: " CICONFIG_NOTIFY_IMAGE
    "\n"
    "    pull: true\n"
    "    when:\n"
    "      status: [\"failure\"]\n"
    "    settings:\n"
    "      debug: true\n"
    "      ntfy_hostname: " CICONFIG_NOTIFY_URL
    "\n"
    "      ntfy_token:\n"
    "        from_secret: ntfy-token\n"
    "      message: \"Workflow '";
constexpr std::string_view kTail =
    "' is failed!\"\n"
    "      title: \"Workflow error\"\n"
    "      topic:\n"
    "        from_secret: ntfy-topic-name\n";

// Appends `text` escaped for the inside of a YAML double-quoted scalar. Bytes of 0x80 and
// above pass through: the YAML reader sees them as the UTF-8 text they are.
void AppendDoubleQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
}

}  // namespace

Result<std::string> GenerateNotification(std::string_view workflow_name) {
  std::string step;
  step.reserve(kHead.size() + workflow_name.size() + kTail.size());
  step += kHead;
  AppendDoubleQuoted(step, workflow_name);
  step += kTail;
  return step;
}

bool OptsOut(std::string_view content) { return content.starts_with("# nonotify"); }

std::string WorkflowName(std::string_view file_name) {
  constexpr std::string_view kYaml = ".yaml";
  if (file_name.ends_with(kYaml)) file_name.remove_suffix(kYaml.size());
  return std::string(file_name);
}

}  // namespace ciconfig::workflows
