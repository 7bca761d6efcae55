// Signature bases of received requests: the published RFC 9421 vector byte for byte (and its
// signature under the published key), then component values and their failures, with
// expected texts written out by hand from RFC 9421's examples.
#include "httpsig/signature_base.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "httpsig/structured_fields.h"

namespace ciconfig::httpsig {
namespace {

// Ends in a slash so that ReadVector can append a bare file name.
const std::string kVectorDir = std::string(CICONFIG_TESTDATA) + "/rfc9421/";

// Returns the whole file byte for byte. Binary mode keeps line ends as they are stored, which
// matters because the published signature base is compared exactly. A file that cannot be opened
// records a failure and gives an empty string, with which the caller goes on.
std::string ReadVector(const std::string& name) {
  std::ifstream in(kVectorDir + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Reading through rdbuf() goes past the stream's own state flags, so reaching the end of the
  // file does not clear good(); it is false here when the open failed.
  EXPECT_TRUE(in.good()) << "cannot read " << name;
  return text.str();
}

// Decodes standard, padded base64. The argument is taken by value so that trailing line breaks can
// be cut from a private copy; that also removes a final carriage return, which the decoder below
// is not told to skip.
std::string DecodeBase64(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Four base64 characters make at most three bytes, so a buffer as long as the text is always
  // large enough. The 44 bytes of the key file, for instance, come from 60 characters, line breaks
  // aside.
  std::string out(text.size(), '\0');
  size_t size = 0;
  // Line breaks inside the text are skipped, as PEM bodies may be wrapped. With a null end pointer
  // the call also fails when some of the text is left undecoded, so a stray character cannot
  // silently shorten the result.
  const int rc =
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\n", &size, nullptr, sodium_base64_VARIANT_ORIGINAL);
  EXPECT_EQ(rc, 0) << "bad base64 in test data";
  // Drops the unused tail of the buffer; without this the size checks on the key and the signature
  // would see the length of the text instead.
  out.resize(size);
  return out;
}

// Parses a Signature-Input style dictionary and returns a copy of the inner list under the label,
// since the parsed dictionary dies with this function. The function returns a value, so it can use
// only EXPECT macros: each step therefore guards the next one itself, and any failure ends in an
// empty list instead of a null dereference.
sf::InnerList SignatureInput(const std::string& field, const std::string& label) {
  Result<sf::Dictionary> dict = sf::ParseDictionary(field);
  EXPECT_TRUE(dict.ok()) << dict.error().message();
  const sf::Member* member = dict.ok() ? dict.value().Find(label) : nullptr;
  EXPECT_NE(member, nullptr);
  // A dictionary member may also be a single item, such as s=1; get_if then gives null and the
  // check below reports it.
  const auto* list = member ? std::get_if<sf::InnerList>(member) : nullptr;
  EXPECT_NE(list, nullptr);
  return list ? *list : sf::InnerList{};
}

// POST /foo?param=Value&Pet=dog of RFC 9421 appendix B.2.
http::Request RfcRequest() {
  http::Request r;
  r.method = "POST";
  r.target = "/foo?param=Value&Pet=dog";
  // The path has no percent escapes, so its raw and decoded forms are equal.
  r.raw_path = r.path = "/foo";
  r.raw_query = "param=Value&Pet=dog";
  // Kept apart from raw_query because a target ending in "?" has a query that is empty, which
  // differs from having none.
  r.has_query = true;
  r.headers.Add("Host", "example.com");
  r.headers.Add("Date", "Tue, 20 Apr 2021 02:07:55 GMT");
  r.headers.Add("Content-Type", "application/json");
  // Not among the components the b26 signature covers, so it must leave no trace in that base.
  r.headers.Add("Content-Digest",
                "sha-512=:WZDPaVn/7XgHaAy8pmojAkGWoRx2UFChF41A2svX+TaPm+AbwAgBWnrIiYllu7BNNyealdV"
                "LvRwEmTHWXvJwew==:");
  r.headers.Add("Content-Length", "18");
  r.body = R"({"hello": "world"})";
  return r;
}

TEST(SignatureBaseTest, MatchesPublishedEd25519VectorAndItsSignatureVerifies) {
  // The order of the identifiers is the order of the lines in the base, and the parameters after
  // the list are signed too, so neither can be rearranged without breaking the comparison and the
  // signature.
  const sf::InnerList input = SignatureInput(
      R"(sig-b26=("date" "@method" "@path" "@authority" "content-type" "content-length");)"
      R"(created=1618884473;keyid="test-key-ed25519")",
      "sig-b26");
  const http::Request request = RfcRequest();
  const Result<std::string> base = SignatureBase(request, input);
  ASSERT_TRUE(base.ok()) << base.error().message();
  EXPECT_EQ(base.value(), ReadVector("b26-signature-base.txt"));

  // The key file is a SubjectPublicKeyInfo: its last 32 bytes are the raw Ed25519 key.
  std::string pem = ReadVector("test-key-ed25519.pub.pem");
  // The base64 body starts after the first line break, which ends the BEGIN line, and stops where
  // the END line starts.
  const size_t begin = pem.find('\n') + 1;
  const std::string der = DecodeBase64(pem.substr(begin, pem.find("-----END") - begin));
  // 12 bytes of DER header and 32 bytes of key. The fixed offset of 12 used below holds only for
  // this size, hence ASSERT and not EXPECT.
  ASSERT_EQ(der.size(), 44u);
  const std::string signature = DecodeBase64(ReadVector("b26-signature.b64"));
  ASSERT_EQ(signature.size(), 64u);
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure.
  ASSERT_GE(sodium_init(), 0);
  // Checks the signature over the base built here, not over the file's text, so the result has to
  // satisfy the key as well as match the stored copy. Zero means that the signature is valid.
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                        reinterpret_cast<const unsigned char*>(base.value().data()),
                                        base.value().size(),
                                        reinterpret_cast<const unsigned char*>(der.data() + 12)),
            0);
}

TEST(SignatureBaseTest, SignatureParamsLineIsCanonicalAndLast) {
  // Extra spaces and a repeated parameter vanish in the canonical form.
  const sf::InnerList input =
      SignatureInput(R"(s=(  "@method"   "content-type" );created=1;alg="x";created=2)", "s");
  const http::Request request = RfcRequest();
  const Result<std::string> base = SignatureBase(request, input);
  ASSERT_TRUE(base.ok()) << base.error().message();
  // The repeated "created" keeps its first place, before "alg", but takes its last value, 2. The
  // last line has no line break after it, unlike the component lines.
  EXPECT_EQ(base.value(),
            "\"@method\": POST\n"
            "\"content-type\": application/json\n"
            "\"@signature-params\": (\"@method\" \"content-type\");created=2;alg=\"x\"");
}

// Covers one field plainly, as bytes, as a structured field, by member and under another letter
// case. A form must not reuse the value of another although all read the same two header lines.
TEST(SignatureBaseTest, OneFieldCoveredInEveryFormGivesEachItsOwnValue) {
  http::Request request = RfcRequest();
  request.headers.Add("X-A", "a=1");
  // The outer spaces are trimmed in every form. The two spaces between x and y tell the forms
  // apart: the plain and "bs" values keep them, while "sf" and "key" write the list anew with one.
  request.headers.Add("x-a", "  b=(x  y);p ");
  // x-a is found by a scan, x-b by another; x-c indexes every field, and x-a comes back.
  request.headers.Add("X-B", "b");
  request.headers.Add("X-C", "c");
  const sf::InnerList input = SignatureInput(
      R"(s=("x-a" "x-b" "x-c" "x-a" "x-a";bs "x-a";sf "x-a";key="b" "X-A" "@authority"))", "s");
  const Result<std::string> base = SignatureBase(request, input);
  ASSERT_TRUE(base.ok()) << base.error().message();
  // With "bs" each header line is encoded by itself after trimming: "a=1" gives YT0x and "b=(x
  // y);p" gives Yj0oeCAgeSk7cA==. With "key" only the member's value is written, without "b=".
  // "X-A" finds the same field as "x-a", but its line repeats the name as it was covered.
  EXPECT_EQ(base.value(),
            "\"x-a\": a=1, b=(x  y);p\n"
            "\"x-b\": b\n"
            "\"x-c\": c\n"
            "\"x-a\": a=1, b=(x  y);p\n"
            "\"x-a\";bs: :YT0x:, :Yj0oeCAgeSk7cA==:\n"
            "\"x-a\";sf: a=1, b=(x y);p\n"
            "\"x-a\";key=\"b\": (x y);p\n"
            "\"X-A\": a=1, b=(x  y);p\n"
            "\"@authority\": example.com\n"
            "\"@signature-params\": (\"x-a\" \"x-b\" \"x-c\" \"x-a\" \"x-a\";bs \"x-a\";sf "
            "\"x-a\";key=\"b\" \"X-A\" \"@authority\")");
}

TEST(SignatureBaseTest, RepeatedIdentifiersCountTowardsTheSizeLimit) {
  // A query parameter given n times makes n lines, each with the component's identifier,
  // here 100 KB long (a "key" parameter, which "@query-param" ignores). Fourteen fit within
  // 1.5 MiB, fifteen do not.
  const std::string identifier =
      R"("@query-param";name="a";key=")" + std::string(100000, 'k') + "\"";
  // The identifier is 100,030 bytes long, so a line with the value 1 takes 100,034 bytes with ": "
  // and the line break. The last line adds 100,053. Fourteen values make 1,500,529 bytes, below
  // the limit of 1,572,864; fifteen make 1,600,563. The fifteen lines alone would still fit, so it
  // is the last line that goes over.
  const sf::InnerList input = SignatureInput("s=(" + identifier + ")", "s");
  for (const int n : {14, 15}) {
    SCOPED_TRACE("values: " + std::to_string(n));
    http::Request request = RfcRequest();
    request.raw_query.clear();
    // The final "&" leaves an empty piece, which must give no line. The request's target still
    // holds the old query, so these values can only come from raw_query.
    for (int i = 0; i < n; ++i) request.raw_query += "a=1&";
    const Result<std::string> base = SignatureBase(request, input);
    if (n == 14) {
      ASSERT_TRUE(base.ok()) << base.error().message();
      EXPECT_EQ(base.value().substr(0, identifier.size() + 4), identifier + ": 1\n");
      // n lines and the "@signature-params" line: "(", the identifier, ")".
      EXPECT_EQ(base.value().size(), n * (identifier.size() + 4) + 21 + identifier.size() + 2);
    } else {
      ASSERT_FALSE(base.ok()) << "a base of " << base.value().size() << " bytes";
      EXPECT_EQ(base.error().message(), "signature base too large");
    }
  }
}

