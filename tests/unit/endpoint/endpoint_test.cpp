// The configuration endpoint end to end within the process: requests signed here, a real
// workflow cache filled from a tree on disk, the real notification step, and the reply it
// returns.
#include "endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cilogger/logger.h"
#include "signer.h"
#include "support.h"
#include "workflows/notification.h"

namespace ciconfig::endpoint {
namespace {

using ciconfig::testing::MakeDirs;
using ciconfig::testing::Signer;
using ciconfig::testing::TempDir;
using ciconfig::testing::WriteFile;
using workflows::Workflows;
using workflows::WorkflowSnapshot;

// Records every log record, with the attributes bound to the logger first.
class RecordingHandler : public cilogger::Handler {
 public:
  // Shared by a handler and those derived from it through WithAttrs, so records from the process
  // logger and from request loggers land in one list in the order they were handled. The mutex is
  // needed because requests may log from several threads at once.
  struct Sink {
    std::mutex mutex;
    std::vector<cilogger::Record> records;
  };

  explicit RecordingHandler(std::shared_ptr<Sink> sink, std::vector<cilogger::Attr> bound = {})
      : sink_(std::move(sink)), bound_(std::move(bound)) {}

  bool Enabled(int) const override { return true; }
  // Works on a copy because the record is const. The bound attributes go in at the front, which is
  // why request_id comes first in the expected lines even when the record brings attributes of its
  // own.
  Error Handle(const cilogger::Record& record) const override {
    cilogger::Record copy = record;
    copy.attrs.insert(copy.attrs.begin(), bound_.begin(), bound_.end());
    std::lock_guard lock(sink_->mutex);
    sink_->records.push_back(std::move(copy));
    return Error();
  }
  // Leaves this handler unchanged and returns a new one with the older attributes before the newer
  // ones, writing to the same sink.
  std::shared_ptr<const cilogger::Handler> WithAttrs(
      std::vector<cilogger::Attr> attrs) const override {
    std::vector<cilogger::Attr> all = bound_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<RecordingHandler>(sink_, std::move(all));
  }
  // Groups are ignored, so keys are recorded without a prefix. shared_from_this needs the handler
  // to be owned by a shared_ptr, as it is wherever make_shared creates it here.
  std::shared_ptr<const cilogger::Handler> WithGroup(std::string_view) const override {
    return shared_from_this();
  }

