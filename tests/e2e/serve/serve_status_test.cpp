// GET /status of the real service's operations listener: while start-up waits for the CI
// server's key, nothing is reported as served, pulled or loaded; once serving, it names the
// remote's commit, the last pull and the fingerprint of the key, and a reload signal moves all
// three to the new commit, a pull of its own and the new key.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <signal.h>

#include <boost/json.hpp>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "ops_support.h"
#include "revision_support.h"

namespace ciconfig::testing {
namespace {

namespace json = boost::json;
using std::chrono::seconds;

constexpr long kFirst = 1612325106;
constexpr long kSecond = 1646369107;

// SHA-256 of the DER SubjectPublicKeyInfo that `pem` holds, in lower-case hex.
std::string Fingerprint(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long size = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &size) != 1) return "no PEM block";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(size), digest);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  std::string hex;
  for (unsigned char byte : digest) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// The time that an RFC 3339 UTC text of the form 2021-02-03T04:05:06Z names, in Unix seconds;
// -1 for any other form.
long UnixTime(const json::value& text) {
  if (!text.is_string()) return -1;
  const std::string s(text.as_string());
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0' || s.size() != 20) return -1;
  return static_cast<long>(timegm(&tm));
}

struct StatusReport : ::testing::Test {
  WorkflowRemote remote;
  TempDir data;
  Signer old_key;
  Signer new_key;
  int ops_port = FreePort();
  std::unique_ptr<KeyEndpoint> key;
  std::unique_ptr<Service> service;

  // The status object; a null value when the reply is not one.
  json::value Status() {
    const auto reply = HttpRequest(ops_port, "GET", "/status");
    if (!reply || reply->status != 200) return nullptr;
    EXPECT_EQ(reply->Header("Content-Type"), "application/json");
    EXPECT_TRUE(reply->body.ends_with("}\n")) << reply->body;
    boost::system::error_code error;
    json::value status = json::parse(reply->body, error);
    if (error || !status.is_object()) return nullptr;
    return status;
  }
  // Polls the status until `ready` holds of it; the last status read.
  template <typename Ready>
  json::value StatusWhen(Ready ready) {
    json::value status;
    for (int i = 0; i < 300; ++i) {
      status = Status();
      if (status.is_object() && ready(status.as_object())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return status;
  }
};

TEST_F(StatusReport, NothingBeforeStartUpThenRevisionPullAndKeyWhichAReloadMoves) {
  const RemoteCommit first =
      CommitAt(remote, {{"workflows/web/push/site.yaml", "steps: [v0]\n"}}, kFirst);
  key = std::make_unique<KeyEndpoint>(old_key.PublicKeyPem(), /*held=*/true);
  service = std::make_unique<Service>(
      data.path() + "/clone", remote.path(), key->url(),
      EnvChanges{{"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)}});
  ASSERT_TRUE(key->WaitForRequest(seconds(30))) << service->process().out();
  std::string version =
      testing::Run({BinaryPath(), "version", "-d", data.path() + "/none", "-r", remote.path()}).out;
  if (version.ends_with('\n')) version.pop_back();
  ASSERT_FALSE(version.empty());

  // Start-up waits for the key: no scan, no pull, no key yet.
  const json::value starting = Status();
  ASSERT_TRUE(starting.is_object()) << service->process().out();
  EXPECT_EQ(starting, json::parse(R"({"version":")" + version +
                                  R"(","serving":null,"pull_in_progress":null,"last_pull":null,)"
                                  R"("last_successful_pull_at":null,"key":null})"));

  key->Release();
  ASSERT_TRUE(service->WaitReady()) << service->process().out();
  json::value serving = StatusWhen([](const json::object& status) {
    return status.at("last_pull").is_object() && status.at("key").is_object();
  });
  ASSERT_TRUE(serving.is_object()) << service->process().out();
  EXPECT_EQ(serving.at("version"), json::value(version));
  EXPECT_EQ(serving.at("serving"),
            json::parse(R"({"revision":")" + first.id + R"(","commit_time":")" + first.utc +
                        R"(","cache_version":1,"workflows":1})"))
      << serving;
  EXPECT_EQ(first.utc, "2021-02-03T04:05:06Z");
  EXPECT_EQ(serving.at("last_pull").at("trigger"), json::value("timer"));
  EXPECT_EQ(serving.at("last_pull").at("outcome"), json::value("up_to_date"));
  EXPECT_TRUE(serving.at("last_pull").at("error").is_null()) << serving;
  const long first_pull = UnixTime(serving.at("last_pull").at("finished_at"));
  EXPECT_EQ(serving.at("last_successful_pull_at"), serving.at("last_pull").at("finished_at"));
  EXPECT_EQ(serving.at("key").at("fingerprint"), json::value(Fingerprint(old_key.PublicKeyPem())));
  const long first_load = UnixTime(serving.at("key").at("loaded_at"));
  EXPECT_GT(first_load, 0) << serving;
  // The key is loaded before the first scan, and the first pull follows the scan.
  EXPECT_LE(first_load, first_pull) << serving;

  const RemoteCommit second =
      CommitAt(remote, {{"workflows/web/push/site.yaml", "steps: [v1]\n"}}, kSecond);
  key->SetBody(new_key.PublicKeyPem());
  service->process().Signal(SIGHUP);
  const json::value reloaded = StatusWhen([&](const json::object& status) {
    return status.at("last_pull").at("trigger") == "signal" &&
           status.at("key").at("fingerprint") != serving.at("key").at("fingerprint");
  });
  ASSERT_TRUE(reloaded.is_object()) << service->process().out();
  EXPECT_EQ(reloaded.at("key").at("fingerprint"), json::value(Fingerprint(new_key.PublicKeyPem())))
      << reloaded;
  EXPECT_NE(Fingerprint(new_key.PublicKeyPem()), Fingerprint(old_key.PublicKeyPem()));
  EXPECT_GE(UnixTime(reloaded.at("key").at("loaded_at")), first_load) << reloaded;
  EXPECT_EQ(reloaded.at("serving"),
            json::parse(R"({"revision":")" + second.id + R"(","commit_time":")" + second.utc +
                        R"(","cache_version":2,"workflows":1})"))
      << reloaded;
  EXPECT_EQ(reloaded.at("last_pull").at("outcome"), json::value("updated")) << reloaded;
  EXPECT_GE(UnixTime(reloaded.at("last_pull").at("finished_at")), first_pull) << reloaded;
  EXPECT_EQ(reloaded.at("last_successful_pull_at"), reloaded.at("last_pull").at("finished_at"));
  EXPECT_TRUE(reloaded.at("pull_in_progress").is_null()) << reloaded;
  const auto reply = SignedPost(service->port(), new_key, RequestBody("web", "push"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header("X-Workflows-Revision"), second.id);
}

}  // namespace
}  // namespace ciconfig::testing