// Covered fields are found however many are covered: one or two by a scan each, more by one
// pass that compares a few names and hashes more. Each covered field has two lines apart,
// named in other letter cases than covered; fields whose names have the same lengths but
// other letters, and names longer than 64 characters, lie around them.
TEST(SignatureBaseTest, CoveredFieldsAreFoundWhateverTheirNumber) {
  // The counts lie on both sides of the change from two scans to one pass, then go on to larger
  // sets.
  for (const int n : {1, 2, 3, 8, 9, 40}) {
    SCOPED_TRACE("covered fields: " + std::to_string(n));
    // Every third name is long: i = 2 gives "x-long-", 60 times "n" and "102", 70 characters in
    // all, while i = 0 gives "x-f100". Starting at 100 keeps the numbers at three digits up to i =
    // 39, so that names of one kind have equal lengths.
    const auto name = [](int i) {
      const std::string number = std::to_string(100 + i);
      return i % 3 == 2 ? "x-long-" + std::string(60, 'n') + number : "x-f" + number;
    };
    // Differs from the covered name in its first letter only, so a lookup that compared just
    // lengths or endings would take the wrong line.
    const auto other = [&name](int i) {
      std::string text = name(i);
      text[0] = 'y';
      return text;
    };
    // Raises every second character, starting with the first: "x-f103" becomes "X-F103", as digits
    // and hyphens stay as they are.
    const auto mixed_case = [](std::string text) {
      for (size_t c = 0; c < text.size(); c += 2)
        text[c] = static_cast<char>(std::toupper(text[c]));
      return text;
    };
    http::Request request = RfcRequest();
    for (int i = 0; i < n; ++i) {
      request.headers.Add(other(i), "other");
      request.headers.Add(mixed_case(name(i)), " first " + std::to_string(i));
    }
    // Going backwards puts the second lines in the opposite order to the first ones, so a field's
    // two lines are not at matching distances. The names ending in "z" are one character longer
    // than the unrelated names above.
    for (int i = n - 1; i >= 0; --i) {
      request.headers.Add(name(i), "second\t");
      request.headers.Add(other(i) + "z", "other");
    }
    std::string covered;
    std::string lines;
    for (int i = 0; i < n; ++i) {
      // Covered in upper case for every fourth, as given in the identifier.
      const std::string as_covered = i % 4 == 3 ? mixed_case(name(i)) : name(i);
      covered += (i > 0 ? " \"" : "\"") + as_covered + "\"";
      // The space before "first" and the tab after "second" must be trimmed, and the lines joined
      // in the order received: for i = 0 the result is "x-f100": first 0, second.
      lines += "\"" + as_covered + "\": first " + std::to_string(i) + ", second\n";
    }
    const Result<std::string> base =
        SignatureBase(request, SignatureInput("s=(" + covered + ")", "s"));
    ASSERT_TRUE(base.ok()) << base.error().message();
    EXPECT_EQ(base.value(), lines + "\"@signature-params\": (" + covered + ")");

    // One absent field fails the whole base, though all the others are there. "x-f999" is as long
    // as the short names but beyond their numbers. With n = 2 it is also the third name, so that
    // the pass, and not a scan, has to miss it.
    const Result<std::string> absent =
        SignatureBase(request, SignatureInput("s=(" + covered + " \"x-f999\")", "s"));
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().message(), "header x-f999 not found");
  }
}