 private:
  std::shared_ptr<Sink> sink_;
  std::vector<cilogger::Attr> bound_;
};

// A record reduced to what the tests compare: level, message and "key=value" attributes.
struct Line {
  int level;
  std::string message;
  std::vector<std::string> attrs;
  // Attributes are compared as an ordered list, so a test that expects a Line also fixes the order
  // in which they were logged.
  bool operator==(const Line&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a readable line when a
// comparison fails.
void PrintTo(const Line& line, std::ostream* os) {
  *os << line.level << " " << line.message;
  for (const auto& attr : line.attrs) *os << " " << attr;
}

// Takes the sink's mutex itself, so a caller must not already hold it: std::mutex is not
// recursive.
std::vector<Line> Lines(RecordingHandler::Sink& sink) {
  std::lock_guard lock(sink.mutex);
  std::vector<Line> lines;
  for (const auto& record : sink.records) {
    // The request's own records, which every request has, are left out; the request ID, a
    // new one each time, is shown as "id".
    if (record.message == "generate reqeust ID" || record.message == "request completed") {
      continue;
    }
    Line line{record.level, record.message, {}};
    for (const auto& attr : record.attrs) {
      // Integers get a marker so that their type is checked as well: the number 2 becomes
      // "cache_version=int:2", whereas the text "2" would give "cache_version=2".
      const bool is_int = std::holds_alternative<int64_t>(attr.value.get());
      const std::string value = attr.key == "request_id" ? "id" : attr.value.Format();
      line.attrs.push_back(attr.key + "=" + (is_int ? "int:" : "") + value);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

class EndpointTest : public ::testing::Test {
 protected:
  // The default logger is global to the process, so the current one is saved before the recording
  // one replaces it, and TearDown puts it back for later tests.
  void SetUp() override {
    saved_default_ = std::make_unique<cilogger::Logger>(cilogger::Default());
    cilogger::SetDefault(cilogger::Logger(std::make_shared<RecordingHandler>(process_sink_)));
  }
  void TearDown() override { cilogger::SetDefault(*saved_default_); }

  // Writes `content` to workflows/<path> under the temporary directory.
  void AddWorkflow(const std::string& path, const std::string& content) {
    const std::string full = root() + "/" + path;
    // Cuts the path at its last slash: "api/push/a.yaml" needs the directories "api/push" under
    // the root before the file can be written.
    MakeDirs(full.substr(0, full.rfind('/')));
    WriteFile(full, content);
  }
  std::string root() const { return dir_ / "workflows"; }
  // Creates the root first, so that a test without workflows can scan an empty tree. A failed
  // assertion here returns from Scan only; the calling test goes on running with the failure
  // recorded.
  void Scan() {
    MakeDirs(root());
    ASSERT_FALSE(workflows_.ReadAll(root()).failed());
    std::lock_guard lock(process_sink_->mutex);
    process_sink_->records.clear();  // the scan's own records
  }

  // A POST /ciconfig carrying `body`, signed now by the CI server's key.
  http::Request MakeRequest(std::string body) const {
    http::Request request;
    request.method = "POST";
    request.target = request.raw_path = request.path = "/ciconfig";
    request.headers.Add("Host", "127.0.0.1");
    // The headers are computed from the body, so this must come before the body is moved into the
    // request. The path given to the signer is the same one set as the target above. A test that
    // wants a refusal alters the request afterwards.
    for (const auto& [name, value] : signer_.Headers("/ciconfig", body)) {
      request.headers.Add(name, value);
    }
    request.body = std::move(body);
    return request;
  }

  // With no generator given, the reply carries the same step that Step() returns, as the selection
  // test checks. The handler is given a plain pointer to workflows_, so it must not be used after
  // the fixture is gone.
  http::Handler Endpoint(StepGenerator generate_step = nullptr) {
    return MakeEndpoint(
        EndpointSettings{.key = std::make_shared<const CurrentKey>(signer_.public_key()),
                         .workflows = &workflows_,
                         .generate_step = std::move(generate_step)});
  }

  static http::Response Call(const http::Handler& endpoint, http::Request request) {
    return endpoint(request);
  }

  // Both values are pasted in without escaping, so they must not contain quotes, backslashes or
  // control characters, or the body would no longer be the intended JSON.
  static std::string Body(const std::string& name, const std::string& event) {
    return R"({"repo":{"owner":"acme","name":")" + name + R"("},"pipeline":{"event":")" + event +
           R"("}})";
  }

  TempDir dir_;
  Signer signer_;
  Workflows workflows_;
  std::shared_ptr<RecordingHandler::Sink> process_sink_ =
      std::make_shared<RecordingHandler::Sink>();

 private:
  std::unique_ptr<cilogger::Logger> saved_default_;
};

// The items of a 200 reply, decoded, as sorted (name, data) pairs.
std::vector<std::pair<std::string, std::string>> ReplyItems(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> items;
  // Parsing and the lookups below throw on anything but a well-formed list of configs, so a reply
  // that may have failed needs its status checked first. Sorting hides the order of the items; the
  // exact-bytes test covers that instead.
  const boost::json::value reply = boost::json::parse(body);
  for (const auto& item : reply.at("configs").as_array()) {
    items.emplace_back(std::string(item.at("name").as_string()),
                       std::string(item.at("data").as_string()));
  }
  std::sort(items.begin(), items.end());
  return items;
}

std::string Step(const std::string& workflow_name) {
  return workflows::GenerateNotification(workflow_name).value();
}

// The first directory must be an ending of the repository name and the second must equal the
// event, both case-sensitively. For "my-service-api" and "push", the directories "-api", "api" and
// "my-service-api" all contribute. "a-my-service-api" is longer than the name, and "service"
// occurs in it but not at its end.
TEST_F(EndpointTest, SelectsBySuffixOfRepositoryNameAndExactEvent) {
  const std::string build = "steps:\n  - name: build\n";
  AddWorkflow("-api/push/build.yaml", build);
  AddWorkflow("-api/push/deploy.yml", "d: 1");
  AddWorkflow("-api/tag/release.yaml", "r: 1");
  AddWorkflow("api/push/x.yaml.yaml", "x: 1");
  AddWorkflow("api/Push/upper.yaml", "u: 1");
  AddWorkflow("my-service-api/push/whole.yaml", "w: 1");
  AddWorkflow("a-my-service-api/push/longer.yaml", "l: 1");
  AddWorkflow("service/push/middle.yaml", "m: 1");
  AddWorkflow("-API/push/case.yaml", "c: 1");
  Scan();
  const http::Handler handler = Endpoint();

  using ItemList = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name, event;
    ItemList want;
  };
  // Each data value is the file content, a newline, then the step. The step's name drops one final
  // ".yaml" but keeps ".yml": "x.yaml.yaml" becomes "x.yaml", while "deploy.yml" stays whole. The
  // build content already ends in a newline, so it gains a second one.
  const std::vector<Case> cases = {
      {"my-service-api",
       "push",
       {{"build.yaml", build + "\n" + Step("build")},
        {"deploy.yml", "d: 1\n" + Step("deploy.yml")},
        {"whole.yaml", "w: 1\n" + Step("whole")},
        {"x.yaml.yaml", "x: 1\n" + Step("x.yaml")}}},
      {"my-service-api", "Push", {{"upper.yaml", "u: 1\n" + Step("upper")}}},
      {"my-service-api", "tag", {{"release.yaml", "r: 1\n" + Step("release")}}},
      {"my-service-api", "pull_request", {}},
      {"api", "push", {{"x.yaml.yaml", "x: 1\n" + Step("x.yaml")}}},
      {"other-API", "push", {{"case.yaml", "c: 1\n" + Step("case")}}},
      {"service-x", "push", {}},
      {"", "push", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.event);
    const http::Response reply = Call(handler, MakeRequest(Body(c.name, c.event)));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(ReplyItems(reply.body), c.want);
  }
  // The step names the workflow inside the message line.
  EXPECT_NE(Step("build").find("\n      message: \"Workflow 'build' is failed!\"\n"),
            std::string::npos);
}

TEST_F(EndpointTest, OptOutNeedsTheFirstTenBytes) {
  // The marker "# nonotify" is exactly ten bytes and is compared as a prefix. An extra "x" after
  // it therefore still opts out, while a missing last letter, a leading space, other letter case
  // or a three-byte UTF-8 mark in front does not.
  const std::vector<std::pair<std::string, bool>> contents = {
      {"# nonotify\nsteps: []\n", true},
      {"# nonotify", true},
      {"# nonotifyx", true},
      {"# nonotif", false},
      {" # nonotify\n", false},
      {"# NoNotify\n", false},
      {"\xEF\xBB\xBF# nonotify\n", false},
      {"", false},
  };
  for (size_t i = 0; i < contents.size(); ++i) {
    // The names run from w0 to w7, so sorting by name keeps the order of contents and the items
    // can be matched by index below. A tenth entry would be the last to allow this, since w10
    // sorts before w2.
    AddWorkflow("api/push/w" + std::to_string(i) + ".yaml", contents[i].first);
  }
  Scan();
  const http::Response reply = Call(Endpoint(), MakeRequest(Body("api", "push")));
  ASSERT_EQ(reply.status, 200);
  const auto items = ReplyItems(reply.body);
  ASSERT_EQ(items.size(), contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    const auto& [content, opts_out] = contents[i];
    SCOPED_TRACE(::testing::PrintToString(content));
    const std::string name = "w" + std::to_string(i);
    EXPECT_EQ(items[i].first, name + ".yaml");
    // The separating newline is added even for a workflow that opts out; only the step is left
    // off. Empty content thus yields a newline followed by its step.
    EXPECT_EQ(items[i].second, content + "\n" + (opts_out ? "" : Step(name)));
  }
}

TEST_F(EndpointTest, WritesExactReplyBytesAndHeaders) {
  AddWorkflow("api/push/a.yaml", "# nonotify\nx: &anchor <y>\n");
  AddWorkflow("api/push/b.yml", "# nonotify\u2028\"q\"\\\t\x01\xFF");
  Scan();
  const http::Handler handler = Endpoint();

  const http::Response reply = Call(handler, MakeRequest(Body("api", "push")));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      R"({"configs":[{"name":"a.yaml","data":"# nonotify\nx: \u0026anchor \u003cy\u003e\n\n"},)"
      R"({"name":"b.yml","data":"# nonotify\u2028\"q\"\\\t\u0001\ufffd\n"}]})"
      "\n");
  // The request ID first, then the content type and the channel that answered: the order in
  // which they go out. A tree that is no clone names no revision.
  ASSERT_EQ(reply.fields.lines().size(), 3u);
  EXPECT_EQ(reply.fields.lines()[0].name, "X-Request-Id");
  EXPECT_EQ(reply.fields.lines()[0].value.size(), 26u);
  EXPECT_EQ(reply.fields.lines()[1].name, "Content-Type");
  EXPECT_EQ(reply.fields.lines()[1].value, "text/plain; charset=utf-8");
  EXPECT_EQ(reply.fields.lines()[2].name, "X-Workflows-Channel");
  EXPECT_EQ(reply.fields.lines()[2].value, "default");

