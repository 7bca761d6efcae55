// Unsigned requests whose heads (up to the 1 MiB head limit) are built to make the work before
// the signature check as costly as possible: structured fields with a hundred thousand
// members or parameters, or at the format's minimums all at once, or of inner lists filling
// the head; signature bases that look up as many fields as a head may carry, dictionary
// members or query parameters; and the heaviest head within the bounds of structured fields
// and of the signature base, whose base is hashed in full. Two of them are handled while a
// signed request comes in: the signed request is answered 200 within a second, the health
// probe of the operations listener stays 200, and the two are refused with 401.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <thread>

#include "abuse_support.h"

namespace ciconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The largest field value that leaves room for the request line and the other fields.
constexpr size_t kFieldBytes = 1000 * 1000;
constexpr size_t kHalfBytes = kFieldBytes / 2;

// `piece(0)`, `piece(1)`, ... joined by `separator`, until the text holds `bytes`.
std::string Repeated(size_t bytes, std::string_view separator,
                     const std::function<std::string(int)>& piece) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += separator;
    out += piece(i);
  }
  return out;
}

std::string Now() { return std::to_string(std::time(nullptr)); }

// The parts of a hostile head; everything else is as the CI server sends it, with a signature
// that does not verify.
struct HostileHead {
  std::string target = "/ciconfig";
  std::string fields_before_host;
  std::string fields;
  std::string signature_input;
  // Bytes that the Ed25519 check turns down before it hashes anything (a point of small order).
  std::string signature = std::string(86, 'A') + "==";

  std::string Bytes() const {
    return "POST " + target + " HTTP/1.1\r\n" + fields_before_host +
           "Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" +
           "Content-Digest: " + ContentDigestSha256("{}") + "\r\n" + fields +
           "Signature-Input: " + signature_input +
           "\r\nSignature: woodpecker-ci-extensions=:" + signature +
           ":\r\nConnection: close\r\n\r\n{}";
  }
};

// The label's member covering the required components and `more`, created now.
std::string Covering(const std::string& more) {
  return "woodpecker-ci-extensions=(\"@request-target\" \"content-digest\"" + more +
         ");created=" + Now();
}

// As many fields as a head may carry (10,000 lines) beside the seven of a hostile head: "x0: 1"
// to "x9992: 1".
constexpr int kFieldsBesideOwn = 10000 - 7;
std::string FieldsUpToTheBound() {
  std::string fields;
  for (int i = 0; i < kFieldsBesideOwn; ++i) fields += "x" + std::to_string(i) + ": 1\r\n";
  return fields;
}

// 256 parameters with the shortest distinct keys ("a" to "z", then "a1" to "z1", ...): as many
// as the format requires an item to take.
std::string MinimumParameters() {
  std::string out;
  for (int i = 0; i < 256; ++i) {
    out += ";" + std::string(1, static_cast<char>('a' + i % 26)) +
           (i < 26 ? "" : std::to_string(i / 26));
  }
  return out;
}