// Two covered fields are found by scans; Host, looked up next, makes a third name, and the
// pass for all names that follows must leave the lines found by the scans as they were.
TEST(SignatureBaseTest, FieldsFoundByScansKeepTheirLinesAfterThePass) {
  http::Request request = RfcRequest();
  request.headers.Add("X-A", "a=1");
  request.headers.Add("X-B", "b");
  request.headers.Add("x-a", "b=2");
  // The "bs" and "sf" forms come after "@authority" on purpose: they read the lines of x-a and x-b
  // again once the pass has run. The two lines of x-a have X-B between them, so a mix-up of lines
  // would show in the encoded values.
  const Result<std::string> base = SignatureBase(
      request, SignatureInput(R"(s=("x-a" "x-b" "@authority" "x-a";bs "x-a";sf "x-b";bs))", "s"));
  ASSERT_TRUE(base.ok()) << base.error().message();
  EXPECT_EQ(
      base.value(),
      "\"x-a\": a=1, b=2\n"
      "\"x-b\": b\n"
      "\"@authority\": example.com\n"
      "\"x-a\";bs: :YT0x:, :Yj0y:\n"
      "\"x-a\";sf: a=1, b=2\n"
      "\"x-b\";bs: :Yg==:\n"
      "\"@signature-params\": (\"x-a\" \"x-b\" \"@authority\" \"x-a\";bs \"x-a\";sf \"x-b\";bs)");
}

