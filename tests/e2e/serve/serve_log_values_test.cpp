// Texts from outside in the real service's log: workflow file names that hold a line feed and
// a forged record, terminal escape sequences, C1 and bidirectional controls, and a request
// target of a megabyte. The log keeps one record per record the service made, holds no
// control byte but the handler's own colour codes and line ends, and stays small.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "service_fixture.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

constexpr std::string_view kHandlerCodes[] = {"\033[90m", "\033[0m",  "\033[1m",  "\033[2m",
                                              "\033[31m", "\033[32m", "\033[33m", "\033[34m"};

std::string WithoutHandlerCodes(std::string line) {
  for (std::string_view code : kHandlerCodes) {
    for (size_t at = line.find(code); at != std::string::npos; at = line.find(code, at)) {
      line.erase(at, code.size());
    }
  }
  return line;
}

bool IsHeader(const std::string& line) {
  // Grey clock time hh:mm:ss, reset, a space, then the level's colour.
  return line.starts_with("\033[90m") && line.size() > 20 && line[7] == ':' && line[10] == ':' &&
         line.compare(13, 7, "\033[0m \033[") == 0;
}

// The first fault of `log` as whole records drawn by the service, or "" when there is none:
// every line is a header or an attribute line; a record's attribute lines follow its header,
// and the last of them, and only the last, closes the tree; nothing but the handler's colour
// codes is an escape code, and no control character, C1 control, separator or bidirectional
// control is written raw. `records` counts the headers.
std::string FirstFault(const std::string& log, int* records) {
  constexpr std::string_view kBranch = "  \033[90m\u251c\u2500 \033[0m\033[2m";
  constexpr std::string_view kLast = "  \033[90m\u2514\u2500 \033[0m\033[2m";
  *records = 0;
  if (!log.empty() && log.back() != '\n') return "the log does not end with a line feed";
  bool in_tree = false;  // after a branch that is not the last
  size_t start = 0;
  for (size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    if (IsHeader(line)) {
      if (in_tree) return "a record's tree is not closed before: " + line;
      ++*records;
    } else if (line.starts_with(kBranch) || line.starts_with(kLast)) {
      if (*records == 0) return "an attribute line before any header: " + line;
      in_tree = line.starts_with(kBranch);
    } else {
      return "neither a header nor an attribute line: " + line;
    }
    const std::string bare = WithoutHandlerCodes(line);
    for (size_t i = 0; i < bare.size(); ++i) {
      const auto c = static_cast<unsigned char>(bare[i]);
      if (c < 0x20 || c == 0x7f) return "control byte " + std::to_string(c) + " in: " + line;
      const auto next = i + 1 < bare.size() ? static_cast<unsigned char>(bare[i + 1]) : 0;
      const auto third = i + 2 < bare.size() ? static_cast<unsigned char>(bare[i + 2]) : 0;
      if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return "a C1 control in: " + line;
      if (c == 0xe2 && ((next == 0x80 && third >= 0xa8 && third <= 0xae) ||
                        (next == 0x81 && third >= 0xa6 && third <= 0xa9))) {
        return "a separator or bidirectional control in: " + line;
      }
    }
  }
  if (in_tree) return "the last record's tree is not closed";
  return "";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct HostileName {
  std::string name;   // as committed
  std::string shown;  // as the log shows it
};

const HostileName kNames[] = {
    {"x\n12:00:00 ERROR forged record.yaml", "x\\n12:00:00 ERROR forged record.yaml"},
    {"\x1b[2J\x1b]0;pwned\x07title.yaml", "\\x1b[2J\\x1b]0;pwned\\x07title.yaml"},
    {"csi\xc2\x9b"
     "31mred.yaml",
     "csi\\u009b31mred.yaml"},
    {"rtl\xe2\x80\xaelmy.yaml", "rtl\\u202elmy.yaml"},
    {"cr\r\xff.yaml", "cr\\r\\xff.yaml"},
};
// A link that leads out of the work tree, whose warning is written at the default level.
const HostileName kLink = {"leak\n\x1b[31mERROR\x1b[0m forged.yaml",
                           "leak\\n\\x1b[31mERROR\\x1b[0m forged.yaml"};

struct ServeLogValues : ::testing::Test {
  WorkflowRemote remote;
  Signer signer;
  std::unique_ptr<KeyEndpoint> key;

  void SetUp() override {
    std::map<std::string, std::optional<std::string>> files = {
        {"workflows/web/push/site.yaml", "steps:\n  - name: site\n"}};
    for (const HostileName& n : kNames)
      files["workflows/web/push/" + n.name] = "steps:\n  - name: x\n";
    remote.Commit(files);
    remote.CommitLinks({{"workflows/web/push/" + kLink.name, "/proc/self/environ"}});
    key = std::make_unique<KeyEndpoint>(signer.PublicKeyPem());
  }

  // Runs the service until it has answered one request, stops it and returns its log.
  std::string ServeOnce(EnvChanges env) {
    TempDir data;
    Service service(data / "clone", remote.path(), key->url(), std::move(env));
    EXPECT_TRUE(service.WaitReady()) << service.process().out();
    const auto reply = SignedPost(service.port(), signer, RequestBody("web", "push"));
    EXPECT_TRUE(reply && reply->status == 200) << service.process().out();
    service.process().Signal(SIGTERM);
    EXPECT_TRUE(service.process().Wait(seconds(15)));
    return service.process().out();
  }
};

TEST_F(ServeLogValues, NamesFromAPushCannotForgeRecordsOrReachTheTerminal) {
  // With debug records the scan logs every name it meets, twice for a workflow it reads.
  const std::string debug = ServeOnce({{"PLUGIN_DEBUG", "true"}});
  int records = 0;
  EXPECT_EQ(FirstFault(debug, &records), "") << debug;
  EXPECT_GT(records, 10);
  for (const HostileName& n : kNames) {
    EXPECT_EQ(Count(debug, "\033[2mworkflow:\033[0m " + n.shown + "\033[0m\n"), 2u)
        << n.shown << "\n"
        << debug;
  }
  EXPECT_EQ(Count(debug, "12:00:00 ERROR forged"), 2u);
  EXPECT_EQ(Count(debug, "ERROR\033[0m"), 0u) << debug;

  // At the default level, only the link's warning names one of them.
  const std::string quiet = ServeOnce({{"PLUGIN_DEBUG", std::nullopt}});
  EXPECT_EQ(FirstFault(quiet, &records), "") << quiet;
  const size_t warning = quiet.find("WARN \033[0m \033[1mskip workflow link\033[0m\n");
  ASSERT_NE(warning, std::string::npos) << quiet;
  EXPECT_NE(quiet.find("\033[2mworkflow:\033[0m " + kLink.shown + "\033[0m\n", warning),
            std::string::npos)
      << quiet;
}

TEST_F(ServeLogValues, ARequestTargetOfAMegabyteWritesAFewKilobytes) {
  TempDir data;
  Service service(data / "clone", remote.path(), key->url(), {{"PLUGIN_DEBUG", std::nullopt}});
  ASSERT_TRUE(service.WaitReady()) << service.process().out();
  const size_t before = service.process().out().size();

  // Signed, so that the query is parsed, and its fault reported with the query itself.
  std::string target = "/ciconfig?";
  while (target.size() < 1000000) target += "%zz";
  const auto refused = SignedPost(service.port(), signer, RequestBody("web", "push"), target);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // A signed request afterwards: its record comes after any record of the first.
  const auto signed_reply = SignedPost(service.port(), signer, RequestBody("web", "push"));
  ASSERT_TRUE(signed_reply && signed_reply->status == 200);
  ASSERT_TRUE(service.process().WaitForOutput("request completed", seconds(30)));
  service.process().Signal(SIGTERM);
  ASSERT_TRUE(service.process().Wait(seconds(15)));

  const std::string out = service.process().out();
  const std::string written = out.substr(before);
  ASSERT_NE(written.find("cannot parse query: %zz%zz"), std::string::npos)
      << written.substr(0, 2000);
  EXPECT_LT(written.size(), 64u * 1024u) << written.substr(0, 2000);
  int records = 0;
  EXPECT_EQ(FirstFault(out, &records), "");
}

}  // namespace
}  // namespace ciconfig::testing