  // Nothing selected, or nothing asked for: an empty list, never null.
  const std::vector<std::string> bodies = {"{}", "null", R"( {} {"repo":{"name":"api"}})",
                                           Body("api", "tag")};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const http::Response empty = Call(handler, MakeRequest(body));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "{\"configs\":[]}\n");
    EXPECT_EQ(empty.fields.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(EndpointTest, RefusesBodiesThatDoNotDecode) {
  AddWorkflow("api/push/a.yaml", "a: 1");
  Scan();
  const http::Handler handler = Endpoint();
  // An empty body and one that ends inside a value give different faults. Offsets count from zero:
  // in {"repo" "api"} the brace is at 0, "repo" fills 1 to 6, the space is at 7, and the
  // unexpected quote is at 8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF"},
      {R"({"repo":{"name":"ap)", "unexpected EOF"},
      {R"({"repo":{"name":5},"pipeline":{"event":"push"}})",
       "cannot decode number into field repo.name of type string"},
      {R"({"repo" "api"})", "invalid character '\"' at offset 8"},
  };
  for (const auto& [body, fault] : cases) {
    SCOPED_TRACE(body);
    // The body is signed as it stands, so the request passes verification and it is the decoder
    // that refuses it, with 400 rather than 401.
    const http::Response reply = Call(handler, MakeRequest(body));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Error parsing JSON: " + fault + "\n");
    EXPECT_EQ(reply.fields.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.fields.Get("X-Content-Type-Options"), "nosniff");
  }
  // Nothing is selected, so nothing is logged beyond the request's own records.
  EXPECT_TRUE(Lines(*process_sink_).empty());
}

// A body that the server cut off at its limit is refused with the read error as the reason,
// whatever the part read holds: the digest cannot be checked.
TEST_F(EndpointTest, BodyCutShortByTheServerIsRefused) {
  Scan();
  const http::Handler handler = Endpoint();
  // The last body is complete JSON with a matching signature, so without the read error it would
  // be answered with 200. The error has to be looked at before the body is used.
  for (const std::string body : {"", R"({"repo":{"na)", "{}"}) {
    SCOPED_TRACE(body);
    process_sink_->records.clear();
    http::Request request = MakeRequest(body);
    request.body_error = Error(Error::Code::kBodyTooLarge, "http: request body too large");
    const http::Response reply = Call(handler, std::move(request));
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(Lines(*process_sink_), (std::vector<Line>{{cilogger::kWarn,
                                                         "request verification failed",
                                                         {"error=http: request body too large"}}}));
  }
}

// Records about the request go through the request logger, the ID of the reply bound first;
// the request's own records begin and end it.
TEST_F(EndpointTest, LogsThroughTheRequestLoggerUnderTheReplysRequestId) {
  AddWorkflow("api/push/a.yaml", "a: 1");
  Scan();
  // The second scan reads an unchanged tree, yet the version logged below is 2: it advances with
  // each of these scans, not with changes in content.
  Scan();
  const http::Handler handler = Endpoint();

  http::Request request = MakeRequest(Body("my-api", "push"));
  const http::Response reply = Call(handler, request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Lines(*process_sink_),
            (std::vector<Line>{{cilogger::kInfo,
                                "incoming request",
                                {"request_id=id", "owner=acme", "repository=my-api", "event=push",
                                 "cache_version=int:2"}}}));
  // Taken only after Call and Lines have returned, because both lock this mutex and would deadlock
  // if it were already held. It stays held while records is used by reference.
  std::lock_guard lock(process_sink_->mutex);
  const std::vector<cilogger::Record>& records = process_sink_->records;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "generate reqeust ID");
  EXPECT_EQ(records[2].message, "request completed");
  for (const cilogger::Record& record : records) {
    ASSERT_FALSE(record.attrs.empty());
    EXPECT_EQ(record.attrs[0].key, "request_id");
    // The lookup by "X-Request-ID" finds the field although it is listed as "X-Request-Id", so the
    // letter case of a field name does not matter to Get.
    EXPECT_EQ(record.attrs[0].value.Format(), reply.fields.Get("X-Request-ID"));
  }
  std::vector<std::string> completed;
  for (const cilogger::Attr& attr : records[2].attrs) completed.push_back(attr.key);
  EXPECT_EQ(completed,
            (std::vector<std::string>{"request_id", "status", "elapse_time_ms", "method", "path"}));
  EXPECT_EQ(records[2].attrs[1].value.Format(), "200");
}