// Components with "key" build only the members they name, however many other members the
// field holds, so a field at all the format's minimums at once (1,024 members of 256
// parameters each) gives any of its members; "sf" writes the whole field back, so it builds
// every member, within the bound of what a request builds.
TEST(SignatureBaseTest, KeyComponentsBuildOnlyTheMembersTheyName) {
  // Parameters without a value are true and are written back by name alone, so this text can serve
  // both as input and as expected output.
  std::string params;
  for (int i = 0; i < 256; ++i) params += ";p" + std::to_string(i);
  std::string dict;
  // Gives "m0=1;p0;p1...;p255, m1=1;p0..." up to m1023, which is 262,144 parameters in total.
  for (int i = 0; i < 1024; ++i) dict += (i > 0 ? ", m" : "m") + std::to_string(i) + "=1" + params;
  http::Request request = RfcRequest();
  request.headers.Add("X-Dict", dict);
  // Names a late member, an early one and the late one again after another component, so members
  // are asked for out of order and more than once.
  const std::string covered =
      R"("x-dict";key="m1000" "x-dict";key="m7" "@authority" "x-dict";key="m1000")";
  const Result<std::string> base =
      SignatureBase(request, SignatureInput("s=(" + covered + ")", "s"));
  ASSERT_TRUE(base.ok()) << base.error().message();
  EXPECT_EQ(base.value(), "\"x-dict\";key=\"m1000\": 1" + params + "\n\"x-dict\";key=\"m7\": 1" +
                              params +
                              "\n\"@authority\": example.com\n\"x-dict\";key=\"m1000\": 1" +
                              params + "\n\"@signature-params\": (" + covered + ")");

  // The "key" component alone would succeed, as shown above; adding "sf" is what makes the base
  // fail.
  const Result<std::string> whole =
      SignatureBase(request, SignatureInput(R"(s=("x-dict";key="m7" "x-dict";sf))", "s"));
  ASSERT_FALSE(whole.ok());
  // The expected text is 114 characters long, so only the start of the message is fixed here.
  EXPECT_EQ(whole.error().message().substr(0, 114),
            "could not unmarshal x-dict, possibly not a structured field: structured fields with "
            "more than 16384 members, items");
}