struct Shape {
  std::string name;
  std::function<HostileHead()> make;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

const Shape kShapes[] = {
    {"DictionaryMembers",
     [] {
       HostileHead h;
       h.signature_input =
           Repeated(kFieldBytes, ", ", [](int i) { return "s" + std::to_string(i); }) + ", " +
           Covering("");
       return h;
     }},
    {"ParametersOfOneMember",
     [] {
       HostileHead h;
       h.signature_input = Covering("") + ";" + Repeated(kFieldBytes, ";", [](int i) {
                             return "p" + std::to_string(i);
                           });
       return h;
     }},
    {"ItemsWith256ParametersEach",
     [] {
       std::string params;
       for (int i = 0; i < 256; ++i) params += ";p" + std::to_string(i);
       HostileHead h;
       h.signature_input = Covering(" " + Repeated(kFieldBytes, " ", [&](int i) {
                                      return "\"c" + std::to_string(i) + "\"" + params;
                                    }));
       return h;
     }},
    // 1,023 signatures of other labels with 256 parameters each beside the label's: only
    // checked, never built.
    {"TheFormatMinimumsTogether",
     [] {
       HostileHead h;
       for (int i = 0; i < 1023; ++i) {
         h.signature_input +=
             "o" + std::to_string(i) + "=(\"@method\")" + MinimumParameters() + ", ";
       }
       h.signature_input += Covering("");
       return h;
     }},
    // Other members of inner lists of 1,023 items "1", the densest elements a field may hold,
    // filling the head: only checked, never built.
    {"InnerListsFillingTheHead",
     [] {
       HostileHead h;
       h.signature_input = Repeated(kFieldBytes, ", ",
                                    [](int i) {
                                      return "o" + std::to_string(i) + "=(" +
                                             Repeated(2045, " ", [](int) { return "1"; }) + ")";
                                    }) +
                           ", " + Covering("");
       return h;
     }},
    // As many fields as a head may carry, and as many of them covered as an inner list holds,
    // spread over them all.
    {"FieldsUpToTheBoundCovered",
     [] {
       std::string covered;
       for (int k = 0; k < 1022; ++k) {
         covered += " \"x" + std::to_string(k * kFieldsBesideOwn / 1022) + "\"";
       }
       HostileHead h;
       h.fields = FieldsUpToTheBound();
       h.signature_input = Covering(covered);
       return h;
     }},
    {"AuthorityAfterFieldsUpToTheBound",
     [] {
       HostileHead h;
       h.fields_before_host = FieldsUpToTheBound();
       std::string covered;
       for (int i = 0; i < 1022; ++i) covered += " \"@authority\"";
       h.signature_input = Covering(covered);
       return h;
     }},
    {"MemberOfALargeDictionarySelectedOverAndOver",
     [] {
       HostileHead h;
       h.fields = "X-Dict: " +
                  Repeated(kHalfBytes, ", ", [](int i) { return "m" + std::to_string(i) + "=1"; }) +
                  "\r\n";
       h.signature_input = Covering(" " + Repeated(kHalfBytes - 10000, " ", [](int i) {
                                      return "\"x-dict\";key=\"m" + std::to_string(i % 100) + "\"";
                                    }));
       return h;
     }},
    // The heaviest head within the bounds: a Signature-Input with 15 members of 1,023
    // parameters beside the label's (only checked), whose label covers a field of 500 KB three
    // times, a base of 1.5 MB that a well-formed signature has hashed in full.
    {"FieldAtItsBoundsAndABaseAtItsLimit",
     [] {
       std::string params;
       for (int i = 0; i < 1023; ++i) params += ";p" + std::to_string(i);
       HostileHead h;
       h.fields = "X-Big: " + std::string(500 * 1000, 'a') + "\r\n";
       for (int i = 0; i < 15; ++i) h.signature_input += "m" + std::to_string(i) + params + ", ";
       h.signature_input += Covering(R"( "x-big" "x-big" "x-big")");
       h.signature = Signer().SignBase64("another text");
       return h;
     }},
    {"QueryParameterAmongManySelectedOverAndOver",
     [] {
       HostileHead h;
       h.target = "/ciconfig?a=1&" + Repeated(kHalfBytes, "&", [](int) { return "b"; });
       h.signature_input = Covering(" " + Repeated(kHalfBytes - 10000, " ", [](int) {
                                      return "\"@query-param\";name=\"a\"";
                                    }));
       return h;
     }},
};

// The service with its operations listener, over a repository with one workflow for "web".
class ServiceWithProbes {
 public:
  ServiceWithProbes() : ops_port_(FreePort()) {
    remote_.Commit({{"workflows/web/push/build.yaml", "steps: [build]\n"}});
    key_ = std::make_unique<KeyEndpoint>(signer_.PublicKeyPem());
    service_ = std::make_unique<Service>(
        data_.path() + "/clone", remote_.path(), key_->url(),
        EnvChanges{{"PLUGIN_DEBUG", std::nullopt},
                   {"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port_)}});
    if (!service_->WaitReady(std::chrono::seconds(60))) {
      ADD_FAILURE() << "service did not start\n" << service_->process().out();
    }
  }
  int port() const { return service_->port(); }
  int ops_port() const { return ops_port_; }
  const Signer& signer() const { return signer_; }

 private:
  WorkflowRemote remote_;
  TempDir data_;
  Signer signer_;
  int ops_port_;
  std::unique_ptr<KeyEndpoint> key_;
  std::unique_ptr<Service> service_;
};

class HugeSignatureFields : public ::testing::TestWithParam<Shape> {};

TEST_P(HugeSignatureFields, SignedRequestsAndHealthAreAnsweredWhileTwoAreHandled) {
  ServiceWithProbes service;
  const std::string hostile = GetParam().make().Bytes();
  ASSERT_LT(hostile.size(), 1024u * 1024u) << "the head must stay within the head limit";

  Socket first(service.port()), second(service.port());
  ASSERT_TRUE(first.ok() && second.ok());
  std::thread second_sender([&] { EXPECT_TRUE(second.SendAll(hostile)); });
  EXPECT_TRUE(first.SendAll(hostile));
  second_sender.join();

  const auto start = Clock::now();
  Socket signed_client(service.port());
  ASSERT_TRUE(signed_client.ok());
  ASSERT_TRUE(signed_client.SendAll(
      SignedRequestBytes(service.signer(), RequestBody("web", "push"), false)));
  const std::optional<HttpReply> reply = signed_client.ReadReply(Millis(1000));
  const double latency_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::cout << GetParam().name << ": " << hostile.size() / 1024 << " KiB heads; signed request "
            << (reply ? "answered in " + std::to_string(latency_ms) + " ms" : "not answered")
            << "\n";
  ASSERT_TRUE(reply) << "no reply to the signed request within a second";
  EXPECT_EQ(reply->status, 200) << reply->raw.substr(0, 300);

  const std::optional<HttpReply> health = HttpRequest(service.ops_port(), "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;

  for (Socket* socket : {&first, &second}) {
    const std::optional<HttpReply> refused = socket->ReadReply(Millis(10000));
    ASSERT_TRUE(refused) << "no reply to a hostile request within 10 s";
    EXPECT_EQ(refused->status, 401);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, HugeSignatureFields, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ciconfig::testing