// A request that fails the signature check gets the same reply whatever the cause; only
// the warning, which carries no request ID, tells the causes apart. Nothing is selected.
TEST_F(EndpointTest, RefusedRequestGets401JsonAndAWarning) {
  AddWorkflow("api/push/a.yaml", "a: 1");
  Scan();
  const http::Handler handler = Endpoint();
  http::Request unsigned_request = MakeRequest(Body("api", "push"));
  unsigned_request.headers.Del("Signature");
  unsigned_request.headers.Del("Signature-Input");
  http::Request stranger = MakeRequest(Body("api", "push"));
  // Replaces the signature but keeps Signature-Input, so the headers are found and the request
  // fails at the verification itself, a different cause from the missing headers above.
  stranger.headers.Set("Signature", "woodpecker-ci-extensions=:" +
                                        ciconfig::testing::Base64(std::string(64, 'x')) + ":");
  const std::vector<std::pair<http::Request, std::string>> cases = {
      {unsigned_request, "header not found"},
      {stranger, "signature verification failed"},
  };
  for (const auto& [request, reason] : cases) {
    SCOPED_TRACE(reason);
    process_sink_->records.clear();
    const http::Response reply = Call(handler, request);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "{\"error\":\"Failed to verify request\"}\n");
    ASSERT_EQ(reply.fields.lines().size(), 2u);
    EXPECT_EQ(reply.fields.lines()[0].name, "X-Request-Id");
    EXPECT_EQ(reply.fields.Get("Content-Type"), "application/json");
    // The warning is the only line, so the request was refused before the "incoming request"
    // record, which comes with selection, was written.
    EXPECT_EQ(
        Lines(*process_sink_),
        (std::vector<Line>{{cilogger::kWarn, "request verification failed", {"error=" + reason}}}));
  }
}