TEST(SignatureBaseTest, TheSizeLimitHoldsForTheWholeBaseToTheByte) {
  // One field line and the "@signature-params" line around a value of `size` bytes.
  const std::string around = "\"x-pad\": \n\"@signature-params\": (\"x-pad\")";
  const sf::InnerList input = SignatureInput(R"(s=("x-pad"))", "s");
  const size_t limit = 3 * 512 * 1024;
  // The line of the value fits in every case; only the last line takes the base past 1.5 MiB.
  for (const size_t size : {limit - around.size(), limit - around.size() + 1}) {
    http::Request request = RfcRequest();
    request.headers.Add("X-Pad", std::string(size, 'p'));
    const Result<std::string> base = SignatureBase(request, input);
    if (size + around.size() <= limit) {
      ASSERT_TRUE(base.ok()) << base.error().message();
      EXPECT_EQ(base.value().size(), limit);
    } else {
      ASSERT_FALSE(base.ok()) << "a base of " << base.value().size() << " bytes";
      EXPECT_EQ(base.error().message(), "signature base too large");
    }
  }
}

// One row of the tables below: a request, a component and what the component must give. Both
// parameterised tests run over every row, so a row has to hold for a component looked up alone as
// well as inside a base.
struct ComponentCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique within its table.
  std::string name;
  std::string target;  // path and query as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> trailers;
  // Must be in canonical form, because the second test expects this very text as the identifier of
  // each line and in the last line.
  std::string component;  // the component identifier as a structured-field item
  // One entry for each line the component makes in a base. A single empty string means one line
  // with an empty value, which is not the same as no entries.
  std::vector<std::string> values;
  std::string error = "";  // expected failure text, or "" for success
  // For messages whose ending comes from the structured-field parser, where only the start is
  // compared.
  bool error_is_prefix = false;
};

// Found by GoogleTest through the argument's namespace; failures then show the row's name and not
// a dump of its bytes.
void PrintTo(const ComponentCase& c, std::ostream* os) { *os << c.name; }

// Builds the request a server would hold after reading the target. It splits at the first "?", so
// "/ciconfig?" has an empty query and "/ciconfig" has none.
http::Request RequestFor(const ComponentCase& c) {
  http::Request r;
  r.method = "POST";
  r.target = c.target;
  const size_t q = c.target.find('?');
  r.raw_path = c.target.substr(0, q);
  // A stand-alone decoding of the one escaped path in the tables. A row with another escaped path
  // needs its own case here, or path would stay undecoded.
  r.path = r.raw_path == "/a%20b" ? "/a b" : r.raw_path;
  r.has_query = q != std::string::npos;
  // Without the check, npos + 1 would wrap to 0 and the whole target would become the query.
  r.raw_query = r.has_query ? c.target.substr(q + 1) : "";
  for (const auto& [n, v] : c.headers) r.headers.Add(n, v);
  for (const auto& [n, v] : c.trailers) r.trailers.Add(n, v);
  return r;
}

class ComponentValuesTest : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(ComponentValuesTest, ProducesValuesOrFails) {
  const ComponentCase& c = GetParam();
  // The component text itself has to parse, even in the failing rows, so that the error compared
  // below comes from ComponentValues and not from the parser.
  const Result<sf::Item> component = sf::ParseItem(c.component);
  ASSERT_TRUE(component.ok()) << component.error().message();
  const http::Request request = RequestFor(c);
  const Result<std::vector<std::string>> values = ComponentValues(request, component.value());
  if (c.error.empty()) {
    ASSERT_TRUE(values.ok()) << values.error().message();
    EXPECT_EQ(values.value(), c.values);
  } else if (c.error_is_prefix) {
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(values.error().message().substr(0, c.error.size()), c.error);
  } else {
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(values.error().message(), c.error);
  }
}

