// Content-Digest against the received body, with the digests of RFC 9530's examples.
#include "httpsig/content_digest.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ciconfig::httpsig {
namespace {

const std::string kBody = R"({"hello": "world"})";
const std::string kSha256 = "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:";
const std::string kSha512 =
    "sha-512=:WZDPaVn/7XgHaAy8pmojAkGWoRx2UFChF41A2svX+TaPm+AbwAgBWnrIiYllu7BNNyealdVLvRwEmTHWXvJ"
    "wew==:";

// 1,022 members "x0" to "x1021" of 256 parameters each: with the two digests, a field at the
// format's minimums all at once. Only the digests are built.
std::string OtherMembersAtTheMinimums() {
  std::string params;
  for (int i = 0; i < 256; ++i) params += ";p" + std::to_string(i) + "=" + std::to_string(i);
  std::string out;
  for (int i = 0; i < 1022; ++i) out += "x" + std::to_string(i) + "=:AAAA:" + params + ", ";
  return out;
}

struct DigestCase {
  std::string name;
  std::vector<std::string> lines;  // Content-Digest field lines
  std::string body;
  std::string error;  // "" when accepted
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class ContentDigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(ContentDigestTest, AcceptsOnlyMatchingDigests) {
  const DigestCase& c = GetParam();
  http::Fields headers;
  for (const std::string& line : c.lines) headers.Add("Content-Digest", line);
  const Error e = CheckContentDigest(headers, c.body);
  EXPECT_EQ(e.message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentDigestTest,
    ::testing::Values(
        DigestCase{"sha256", {kSha256}, kBody, ""}, DigestCase{"sha512", {kSha512}, kBody, ""},
        DigestCase{"both", {kSha256 + ", " + kSha512}, kBody, ""},
        DigestCase{"both_on_two_lines", {kSha512, kSha256}, kBody, ""},
        DigestCase{"other_members_ignored", {"md5=:AAAA:, " + kSha256}, kBody, ""},
        DigestCase{
            "empty_body", {"sha-256=:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=:"}, "", ""},
        DigestCase{"one_byte_changed",
                   {kSha256},
                   R"({"hello": "World"})",
                   "content digest sha-256 does not match the body"},
        DigestCase{"body_extended",
                   {kSha256},
                   kBody + "\n",
                   "content digest sha-256 does not match the body"},
        DigestCase{"one_of_two_wrong",
                   {kSha256 + ", sha-512=:" + std::string(86, 'A') + "==:"},
                   kBody,
                   "content digest sha-512 does not match the body"},
        DigestCase{"truncated_digest",
                   {"sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9D:"},
                   kBody,
                   "content digest sha-256 does not match the body"},
        DigestCase{"only_unknown_member",
                   {"sha-384=:AAAA:"},
                   kBody,
                   "content digest holds neither sha-256 nor sha-512"},
        DigestCase{"not_a_byte_sequence",
                   {"sha-256=X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE"},
                   kBody,
                   "content digest sha-256 is not a byte sequence"},
        DigestCase{"inner_list_member",
                   {"sha-256=(:AAAA:)"},
                   kBody,
                   "content digest sha-256 is not a byte sequence"},
        DigestCase{"not_a_dictionary",
                   {"sha-256=:X48E9q"},
                   kBody,
                   "cannot parse dictionary for content-digest: unterminated byte sequence at "
                   "offset 9"},
        DigestCase{"absent", {}, kBody, "header content-digest not found"},
        DigestCase{"among_other_members_at_the_minimums",
                   {OtherMembersAtTheMinimums() + kSha256 + ", " + kSha512},
                   kBody,
                   ""},
        DigestCase{"wrong_among_other_members_at_the_minimums",
                   {OtherMembersAtTheMinimums() + kSha256, kSha512},
                   R"({"hello": "World"})",
                   "content digest sha-256 does not match the body"},
        DigestCase{"other_member_not_a_dictionary_member",
                   {kSha256 + ", md5=:A!AA:"},
                   kBody,
                   "cannot parse dictionary for content-digest: invalid base64 in byte sequence at "
                   "offset 61"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ciconfig::httpsig