TEST_F(EndpointTest, StepFailureAnswers500ForRequestsSelectingThatWorkflow) {
  AddWorkflow("api/push/good.yaml", "g: 1");
  AddWorkflow("api/push/bad.yaml", "b: 1");
  AddWorkflow("api/tag/good.yaml", "g: 1");
  AddWorkflow("api/tag/quiet.yaml", "# nonotify\n");
  Scan();
  const http::Handler handler =
      Endpoint([](std::string_view name, const workflows::StepPlacement&) -> Result<std::string> {
        if (name == "bad") return Error("template: notification: broken");
        return std::string("\n  - step for ") + std::string(name) + "\n";
      });

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    process_sink_->records.clear();
    const http::Response failed = Call(handler, MakeRequest(Body("api", "push")));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "");
    ASSERT_EQ(failed.fields.lines().size(), 1u);  // the request ID alone
    EXPECT_EQ(failed.fields.lines()[0].name, "X-Request-Id");
    // The error record goes through the process-wide logger: it carries no request ID.
    EXPECT_EQ(Lines(*process_sink_),
              (std::vector<Line>{
                  {cilogger::kInfo,
                   "incoming request",
                   {"request_id=id", "owner=acme", "repository=api", "event=push",
                    "cache_version=int:1"}},
                  {cilogger::kError,
                   "error during workflow handling",
                   {"type=internal server error", "error=template: notification: broken"}}}));
  }
  // Another action of the same suffix does not select the workflow and is answered normally.
  const http::Response ok = Call(handler, MakeRequest(Body("api", "tag")));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"configs":[{"name":"good.yaml","data":"g: 1\n\n  - step for good\n"},)"
                     R"({"name":"quiet.yaml","data":"# nonotify\n\n"}]})"
                     "\n");
}