// The same component in a signature base, covered twice, after four other fields (two of the
// header fields and two of the trailer fields): by then each section has been indexed, and the
// component's lines must be what it gives alone, its identifier repeated on each.
TEST_P(ComponentValuesTest, GivesTheSameLinesInABaseOnceTheFieldsAreIndexed) {
  const ComponentCase& c = GetParam();
  http::Request request = RequestFor(c);
  // Adds the warm-up fields to both sections, so that the ";tr" identifiers find something in the
  // trailers too. Each section gets two more names before the component under test is reached.
  for (http::Fields* fields : {&request.headers, &request.trailers}) {
    fields->Add("X-Warm-1", "1");
    fields->Add("x-warm-2", "2");
  }
  const std::string warm = R"("x-warm-1" "x-warm-2" "x-warm-1";tr "x-warm-2";tr)";
  const std::string covered = "(" + warm + " " + c.component + " " + c.component + ")";
  // A list with one inner list as its only member; this avoids the label that a dictionary would
  // need.
  const Result<sf::List> list = sf::ParseList(covered);
  ASSERT_TRUE(list.ok()) << list.error().message();
  const Result<std::string> base =
      SignatureBase(request, std::get<sf::InnerList>(list.value().at(0)));
  if (!c.error.empty()) {
    ASSERT_FALSE(base.ok());
    // The base must pass on the component's own error unchanged. With npos the whole message is
    // compared, otherwise as many characters as the expected prefix has.
    EXPECT_EQ(
        base.error().message().substr(0, c.error_is_prefix ? c.error.size() : std::string::npos),
        c.error);
    return;
  }
  ASSERT_TRUE(base.ok()) << base.error().message();
  std::string lines;
  // A component with several values gives one line for each: name="a" on "a=1&b=2&a=3" makes two
  // lines, 1 and 3, and so four once it is covered twice.
  for (const std::string& value : c.values) lines += c.component + ": " + value + "\n";
  EXPECT_EQ(base.value(),
            "\"x-warm-1\": 1\n\"x-warm-2\": 2\n\"x-warm-1\";tr: 1\n"
            "\"x-warm-2\";tr: 2\n" +
                lines + lines + "\"@signature-params\": " + covered);
}

const std::vector<std::pair<std::string, std::string>> kHost = {{"Host", "www.example.com"}};

// `count` query parameters "p0=0&p1=1&...&", with empty pieces between them.
std::string Pieces(int count) {
  // Two pieces give "p0=0&&p1=1&&". The empty pieces must not count as parameters: Pieces(1023)
  // and "a=last" make 1,024 and are accepted, although there are about as many empty pieces again.
  std::string out;
  for (int i = 0; i < count; ++i) out += "p" + std::to_string(i) + "=" + std::to_string(i) + "&&";
  return out;
}
// Irregular spaces show whether a form keeps the text or writes it anew. The second line adds "d",
// a member without a value, which is true: "sf" writes it as "d", while "key" writes its value,
// "?1".
const std::vector<std::pair<std::string, std::string>> kDict = {
    {"Example-Dict", " a=1,    b=2;x=1;y=2,   c=(a   b   c)"}, {"Example-Dict", "d"}};
// The commas inside the lines make the plain value ambiguous about where one line ends; "bs" keeps
// the two lines apart as two encoded values.
const std::vector<std::pair<std::string, std::string>> kCommas = {
    {"Example-Header", "value, with, lots"}, {"Example-Header", "of, commas"}};

