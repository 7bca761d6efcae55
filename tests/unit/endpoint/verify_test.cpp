// Verify against requests signed here: each signature base is written
// out as literal text (only the body's digest is filled in) and signed with libsodium, never
// built by the code under test. The clock is fixed through Verify's `now`.
#include "endpoint/verify.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "cilogger/logger.h"
#include "signer.h"

namespace ciconfig::endpoint {
namespace {

using ciconfig::testing::ContentDigestSha256;
using ciconfig::testing::Signer;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs one parameterized test over two tables, Accepted and Refused, and compares the exact error
// text, an empty text meaning acceptance. A SignedCase says what to send and what to sign; Build
// makes the request from it, signs, and only then applies the case's tweak, so a tweak changes
// what arrives but not what was signed. VerifyTest then calls Verify with the clock at kCreated
// plus the case's offset. The cases share one signer, while the helpers between Build and the
// tables generate inputs that sit at a size bound or just past it.
constexpr int64_t kCreated = 1'700'000'000;
// The case body_changed_after_signing overwrites index 10, the "n" of "name", so a new body must
// be longer than that and hold something other than "X" there.
const std::string kBody =
    R"({"repo":{"name":"app","owner":"ci"},"pipeline":{"event":"push","commit":"abc"}})";
// The `created` written here must equal kCreated, as the literals of the other cases do; otherwise
// the offsets of the age cases would count from another moment. The order of the components must
// be that of kLines.
const std::string kInput =
    R"(("@request-target" "content-digest");created=1700000000;keyid="ci";alg="ed25519")";
// Each line ends with a newline because Build appends the "@signature-params" line directly after
// this text. Field names stand in lower case, as they do in the component list.
const std::string kLines = "\"@request-target\": /ciconfig\n\"content-digest\": {digest}\n";

// Offsets are in milliseconds so that the cases can step just over a limit: 10,000 ms after
// `created` is still accepted and 10,001 ms is refused.
std::chrono::system_clock::time_point At(milliseconds offset) {
  return std::chrono::system_clock::time_point(seconds(kCreated)) + offset;
}

// The colons around the base64 text mark a byte sequence of a structured field, and "sha-512" is
// its dictionary key. Joined to the sha-256 member with ", ", the result makes one Content-Digest
// value with both, as the case both_digests does.
std::string ContentDigestSha512(const std::string& body) {
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  return "sha-512=:" +
         ciconfig::testing::Base64(std::string(reinterpret_cast<char*>(digest), sizeof digest)) +
         ":";
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at any position and the loop
// would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One signed request. `lines` are the covered lines of the signature base, "{digest}" standing
// for the Content-Digest value; the base ends with the "@signature-params" line of `input`.
struct SignedCase {
  // A query belongs in here, behind "?", and Build splits it off. The "@request-target" line in
  // `lines` must repeat this text exactly, query included, for the signature to hold.
  std::string target = "/ciconfig";
  // Goes unchanged into both the Signature-Input field and the last line of the signature base. A
  // case that adds a component here has to add its line to `lines` in the same order, unless it
  // expects a refusal.
  std::string input = kInput;
  std::string lines = kLines;
  std::string digest = "";  // Content-Digest value; the body's sha-256 when empty
  std::string body = kBody;
  // Moves only Signature-Input and Signature; Content-Digest stays a header in either case.
  bool in_trailers = false;
  // Applied after signing, to spoil or extend the request.
  std::function<void(http::Request&)> tweak = nullptr;
};

// The order matters: the digest is settled first because the base contains it, the base is signed
// next, and the tweak comes last. A tweak that ran before the signing could not make the signature
// and the request disagree.
http::Request Build(const Signer& signer, const SignedCase& signed_case) {
  http::Request r;
  r.method = "POST";
  r.target = signed_case.target;
  // Without a "?" this is npos, and substr(0, npos) below then takes the whole target as the path.
  const size_t q = signed_case.target.find('?');
  // Both forms of the path get the same text, which holds as long as no case puts percent-encoding
  // before the "?".
  r.raw_path = r.path = signed_case.target.substr(0, q);
  // Kept apart from raw_query because a target ending in a bare "?" has a query that is empty, and
  // the text alone would not tell it from a target with none.
  r.has_query = q != std::string::npos;
  r.raw_query = r.has_query ? signed_case.target.substr(q + 1) : "";
  r.body = signed_case.body;
  // An empty `digest` asks for the computed one, so an empty Content-Digest value cannot be
  // written through it. For empty_body this is the sha-256 of zero bytes, not a missing field.
  const std::string digest =
      signed_case.digest.empty() ? ContentDigestSha256(signed_case.body) : signed_case.digest;
  // The base ends without a newline after the signature parameters. `input` is appended byte for
  // byte, so even a changed space between its parameters would give another signature.
  const std::string base = Replace(signed_case.lines, "{digest}", digest) +
                           "\"@signature-params\": " + signed_case.input;
  // The literal "@authority" and "content-type" lines in the tables repeat these two values, port
  // included; a change here has to be made there too.
  r.headers.Add("Host", "ciconfig.example:5000");
  r.headers.Add("Content-Type", "application/json");
  r.headers.Add("Content-Digest", digest);
  // A reference, so the two signature fields land in the request itself and not in a copy of its
  // headers or trailers.
  http::Fields& fields = signed_case.in_trailers ? r.trailers : r.headers;
  fields.Add("Signature-Input", "woodpecker-ci-extensions=" + signed_case.input);
  fields.Add("Signature", "woodpecker-ci-extensions=:" + signer.SignBase64(base) + ":");
  if (signed_case.tweak) signed_case.tweak(r);
  return r;
}

// Cases are written by position, so a refused one that needs no clock offset passes {} as its
// third value to reach `error`. The tables name only members of the inner SignedCase.
struct VerifyCase {
  std::string name;
  SignedCase signed_case;
  // Negative when the clock runs behind `created`: -2 seconds stands for a message that seems to
  // come from two seconds in the future, the largest lead accepted.
  milliseconds now = milliseconds(0);  // after `created`
  std::string error = "";              // "" when accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VerifyCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {
 protected:
  // Created on first use and kept for the whole run, so the key that signs in Build is the one
  // whose public half goes to Verify.
  static const Signer& signer() {
    static const Signer s;
    return s;
  }
};

TEST_P(VerifyTest, AcceptsOrRefusesWithItsReason) {
  const VerifyCase& c = GetParam();
  // Not const, since Verify takes the request itself; the copy of the body below is made before
  // the call so that there is something to compare with afterwards.
  http::Request request = Build(signer(), c.signed_case);
  const std::string body = request.body;
  const Error e = Verify(signer().public_key(), request, At(c.now));
  EXPECT_EQ(e.message(), c.error);
  // The handler reads the body after verification: it must arrive unchanged.
  EXPECT_EQ(request.body, body);
}

void SetHeader(http::Request& r, const std::string& name, const std::string& value) {
  r.headers.Set(name, value);
}

// A signature whose parameters number a thousand beyond the usual, next to a thousand
// signatures under other labels: all of it is a valid request, within the bounds of a
// structured field (1,024 members, 1,024 parameters).
SignedCase ManyMembersAndParameters() {
  // The label's member ends up with 1,001 parameters, "created" and p0 to p999. They are part of
  // the signed base too, because Build repeats the whole input there, so acceptance also shows
  // that they are written back in order.
  std::string input = R"(("@request-target" "content-digest");created=1700000000)";
  for (int i = 0; i < 1000; ++i) input += ";p" + std::to_string(i) + "=" + std::to_string(i);
  return {.input = input, .tweak = [](http::Request& r) {
            std::string inputs, signatures;
            for (int i = 0; i < 1000; ++i) {
              inputs += "other" + std::to_string(i) + "=(\"@method\");created=1, ";
              signatures += "other" + std::to_string(i) + "=:AAAA:, ";
            }
            // The loop leaves ", " at the end, and "last" closes the list without a dangling
            // comma. With the label that makes 1,002 members in both fields.
            r.headers.Prepend("Signature-Input", inputs + "last=()");
            r.headers.Prepend("Signature", signatures + "last=:AAAA:");
          }};
}

// The label's member given twice, in two field lines: the dictionary keeps the later value.
SignedCase LabelRepeated() {
  return {.tweak = [](http::Request& r) {
    // This earlier member covers only "@method" and its signature is ":AAAA:", so it could not
    // pass. Acceptance therefore shows that the later member, the one Build signed, is used in
    // both fields.
    std::string inputs = "woodpecker-ci-extensions=(\"@method\");created=1700000000";
    for (int i = 0; i < 20; ++i) inputs += ", other" + std::to_string(i) + "=()";
    r.headers.Prepend("Signature-Input", inputs);
    r.headers.Prepend("Signature", "woodpecker-ci-extensions=:AAAA:");
  }};
}

// Three hundred covered fields, named in another letter case than sent, one of them in two
// lines.
SignedCase ManyCoveredFields() {
  // Left open here: the loop adds 300 more names to the two, and the closing parenthesis comes
  // with the parameters in the return statement.
  std::string input = R"(("@request-target" "content-digest")";
  std::string lines = kLines;
  for (int i = 0; i < 300; ++i) {
    input += " \"x-field-" + std::to_string(i) + "\"";
    // Field 7 is sent on two lines, and the signature base joins their values with ", " in the
    // order received, hence "7, seven". The other fields have their own number as value.
    lines += "\"x-field-" + std::to_string(i) + "\": " + (i == 7 ? "7, seven" : std::to_string(i)) +
             "\n";
  }
  return {.input = input + ");created=1700000000", .lines = lines, .tweak = [](http::Request& r) {
            // Added from 299 down to 0 while the signature covers them from 0 up, so the fields
            // have to be found by name and not by position.
            for (int i = 299; i >= 0; --i)
              r.headers.Add("X-Field-" + std::to_string(i), std::to_string(i));
            // Has to follow the line with the value 7, or the joined value would read "seven, 7"
            // and the signature would not match.
            r.headers.Add("x-FIELD-7", "seven");
          }};
}

// `count` members "o0", "o1", ... with the value `value`, joined with ", ".
std::string OtherMembers(int count, const std::string& value) {
  // There is no separator after the last member. When this is prepended to a field, the label's
  // member therefore starts at size() + 2, past the joining ", ", which is how the refused cases
  // compute the expected offset.
  std::string out;
  for (int i = 0; i < count; ++i) out += (i > 0 ? ", o" : "o") + std::to_string(i) + "=" + value;
  return out;
}

// `count` query parameters "p0=0&p1=1&...&".
std::string QueryPieces(int count) {
  // The "&" after the last piece lets a case append "a=last" directly: QueryPieces(1023) then
  // gives 1,024 parameters, the most accepted, and QueryPieces(1024) gives one too many.
  std::string out;
  for (int i = 0; i < count; ++i) out += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
  return out;
}

const std::string kQueryParamInput =
    R"(("@request-target" "content-digest" "@query-param";name="a");created=1700000000)";

// The lines of a signature over a request to /ciconfig?`query` that covers the parameter a.
std::string QueryParamLines(const std::string& query) {
  // The "@query-param" line carries the component's own parameter, name="a", before the colon and
  // the value of a after it. `query` must end in "a=last" for that value to be right.
  return "\"@request-target\": /ciconfig?" + query +
         "\n\"content-digest\": {digest}\n\"@query-param\";name=\"a\": last\n";
}

// A Signature-Input whose label's member has `params` parameters, "created" the first.
std::string InputWithParameters(int params) {
  // The loop starts at 1 because "created" is the first, so 1,024 gives "created" and p1 to p1023.
  // A smaller count yields a prefix of a larger one: the length of InputWithParameters(1024) is
  // thus the offset, within the label's value, at which the 1,025th parameter begins.
  std::string input = R"(("@request-target" "content-digest");created=1700000000)";
  for (int i = 1; i < params; ++i) input += ";p" + std::to_string(i);
  return input;
}

// A dictionary of `members` members with 1,023 parameters each: 1,024 elements a member.
std::string FullMembers(int members) {
  // Neither the parameters nor the members have a value, which a structured field reads as true.
  // They count as elements all the same.
  std::string params;
  for (int i = 0; i < 1023; ++i) params += ";p" + std::to_string(i);
  std::string out;
  // FullMembers(7) is the start of FullMembers(8), so the expected offset for x-b is found by
  // searching for ";p1014;" from the length of the former, which skips the parameters of that name
  // in the first seven members.
  for (int i = 0; i < members; ++i) out += (i > 0 ? ", m" : "m") + std::to_string(i) + params;
  return out;
}

// Two fields of 8,192 elements each, covered with "sf": either alone is within the bound of
// 16,384, but the fields read before the signature check share it. The Signature-Input has
// taken 8 elements (a member, four items, their two parameters and "created"), the Signature
// one, X-A 8,192; the 8,184th element of X-B, the parameter p1014 of its eighth member, is one
// too many.
SignedCase TwoLargeCoveredFields() {
  // `lines` is left without x-a and x-b: reading x-b fails while the base is still being made, so
  // no signature is compared. The order of the components decides that the error names x-b and not
  // x-a.
  return {.input = R"(("@request-target" "content-digest" "x-a";sf "x-b";sf);)"
                   R"(created=1700000000)",
          .tweak = [](http::Request& r) {
            r.headers.Add("X-A", FullMembers(8));
            r.headers.Add("X-B", FullMembers(8));
          }};
}

// ";p0;p1;...;p255": 256 parameters, as many as the format requires an item or inner list to
// take.
std::string MinimumParameters() {
  std::string out;
  for (int i = 0; i < 256; ++i) out += ";p" + std::to_string(i);
  return out;
}

// Both signature fields at the format's minimums all at once: 1,023 signatures of other
// labels before the label's, each with 256 parameters, and the label's with 256 of its own.
// Only the label's members are built; the others are read and dropped.
SignedCase MinimumsTogether() {
  // With 1,023 others, the label's member is the 1,024th and still within the member bound. In
  // Signature-Input each other member holds 259 elements (itself, two items and 256 parameters),
  // together 264,957, far over 16,384; the request passes only because members that are not built
  // do not count toward that bound.
  return {.input = InputWithParameters(256), .tweak = [](http::Request& r) {
            std::string inputs, signatures;
            for (int i = 0; i < 1023; ++i) {
              const std::string label = "other" + std::to_string(i);
              inputs += label + "=(\"@method\" \"@path\")" + MinimumParameters() + ", ";
              signatures += label + "=:AAAA:" + MinimumParameters() + ", ";
            }
            // Cuts the ", " that the loop leaves at the end, so that joining the label's line does
            // not produce an empty member.
            r.headers.Prepend("Signature-Input", inputs.substr(0, inputs.size() - 2));
            r.headers.Prepend("Signature", signatures.substr(0, signatures.size() - 2));
          }};
}

// A dictionary of 1,024 members "m0" to "m1023" of 256 parameters each.
std::string DictionaryAtTheMinimums() {
  // Comes to 1,024 times 257, or 263,168 elements, so the whole dictionary would not fit the bound
  // of 16,384. Selecting m700 succeeds because only that member, with its 257 elements, is built.
  std::string out;
  for (int i = 0; i < 1024; ++i) {
    out +=
        (i > 0 ? ", m" : "m") + std::to_string(i) + "=" + std::to_string(i) + MinimumParameters();
  }
  return out;
}

// A component that selects one member of a field at the format's minimums.
SignedCase KeyOfADictionaryAtTheMinimums() {
  // The covered line has the selected member's value followed by its 256 parameters, since a
  // member is written back with its parameters: "700;p0;p1" and so on. Leaving them out would
  // change the base.
  return {.input = R"(("@request-target" "content-digest" "x-dict";key="m700");)"
                   R"(created=1700000000)",
          .lines = kLines + "\"x-dict\";key=\"m700\": 700" + MinimumParameters() + "\n",
          .tweak = [](http::Request& r) { r.headers.Add("X-Dict", DictionaryAtTheMinimums()); }};
}

// The label's member as an inner list of `items` items of 256 parameters each.
std::string LabelOfItems(int items) {
  // After 63 items the count stands at 16,192: one for the member and 257 for each item. The 64th
  // item makes 16,193 and its p0 16,194, so p191 is number 16,385, the first one refused.
  std::string input = "(";
  for (int i = 0; i < items; ++i) {
    input += (i > 0 ? " \"c" : "\"c") + std::to_string(i) + "\"" + MinimumParameters();
  }
  return input + ");created=1700000000";
}

// Taken with the refused table, these cases fix the limits as inclusive: ten seconds old, two
// seconds ahead and `expires` equal to the current second are all accepted. An `alg` that names
// another algorithm changes nothing, though it is signed like any parameter. The names become test
// names, so they must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Accepted, VerifyTest,
    ::testing::Values(
        VerifyCase{"fresh", {}}, VerifyCase{"five_seconds_old", {}, seconds(5)},
        VerifyCase{"ten_seconds_old", {}, seconds(10)},
        VerifyCase{"two_seconds_ahead", {}, -seconds(2)},
        VerifyCase{"alg_names_another_algorithm",
                   {.input = R"(("@request-target" "content-digest");created=1700000000;)"
                             R"(alg="rsa-pss-sha512")"}},
        VerifyCase{"more_components_in_any_order",
                   {.input = R"(("content-type" "content-digest" "@method" "@authority" )"
                             R"("@request-target");created=1700000000;keyid="ci")",
                    .lines = "\"content-type\": application/json\n"
                             "\"content-digest\": {digest}\n"
                             "\"@method\": POST\n"
                             "\"@authority\": ciconfig.example:5000\n"
                             "\"@request-target\": /ciconfig\n"}},
        VerifyCase{"query_in_request_target",
                   {.target = "/ciconfig?x=1&y=two",
                    .lines = "\"@request-target\": /ciconfig?x=1&y=two\n"
                             "\"content-digest\": {digest}\n"}},
        VerifyCase{"expires_later",
                   {.input = R"(("@request-target" "content-digest");created=1700000000;)"
                             R"(expires=1700000060)"},
                   seconds(3)},
        VerifyCase{"expires_now",
                   {.input = R"(("@request-target" "content-digest");)"
                             R"(created=1700000000;expires=1700000004)"},
                   seconds(4)},
        VerifyCase{"sha512_digest", {.digest = ContentDigestSha512(kBody)}},
        VerifyCase{"both_digests",
                   {.digest = ContentDigestSha256(kBody) + ", " + ContentDigestSha512(kBody)}},
        VerifyCase{"empty_body", {.body = ""}},
        VerifyCase{"signature_in_trailers", {.in_trailers = true}},
        VerifyCase{"other_labels_on_other_lines",
                   {.tweak =
                        [](http::Request& r) {
                          // Added after the label's line, and with a `created` of 1 that would be
                          // far too old. It does no harm because the age and coverage of another
                          // label's signature are not judged.
                          r.headers.Add("Signature-Input", "other=(\"@method\");created=1");
                          r.headers.Add("Signature", "other=:AAAA:");
                        }}},
        VerifyCase{"trailer_component",
                   {.input = R"(("@request-target" "content-digest" "x-done";tr);)"
                             R"(created=1700000000)",
                    .lines = kLines + "\"x-done\";tr: yes\n",
                    .tweak = [](http::Request& r) { r.trailers.Add("X-Done", "yes"); }}},
        VerifyCase{"thousands_of_other_members_and_parameters", ManyMembersAndParameters()},
        VerifyCase{"label_repeated_last_member_counts", LabelRepeated()},
        VerifyCase{"hundreds_of_covered_fields", ManyCoveredFields()},
        VerifyCase{"query_param_among_1024_parameters",
                   {.target = "/ciconfig?" + QueryPieces(1023) + "a=last",
                    .input = kQueryParamInput,
                    .lines = QueryParamLines(QueryPieces(1023) + "a=last")}},
        VerifyCase{"other_members_up_to_the_bound",
                   {.tweak =
                        [](http::Request& r) {
                          // 1,023 others and the label make exactly 1,024 members. The label comes
                          // last, so a bound that was off by one would hit the very member that is
                          // needed.
                          r.headers.Prepend("Signature-Input", OtherMembers(1023, "()"));
                          r.headers.Prepend("Signature", OtherMembers(1023, ":AAAA:"));
                        }}},
        VerifyCase{"parameters_up_to_the_bound", {.input = InputWithParameters(1024)}},
        VerifyCase{"the_format_minimums_together", MinimumsTogether()},
        VerifyCase{"key_of_a_dictionary_at_the_minimums", KeyOfADictionaryAtTheMinimums()}),
    [](const auto& info) { return info.param.name; });

// The expected text is the whole message, so a case also fixes which check speaks first when a
// request has more than one fault. Offsets count from zero in the field's combined value, with its
// lines joined by ", ". Where the refusal comes before the signature is compared, `lines` need not
// match the input.
INSTANTIATE_TEST_SUITE_P(
    Refused, VerifyTest,
    ::testing::Values(
        VerifyCase{"no_signature_fields",
                   {.tweak =
                        [](http::Request& r) {
                          // Both fields go here; the next case removes only Signature-Input and
                          // gets the same message, so a lone Signature is reported as if no
                          // signature had been sent.
                          r.headers.Del("Signature-Input");
                          r.headers.Del("Signature");
                        }},
                   {},
                   "header not found"},
        VerifyCase{"signature_field_alone",
                   {.tweak = [](http::Request& r) { r.headers.Del("Signature-Input"); }},
                   {},
                   "header not found"},
        VerifyCase{"only_another_label",
                   {.tweak =
                        [](http::Request& r) {
                          // The signature covers both required components, but under the label
                          // sig1. The lookup by label fails first, so its old `created` is not
                          // reported.
                          SetHeader(r, "Signature-Input",
                                    "sig1=(\"@request-target\" \"content-digest\");created=1");
                        }},
                   {},
                   "cannot find member woodpecker-ci-extensions of dictionary signature-input"},
        VerifyCase{"signature_under_another_label",
                   {.tweak = [](http::Request& r) { SetHeader(r, "Signature", "sig1=:AAAA:"); }},
                   {},
                   "cannot find member woodpecker-ci-extensions of dictionary signature"},
        VerifyCase{"signature_input_not_a_dictionary",
                   {.tweak =
                        [](http::Request& r) {
                          // The label has 24 characters, "=" is the 25th and "(" the 26th, so
                          // offset 26 is the end of the text, where the list should have gone on.
                          SetHeader(r, "Signature-Input", "woodpecker-ci-extensions=(");
                        }},
                   {},
                   "cannot parse dictionary for signature-input: unterminated inner list at "
                   "offset 26"},
        VerifyCase{"signature_not_a_dictionary",
                   {.tweak = [](http::Request& r) { SetHeader(r, "Signature", "Bad"); }},
                   {},
                   "cannot parse dictionary for signature: invalid key at offset 0"},
        VerifyCase{"signature_not_bytes",
                   {.tweak =
                        [](http::Request& r) {
                          // Without colons abc is a token: the dictionary parses, and the refusal
                          // comes only when the member is to be read as bytes.
                          SetHeader(r, "Signature", "woodpecker-ci-extensions=abc");
                        }},
                   {},
                   "could not parse raw signature"},
        VerifyCase{"signature_input_not_inner_list",
                   {.tweak =
                        [](http::Request& r) {
                          // A quoted string is a valid member, so parsing succeeds here too and
                          // the wrong kind of value is reported separately.
                          SetHeader(r, "Signature-Input",
                                    "woodpecker-ci-extensions=\"@request-target\"");
                        }},
                   {},
                   "Signature-Input: signature woodpecker-ci-extensions does not have an inner "
                   "list"},
        VerifyCase{"bad_query",
                   {.target = "/ciconfig?x=%zz",
                    .lines = "\"@request-target\": /ciconfig?x=%zz\n\"content-digest\": "
                             "{digest}\n"},
                   {},
                   "cannot parse query: x=%zz"},
        VerifyCase{"signature_input_over_the_member_bound",
                   {.tweak =
                        [](http::Request& r) {
                          // One more than in the accepted case: the label's member is now the
                          // 1,025th, and the offset points to its first character.
                          r.headers.Prepend("Signature-Input", OtherMembers(1024, "()"));
                        }},
                   {},
                   "cannot parse dictionary for signature-input: dictionary with more than 1024 "
                   "members at offset " +
                       std::to_string(OtherMembers(1024, "()").size() + 2)},
        VerifyCase{"signature_over_the_member_bound",
                   {.tweak =
                        [](http::Request& r) {
                          // Signature-Input is untouched and parses, which lets the bound be
                          // checked on the Signature field alone.
                          r.headers.Prepend("Signature", OtherMembers(1024, ":AAAA:"));
                        }},
                   {},
                   "cannot parse dictionary for signature: dictionary with more than 1024 "
                   "members at offset " +
                       std::to_string(OtherMembers(1024, ":AAAA:").size() + 2)},
        VerifyCase{"label_over_the_parameter_bound",
                   {.input = InputWithParameters(1025)},
                   {},
                   "cannot parse dictionary for signature-input: more than 1024 parameters at "
                   "offset " +
                       std::to_string(std::string("woodpecker-ci-extensions=").size() +
                                      InputWithParameters(1024).size())},
        VerifyCase{"covered_fields_over_the_shared_element_bound",
                   TwoLargeCoveredFields(),
                   {},
                   "could not unmarshal x-b, possibly not a structured field: structured fields "
                   "with more than 16384 members, items and parameters at offset " +
                       std::to_string(FullMembers(8).find(";p1014;", FullMembers(7).size()))},
        // The member built is bounded with the fields the check reads: the label's member of 64
        // items of 256 parameters each holds 16,449 elements, and the 16,385th, the 192nd
        // parameter of the 64th item, is one too many.
        VerifyCase{
            "label_past_the_elements_built",
            {.input = LabelOfItems(64)},
            {},
            "cannot parse dictionary for signature-input: structured fields with more "
            "than 16384 members, items and parameters at offset " +
                std::to_string(std::string("woodpecker-ci-extensions=").size() +
                               LabelOfItems(64).find(";p191", LabelOfItems(64).find("\"c63\"")))},
        // Members that are not built are read as strictly as the label's.
        VerifyCase{"fault_in_another_member_of_signature_input",
                   {.tweak =
                        [](http::Request& r) {
                          // The reported offset 20 is the first character after the opening colon
                          // at 19, the start of the base64 text, and not the "!" at 22.
                          r.headers.Prepend("Signature-Input", "other=(\"@method\";x=:AA!A:)");
                        }},
                   {},
                   "cannot parse dictionary for signature-input: invalid base64 in byte sequence "
                   "at offset 20"},
        VerifyCase{
            "fault_in_another_member_of_signature",
            {.tweak = [](http::Request& r) { r.headers.Add("Signature", "other=:AAAA:;p=?2"); }},
            {},
            "cannot parse dictionary for signature: invalid boolean at offset " +
                // After the label's member (its 64 bytes in base64 between colons), ", "
                // and "other=:AAAA:;p=?".
                std::to_string(std::string("woodpecker-ci-extensions=:").size() + 88 + 1 + 2 + 16)},
        VerifyCase{"fault_in_another_member_of_a_field_covered_by_key",
                   {.input = R"(("@request-target" "content-digest" "x-dict";key="a");)"
                             R"(created=1700000000)",
                    .lines = kLines + "\"x-dict\";key=\"a\": 1\n",
                    .tweak = [](http::Request& r) { r.headers.Add("X-Dict", "a=1, b=(1 2"); }},
                   {},
                   "could not unmarshal x-dict, possibly not a structured field: expected a space "
                   "or ')' in inner list at offset 11"},
        VerifyCase{"query_param_among_1025_parameters",
                   {.target = "/ciconfig?" + QueryPieces(1024) + "a=last",
                    .input = kQueryParamInput,
                    .lines = QueryParamLines(QueryPieces(1024) + "a=last")},
                   {},
                   "query with more than 1024 parameters"},
        VerifyCase{"without_content_digest",
                   {.input = R"(("@method" "@request-target");created=1700000000)",
                    .lines = "\"@method\": POST\n\"@request-target\": /ciconfig\n"},
                   {},
                   "actual signature does not cover all required fields"},
        VerifyCase{"content_digest_only_with_sf",
                   {.input = R"(("@request-target" "content-digest";sf);created=1700000000)",
                    .lines = "\"@request-target\": /ciconfig\n"
                             "\"content-digest\";sf: {digest}\n"},
                   {},
                   "actual signature does not cover all required fields"},
        VerifyCase{"no_content_digest_field",
                   {.tweak = [](http::Request& r) { r.headers.Del("Content-Digest"); }},
                   {},
                   "header content-digest not found"},
        VerifyCase{"unknown_component_parameter",
                   {.input = R"(("@request-target" "content-digest" "@method";foo);)"
                             R"(created=1700000000)"},
                   {},
                   "unknown component parameter \"foo\" on component @method"},
        VerifyCase{"component_not_a_string",
                   {.input = R"(("@request-target" "content-digest" method);created=1700000000)"},
                   {},
                   "malformed field"},
        VerifyCase{"created_missing",
                   {.input = R"(("@request-target" "content-digest");keyid="ci")"},
                   {},
                   "missing \"created\" parameter"},
        VerifyCase{"created_not_integer",
                   {.input = R"(("@request-target" "content-digest");created=1700000000.5)"},
                   {},
                   "malformed \"created\" parameter"},
        VerifyCase{"created_three_seconds_ahead",
                   {},
                   -seconds(3),
                   "message appears to be too new, check for clock skew"},
        VerifyCase{"created_just_over_two_seconds_ahead",
                   {},
                   -milliseconds(2001),
                   "message appears to be too new, check for clock skew"},
        VerifyCase{
            "created_eleven_seconds_old", {}, seconds(11), "message is too old, check for replay"},
        VerifyCase{"created_just_over_ten_seconds_old",
                   {},
                   milliseconds(10001),
                   "message is too old, check for replay"},
        VerifyCase{"expires_one_second_past",
                   {.input = R"(("@request-target" "content-digest");created=1700000000;)"
                             R"(expires=1700000003)"},
                   seconds(4),
                   "expired signature"},
        VerifyCase{"expires_not_integer",
                   {.input = R"(("@request-target" "content-digest");created=1700000000;)"
                             R"(expires="soon")"},
                   {},
                   "malformed \"expires\" parameter"},
        VerifyCase{"query_not_signed",
                   {.target = "/ciconfig?x=1",
                    .lines = "\"@request-target\": /ciconfig\n\"content-digest\": {digest}\n"},
                   {},
                   "signature verification failed"},
        VerifyCase{"covered_authority_changed",
                   {.input = R"(("@authority" "@request-target" "content-digest");)"
                             R"(created=1700000000)",
                    .lines = "\"@authority\": ciconfig.example:5000\n" + kLines,
                    .tweak = [](http::Request& r) { r.headers.Set("Host", "evil.example"); }},
                   {},
                   "signature verification failed"},
        VerifyCase{"another_key",
                   {.tweak =
                        [](http::Request& r) {
                          // A different key over an unrelated text still gives a well-formed
                          // signature, so the request gets past parsing and fails in the check
                          // itself. The object is static, so it is made only once, when the case
                          // first runs.
                          static const Signer other;
                          r.headers.Set("Signature", "woodpecker-ci-extensions=:" +
                                                         other.SignBase64("anything") + ":");
                        }},
                   {},
                   "signature verification failed"},
        VerifyCase{"short_signature",
                   {.tweak =
                        [](http::Request& r) {
                          // Valid base64, but three bytes instead of the 64 of an Ed25519
                          // signature. It counts as a failed verification, not as a signature that
                          // could not be parsed.
                          r.headers.Set("Signature", "woodpecker-ci-extensions=:AAAA:");
                        }},
                   {},
                   "signature verification failed"},
        VerifyCase{"body_changed_after_signing",
                   {.tweak = [](http::Request& r) { r.body[10] = 'X'; }},
                   {},
                   "content digest sha-256 does not match the body"},
        VerifyCase{"digest_of_another_algorithm_only",
                   {.digest = "sha-384=:AAAA:"},
                   {},
                   "content digest holds neither sha-256 nor sha-512"},
        VerifyCase{"body_too_large",
                   {.tweak =
                        [](http::Request& r) {
                          // The request is otherwise intact and correctly signed, so the recorded
                          // body error alone causes the refusal, and its message is passed on
                          // unchanged.
                          r.body_error =
                              Error(Error::Code::kBodyTooLarge, "http: request body too large");
                        }},
                   {},
                   "http: request body too large"},
        VerifyCase{"body_too_large_while_looking_in_trailers",
                   {.in_trailers = true,
                    .tweak =
                        [](http::Request& r) {
                          // Trailers come after the body, so looking there for the signature meets
                          // the body error first. The text must be the same as with the signature
                          // in the headers.
                          r.body_error =
                              Error(Error::Code::kBodyTooLarge, "http: request body too large");
                        }},
                   {},
                   "http: request body too large"},
        VerifyCase{"body_too_large_with_trailer_component",
                   {.input = R"(("@request-target" "content-digest" "x-done";tr);)"
                             R"(created=1700000000)",
                    .lines = kLines + "\"x-done\";tr: yes\n",
                    .tweak =
                        [](http::Request& r) {
                          // The trailer is present and its line is signed, so the component could
                          // be resolved if the body had been read.
                          r.trailers.Add("X-Done", "yes");
                          // Here the error appears while a covered trailer is being read, and the
                          // message gains the prefix "cannot duplicate message body: ", which the
                          // two cases above do not have.
                          r.body_error =
                              Error(Error::Code::kBodyTooLarge, "http: request body too large");
                        }},
                   {},
                   "cannot duplicate message body: http: request body too large"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ciconfig::endpoint