TEST_F(EndpointTest, BuildsEachStepOncePerScan) {
  AddWorkflow("api/push/a.yaml", "a: 1");
  AddWorkflow("api/push/b.yaml", "b: 1");
  AddWorkflow("api/tag/c.yaml", "# nonotify\n");
  AddWorkflow("api/cron/d.yaml", "d: 1");  // never asked for, so its step is never built
  AddWorkflow("web/push/e.yaml", "e: 1");  // a suffix that does not match
  Scan();
  auto calls = std::make_shared<std::atomic<int>>(0);
  const http::Handler handler = Endpoint(
      [calls](std::string_view name, const workflows::StepPlacement&) -> Result<std::string> {
        ++*calls;
        return "\n# step " + std::string(name) + "\n";
      });

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ReplyItems(Call(handler, MakeRequest(Body("api", "push"))).body).size(), 2u);
  }
  EXPECT_EQ(calls->load(), 2);

  // A new scan with changed content is served at once, with its steps built once more.
  AddWorkflow("api/push/a.yaml", "a: 2");
  Scan();
  for (int i = 0; i < 5; ++i) {
    const auto items = ReplyItems(Call(handler, MakeRequest(Body("api", "push"))).body);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].second, "a: 2\n\n# step a\n");
  }
  EXPECT_EQ(calls->load(), 4);
}

// The replies prepared for a scan do not keep that scan's tree in memory once a newer scan has
// replaced it: an idle service holds one tree, not two.
TEST_F(EndpointTest, ReplacedScanIsFreedWithoutWaitingForARequest) {
  AddWorkflow("api/push/a.yaml", "a: 1");
  Scan();
  const http::Handler handler = Endpoint();
  // This request comes before the second scan so that the endpoint has already prepared replies
  // from the first one. Without it, the test could not show that those replies leave the old tree
  // free to go.
  ASSERT_EQ(ReplyItems(Call(handler, MakeRequest(Body("api", "push"))).body).size(), 1u);
  // A weak pointer watches the snapshot without keeping it alive. A shared_ptr held here would
  // itself prevent the release that the test checks.
  const std::weak_ptr<const WorkflowSnapshot> served = workflows_.Snapshot();

  AddWorkflow("api/push/b.yaml", "b: 1");
  Scan();
  // Checked before the next request, so the release cannot depend on a later request clearing out
  // the old replies.
  EXPECT_TRUE(served.expired());
  EXPECT_EQ(ReplyItems(Call(handler, MakeRequest(Body("api", "push"))).body).size(), 2u);
}