// Rows for names starting with "@". "@path" keeps the received escapes while "@request-target"
// uses the decoded path, so "/a%20b?x" gives "/a%20b" and "/a b?x". A missing query gives "?" for
// "@query" but adds nothing to "@request-target". Query values are decoded and encoded again, so
// "with+plus" comes out as "with%20plus". A name that is unknown for a request fails as not found.
INSTANTIATE_TEST_SUITE_P(
    Derived, ComponentValuesTest,
    ::testing::Values(
        ComponentCase{"method", "/path?param=value", kHost, {}, R"("@method")", {"POST"}},
        ComponentCase{"target_uri_has_http_scheme",
                      "/path?param=value",
                      kHost,
                      {},
                      R"("@target-uri")",
                      {"http://www.example.com/path?param=value"}},
        ComponentCase{"authority_is_host_as_received",
                      "/",
                      {{"Host", "WWW.Example.com:80"}},
                      {},
                      R"("@authority")",
                      {"WWW.Example.com:80"}},
        ComponentCase{"scheme", "/", kHost, {}, R"("@scheme")", {"http"}},
        ComponentCase{"request_target_with_query",
                      "/path?param=value",
                      kHost,
                      {},
                      R"("@request-target")",
                      {"/path?param=value"}},
        ComponentCase{"request_target_without_query",
                      "/ciconfig",
                      kHost,
                      {},
                      R"("@request-target")",
                      {"/ciconfig"}},
        ComponentCase{"request_target_keeps_empty_query",
                      "/ciconfig?",
                      kHost,
                      {},
                      R"("@request-target")",
                      {"/ciconfig?"}},
        ComponentCase{"request_target_uses_decoded_path",
                      "/a%20b?x",
                      kHost,
                      {},
                      R"("@request-target")",
                      {"/a b?x"}},
        ComponentCase{"path_stays_escaped", "/a%20b?x", kHost, {}, R"("@path")", {"/a%20b"}},
        ComponentCase{"query",
                      "/path?param=value&foo=bar",
                      kHost,
                      {},
                      R"("@query")",
                      {"?param=value&foo=bar"}},
        ComponentCase{"query_absent", "/path", kHost, {}, R"("@query")", {"?"}},
        ComponentCase{"query_param",
                      "/path?param=value&foo=bar&baz=batman&qux=",
                      kHost,
                      {},
                      R"("@query-param";name="baz")",
                      {"batman"}},
        ComponentCase{"query_param_empty_value",
                      "/path?param=value&qux=",
                      kHost,
                      {},
                      R"("@query-param";name="qux")",
                      {""}},
        ComponentCase{"query_param_reencoded",
                      "/p?var=this%20is%20a%20big%0Avalue&bar=with+plus+whitespace",
                      kHost,
                      {},
                      R"("@query-param";name="var")",
                      {"this%20is%20a%20big%0Avalue"}},
        ComponentCase{"query_param_plus_is_space",
                      "/p?var=this%20is%20a%20big%0Avalue&bar=with+plus+whitespace",
                      kHost,
                      {},
                      R"("@query-param";name="bar")",
                      {"with%20plus%20whitespace"}},
        ComponentCase{"query_param_encoded_name",
                      "/p?fa%C3%A7ade%22%3A%20=something",
                      kHost,
                      {},
                      R"("@query-param";name="fa%C3%A7ade%22%3A%20")",
                      {"something"}},
        ComponentCase{"query_param_repeated",
                      "/p?a=1&b=2&a=3",
                      kHost,
                      {},
                      R"("@query-param";name="a")",
                      {"1", "3"}},
        ComponentCase{"query_param_among_1024_parameters",
                      "/p?" + Pieces(1023) + "a=last",
                      kHost,
                      {},
                      R"("@query-param";name="a")",
                      {"last"}},
        ComponentCase{"query_param_among_1025_parameters",
                      "/p?" + Pieces(1024) + "a=last",
                      kHost,
                      {},
                      R"("@query-param";name="a")",
                      {},
                      "query with more than 1024 parameters"},
        ComponentCase{"query_param_absent",
                      "/p?a=1",
                      kHost,
                      {},
                      R"("@query-param";name="b")",
                      {},
                      "query parameter b not found"},
        ComponentCase{"status_is_not_a_request_component",
                      "/",
                      kHost,
                      {},
                      R"("@status")",
                      {},
                      "derived header @status not found"},
        ComponentCase{"signature_params_cannot_be_covered",
                      "/",
                      kHost,
                      {},
                      R"("@signature-params")",
                      {},
                      "derived header @signature-params not found"},
        ComponentCase{"req_has_no_associated_message",
                      "/",
                      kHost,
                      {},
                      R"("@method";req)",
                      {},
                      "required field @method but no associated message"}),
    [](const auto& info) { return info.param.name; });

