// The service's log as a collector and a person read it: with --log-format json every line of
// standard output is one JSON object that a parser reads, with the start-up, request and
// refresh records and their attributes as typed members; with NO_COLOR the tree has no escape
// code left.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ops_support.h"

namespace ciconfig::testing {
namespace {

namespace json = boost::json;
using std::chrono::seconds;

struct Logged {
  std::vector<json::object> records;
  // The first three keys of each record, in order, joined.
  std::vector<std::string> heads;
};

// Every line parsed on its own; a line that is no JSON object fails the test.
Logged ParseLines(const std::string& out) {
  Logged logged;
  size_t begin = 0;
  for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', begin)) {
    const std::string line = out.substr(begin, end - begin);
    begin = end + 1;
    boost::system::error_code ec;
    json::value value = json::parse(line, ec);
    EXPECT_FALSE(ec) << ec.message() << ": " << line;
    if (ec || !value.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    json::object& object = value.as_object();
    std::string head;
    for (auto it = object.begin(); it != object.end() && it - object.begin() < 3; ++it) {
      head += std::string(it->key()) + ",";
    }
    logged.heads.push_back(head);
    logged.records.push_back(std::move(object));
  }
  EXPECT_EQ(begin, out.size()) << "the log does not end with a whole line: " << out;
  return logged;
}

std::vector<const json::object*> Named(const Logged& logged, const std::string& msg) {
  std::vector<const json::object*> found;
  for (const json::object& record : logged.records) {
    const json::value* m = record.if_contains("msg");
    if (m != nullptr && m->is_string() && m->as_string() == msg) found.push_back(&record);
  }
  return found;
}

std::string Str(const json::object& record, const char* key) {
  const json::value* v = record.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string())
                                        : "(no text " + std::string(key) + ")";
}

TEST(LogFormat, JsonWritesEveryRecordAsOneObjectALine) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v0]\n"}});
  TempDir data;
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  Service service(data / "clone", remote.path(), key.url(), {{"PLUGIN_DEBUG", "true"}}, 0,
                  {"--log-format", "json"});
  ASSERT_TRUE(service.WaitReady()) << service.process().out();

  const auto reply = SignedPost(service.port(), signer, RequestBody("web", "push"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  const std::string request_id = reply->Header("X-Request-ID");
  ASSERT_FALSE(request_id.empty());
  // A request that a stranger forged, with a line feed and a quote in its target.
  const auto forged =
      HttpRequest(service.port(), "POST", "/ciconfig?x=%0a\"",
                  {{"Content-Type", "application/json"}}, RequestBody("web", "push"));
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 401);

  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  service.process().Signal(SIGHUP);
  ASSERT_TRUE(WaitUntilServed(service.port(), signer, "steps: [v1]")) << service.process().out();
  service.process().Signal(SIGTERM);
  const auto status = service.process().Wait(seconds(15));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(service.process().err(), "");

  const std::string out = service.process().out();
  EXPECT_EQ(out.find('\033'), std::string::npos) << out;
  const Logged logged = ParseLines(out);
  ASSERT_FALSE(logged.records.empty()) << out;
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (size_t i = 0; i < logged.records.size(); ++i) {
    EXPECT_EQ(logged.heads[i], "time,level,msg,") << json::serialize(logged.records[i]);
    EXPECT_TRUE(std::regex_match(Str(logged.records[i], "time"), time))
        << json::serialize(logged.records[i]);
  }

  // Start-up.
  const auto sync = Named(logged, "sync local workflows with remote");
  ASSERT_EQ(sync.size(), 1u) << out;
  EXPECT_EQ(Str(*sync[0], "level"), "INFO");
  EXPECT_EQ(Str(*sync[0], "data_dir"), data / "clone");
  EXPECT_EQ(Str(*sync[0], "remote"), remote.path());
  const auto started = Named(logged, "start server");
  ASSERT_EQ(started.size(), 1u) << out;
  EXPECT_EQ(Str(*started[0], "address"), "127.0.0.1:" + std::to_string(service.port()));
  const auto limits = Named(logged, "connection limits");
  ASSERT_EQ(limits.size(), 1u) << out;
  EXPECT_TRUE(limits[0]->at("descriptor_limit").is_int64()) << json::serialize(*limits[0]);

  // Each scan in service: at start-up and after the pull that SIGHUP started.
  const auto serving = Named(logged, "serving workflows");
  ASSERT_EQ(serving.size(), 2u) << out;
  for (size_t i = 0; i < serving.size(); ++i) {
    EXPECT_TRUE(std::regex_match(Str(*serving[i], "revision"), std::regex("[0-9a-f]{40}")));
    EXPECT_EQ(serving[i]->at("cache_version").as_int64(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(serving[i]->at("workflows").as_int64(), 1);
  }
  EXPECT_NE(Str(*serving[0], "revision"), Str(*serving[1], "revision"));

  // The refresh.
  EXPECT_EQ(Named(logged, "server received a reload signal").size(), 1u) << out;
  bool signal_cycle = false;
  for (const json::object* cycle : Named(logged, "refresh cycle started")) {
    if (Str(*cycle, "trigger") != "signal") continue;
    signal_cycle = true;
    EXPECT_TRUE(cycle->at("requests").is_int64()) << json::serialize(*cycle);
  }
  EXPECT_TRUE(signal_cycle) << out;

  // The requests: every record of one carries its ID first; numbers are numbers.
  std::map<std::string, std::vector<const json::object*>> by_request;
  for (const json::object& record : logged.records) {
    if (record.size() > 3 && (record.begin() + 3)->key() == "request_id") {
      by_request[Str(record, "request_id")].push_back(&record);
    }
  }
  ASSERT_TRUE(by_request.contains(request_id)) << out;
  std::vector<std::string> messages;
  for (const json::object* record : by_request[request_id]) messages.push_back(Str(*record, "msg"));
  EXPECT_EQ(messages.front(), "generate reqeust ID");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "incoming request"), messages.end());
  EXPECT_EQ(messages.back(), "request completed");
  const json::object& completed = *by_request[request_id].back();
  EXPECT_EQ(completed.at("status").as_int64(), 200);
  EXPECT_TRUE(completed.at("elapse_time_ms").is_double()) << json::serialize(completed);
  EXPECT_EQ(Str(completed, "method"), "POST");
  EXPECT_EQ(Str(completed, "path"), "/ciconfig");

  bool refused = false;
  for (const json::object* record : Named(logged, "request completed")) {
    if (record->at("status").as_int64() != 401) continue;
    refused = true;
    EXPECT_NE(Str(*record, "request_id"), request_id);
  }
  EXPECT_TRUE(refused) << out;
  EXPECT_EQ(Named(logged, "server has been shutdown").size(), 1u) << out;
}

// NO_COLOR set and not empty: the tree's lines as they are, without a single escape code.
TEST(LogFormat, NoColorLeavesTheTreesColoursOut) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps: []\n"}});
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  for (const char* no_color : {"", "1"}) {
    TempDir data;
    Service service(data / "clone", remote.path(), key.url(), {{"NO_COLOR", no_color}});
    ASSERT_TRUE(service.WaitReady()) << service.process().out();
    ASSERT_TRUE(SignedPost(service.port(), signer, RequestBody("web", "push")));
    service.process().Signal(SIGTERM);
    ASSERT_TRUE(service.process().Wait(seconds(15)));
    const std::string out = service.process().out();
    const bool plain = *no_color != '\0';
    EXPECT_EQ(out.find('\033') == std::string::npos, plain) << "NO_COLOR=" << no_color << out;
    EXPECT_NE(out.find(plain ? " INFO  request completed\n  ├─ request_id: "
                             : "\033[1mrequest completed\033[0m\n"),
              std::string::npos)
        << "NO_COLOR=" << no_color << out;
  }
}

}  // namespace
}  // namespace ciconfig::testing