TEST_F(EndpointTest, EachReplyComesFromOneScanWhileScansReplaceTheTree) {
  // Gives both files the same text. Writing and scanning happen on the test's own thread, one
  // after the other, so a scan never sees one file from this generation and the other from the
  // previous one.
  const auto write_generation = [&](int generation) {
    const std::string text = "generation: " + std::to_string(generation) + "\n";
    AddWorkflow("api/push/a.yaml", text);
    AddWorkflow("api/push/b.yaml", text);
  };
  write_generation(0);
  Scan();
  const http::Handler handler = Endpoint();

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<int> replies{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads capture locals by reference and share one handler, so they must be joined before
    // the test returns.
    threads.emplace_back([&] {
      while (!stop.load()) {
        // The status is tested before the body is decoded: an exception from ReplyItems that
        // escaped this thread would end the whole process. A refused or failed reply becomes an
        // empty list instead, which the size check counts as mixed.
        const http::Response reply = Call(handler, MakeRequest(Body("api", "push")));
        // Both workflows carry the same generation line when they come from one scan.
        const auto items = reply.status == 200 ? ReplyItems(reply.body)
                                               : std::vector<std::pair<std::string, std::string>>();
        const auto generation = [](const std::string& data) {
          return data.substr(0, data.find('\n'));
        };
        if (items.size() != 2 || generation(items[0].second) != generation(items[1].second)) {
          ++mixed;
        }
        ++replies;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int generation = 1; generation <= 30; ++generation) {
    write_generation(generation);
    // An EXPECT lets the loop go on after a failure. A fatal assertion would return at once and
    // destroy threads that are still joinable, which terminates the process.
    EXPECT_FALSE(workflows_.ReadAll(root()).failed());
    // Let the request threads answer from this scan before the next one replaces it.
    const int seen = replies.load();
    // The deadline is shared by all the rounds, so waiting takes about 20 seconds in total at
    // most, even if the request threads make no progress.
    while (replies.load() < seen + 4 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mixed.load(), 0);
  // Each of the 30 rounds waits for at least 4 further replies, which makes 120. A lower count
  // means the deadline passed before the rounds were done.
  EXPECT_GE(replies.load(), 120);
  const auto last = ReplyItems(Call(handler, MakeRequest(Body("api", "push"))).body);
  // With the request threads joined, one more request must show the newest scan: the line of
  // generation 30, the separating newline and the step.
  EXPECT_EQ(last.at(0).second, "generation: 30\n\n" + Step("a"));
}

// In merge mode, what the CI server sent is written into the reply again, where a '<' takes six
// bytes: the reply is reserved from the listener's budget before it is built, with the items
// it is made of, at first by the most they could take and, when that does not fit, by what
// they take. One that does not fit is answered 503 with Retry-After, the request ID and its
// record, as any reply of the endpoint.
TEST_F(EndpointTest, AMergedReplyIsReservedBeforeItIsBuilt) {
  AddWorkflow("api/push/build.yaml", "steps: []\n");
  Scan();
  const http::Handler handler =
      MakeEndpoint(EndpointSettings{.key = std::make_shared<const CurrentKey>(signer_.public_key()),
                                    .workflows = &workflows_,
                                    .repository_workflows = RepositoryWorkflows::kMerge});
  struct Case {
    char text;  // the received workflow is 10,000 of it
    uint64_t budget;
    int status;
    // What the decoded items hold besides the reply: an item received in the reply's form is
    // kept as its text in the body, and only its name is decoded.
    uint64_t decoded;
  };
  const Case cases[] = {{'<', 200000, 200, 10000}, {'<', 30000, 503, 0}, {'a', 30000, 200, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.text) + " " + std::to_string(c.budget));
    const std::string body = R"({"repo":{"owner":"acme","name":"api"},"pipeline":{"event":"push"},)"
                             R"("configuration":[{"name":"own.yaml","data":")" +
                             std::string(10000, c.text) + R"("}]})";
    http::RequestBudget budget(c.budget);
    std::atomic<uint64_t> held{0};
    http::Reservation reply(budget, 0, held);
    http::Request request = MakeRequest(body);
    request.reply_reservation = &reply;
    const http::Response response = handler(request);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_FALSE(request.reply_refused);
      EXPECT_NE(response.body.find("own.yaml"), std::string::npos);
      // The reply and the items it was made of were reserved before they were let go.
      EXPECT_GE(held.load(), response.body.size() + c.decoded);
      EXPECT_LE(held.load(), c.budget);
    } else {
      EXPECT_EQ(response.fields.Get("Retry-After"), "1");
      EXPECT_FALSE(response.fields.Get("X-Request-ID").empty());
      EXPECT_TRUE(request.reply_refused);
    }
  }
}

}  // namespace
}  // namespace ciconfig::endpoint