// Rows for header and trailer fields. Absent fields are reported in lower case whatever the case
// covered. A flag set to ?0 counts as not set, so the text stays as received, and a parameter of
// the wrong type or an unknown one fails instead of being ignored. With ";tr" only trailers are
// searched: a header of the same name is neither used nor a fallback.
INSTANTIATE_TEST_SUITE_P(
    Fields, ComponentValuesTest,
    ::testing::Values(
        ComponentCase{"lines_trimmed_and_joined",
                      "/",
                      {{"Cache-Control", "max-age=60"}, {"cache-control", "   must-revalidate\t"}},
                      {},
                      R"("cache-control")",
                      {"max-age=60, must-revalidate"}},
        ComponentCase{
            "empty_field", "/", {{"X-Empty-Header", ""}}, {}, R"("x-empty-header")", {""}},
        ComponentCase{"name_without_regard_to_case",
                      "/",
                      {{"content-TYPE", "text/plain"}},
                      {},
                      R"("Content-Type")",
                      {"text/plain"}},
        ComponentCase{"absent_field_named_in_lower_case",
                      "/",
                      kHost,
                      {},
                      R"("X-Missing")",
                      {},
                      "header x-missing not found"},
        ComponentCase{"sf_reserialises_dictionary",
                      "/",
                      kDict,
                      {},
                      R"("example-dict";sf)",
                      {"a=1, b=2;x=1;y=2, c=(a b c), d"}},
        ComponentCase{"sf_false_is_plain",
                      "/",
                      kDict,
                      {},
                      R"("example-dict";sf=?0)",
                      {"a=1,    b=2;x=1;y=2,   c=(a   b   c), d"}},
        ComponentCase{"sf_on_non_dictionary",
                      "/",
                      {{"Example-Header", "(unclosed"}},
                      {},
                      R"("example-header";sf)",
                      {},
                      "could not unmarshal example-header, possibly not a structured field: ",
                      true},
        ComponentCase{
            "key_item_with_params", "/", kDict, {}, R"("example-dict";key="b")", {"2;x=1;y=2"}},
        ComponentCase{"key_inner_list", "/", kDict, {}, R"("example-dict";key="c")", {"(a b c)"}},
        ComponentCase{"key_bare_true_member", "/", kDict, {}, R"("example-dict";key="d")", {"?1"}},
        ComponentCase{"key_absent",
                      "/",
                      kDict,
                      {},
                      R"("example-dict";key="zz")",
                      {},
                      "cannot find member zz of dictionary example-dict"},
        ComponentCase{"bs_encodes_each_line",
                      "/",
                      kCommas,
                      {},
                      R"("example-header";bs)",
                      {":dmFsdWUsIHdpdGgsIGxvdHM=:, :b2YsIGNvbW1hcw==:"}},
        ComponentCase{"plain_joins_lines_with_commas",
                      "/",
                      kCommas,
                      {},
                      R"("example-header")",
                      {"value, with, lots, of, commas"}},
        ComponentCase{"bs_and_sf",
                      "/",
                      kDict,
                      {},
                      R"("example-dict";sf;bs)",
                      {},
                      "the \"bs\" and \"sf\" flags are incompatible"},
        ComponentCase{"tr_reads_trailers",
                      "/",
                      {{"X-Trailer", "from-head"}},
                      {{"X-Trailer", "from-trailer"}},
                      R"("x-trailer";tr)",
                      {"from-trailer"}},
        ComponentCase{"tr_absent_in_trailers",
                      "/",
                      {{"X-Trailer", "from-head"}},
                      {},
                      R"("x-trailer";tr)",
                      {},
                      "header x-trailer not found"},
        ComponentCase{"req_on_field",
                      "/",
                      {{"Content-Type", "a/b"}},
                      {},
                      R"("content-type";req)",
                      {},
                      "required field content-type but no associated message"},
        ComponentCase{"unknown_parameter",
                      "/",
                      kHost,
                      {},
                      R"("host";foo)",
                      {},
                      "unknown component parameter \"foo\" on component host"},
        ComponentCase{"flag_must_be_boolean",
                      "/",
                      kHost,
                      {},
                      R"("host";sf="yes")",
                      {},
                      "malformed \"sf\" parameter on component host"},
        ComponentCase{"key_must_be_string",
                      "/",
                      kDict,
                      {},
                      R"("example-dict";key=1)",
                      {},
                      "malformed \"key\" parameter on component example-dict"},
        ComponentCase{"component_must_be_string", "/", kHost, {}, "host", {}, "malformed field"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ciconfig::httpsig
