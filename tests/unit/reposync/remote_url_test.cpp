// URL handling of the repository mirror: transports, parts, and the password-free forms.
#include "reposync/remote_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ciconfig::reposync {
namespace {

TEST(RemoteUrlTest, NamesTheTransportAndParts) {
  struct Case {
    std::string url;
    Transport transport;
    std::string user, host, port, path;
    bool short_form = false;
  };
  const std::vector<Case> cases = {
      {"https://u:p@Git.Example.org:8443/o/r.git", Transport::kHttp, "u", "git.example.org", "8443",
       "/o/r.git"},
      {"http://example.org/r", Transport::kHttp, "", "example.org", "", "/r"},
      {"git://127.0.0.1:9418/r.git", Transport::kGit, "", "127.0.0.1", "9418", "/r.git"},
      {"ssh://git@[::1]:2222/srv/r.git", Transport::kSsh, "git", "::1", "2222", "/srv/r.git"},
      {"git+ssh://host/r", Transport::kSsh, "", "host", "", "/r"},
      {"deploy@host.example:team/r.git", Transport::kSsh, "deploy", "host.example", "",
       "team/r.git", true},
      {"host:r.git", Transport::kSsh, "", "host", "", "r.git", true},
      {"file:///srv/git/r%20x.git", Transport::kLocal, "", "", "", "/srv/git/r x.git"},
      {"/srv/git/r.git", Transport::kLocal, "", "", "", "/srv/git/r.git"},
      {"./a:b", Transport::kLocal, "", "", "", "./a:b"},  // a slash before the colon
      {"relative/dir", Transport::kLocal, "", "", "", "relative/dir"},
      {"ftp://host/r", Transport::kUnsupported, "", "host", "", "/r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RemoteUrl url = ParseRemoteUrl(c.url);
    EXPECT_EQ(url.transport, c.transport);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.short_ssh_form, c.short_form);
  }
}

TEST(RemoteUrlTest, DecodesCredentials) {
  RemoteUrl url = ParseRemoteUrl("https://me%40corp:p%3Ass%40@host/r.git");
  EXPECT_EQ(url.user, "me@corp");
  ASSERT_TRUE(url.password.has_value());
  EXPECT_EQ(*url.password, "p:ss@");
  EXPECT_FALSE(ParseRemoteUrl("https://me@host/r.git").password.has_value());
  // An empty password is still a password.
  EXPECT_EQ(ParseRemoteUrl("https://me:@host/r.git").password, std::optional<std::string>(""));
}

TEST(RemoteUrlTest, RedactsAndDropsOnlyThePassword) {
  struct Case {
    std::string url, redacted, without_password;
  };
  const std::vector<Case> cases = {
      {"https://user:secret@host:8443/r.git?x=1", "https://user:REDACTED@host:8443/r.git?x=1",
       "https://user@host:8443/r.git?x=1"},
      {"https://user:p@ss@host/r.git", "https://user:REDACTED@host/r.git",
       "https://user@host/r.git"},
      {"https://:token@host/r", "https://:REDACTED@host/r", "https://@host/r"},
      {"https://user@host/r", "https://user@host/r", "https://user@host/r"},
      {"https://host/a@b:c", "https://host/a@b:c", "https://host/a@b:c"},  // '@' in the path
      {"git@host:r.git", "git@host:r.git", "git@host:r.git"},
      {"/srv/user:pw@x", "/srv/user:pw@x", "/srv/user:pw@x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactUrl(c.url), c.redacted);
    EXPECT_EQ(WithoutPassword(c.url), c.without_password);
  }
}

TEST(RemoteUrlTest, ReplacesTheUserInformation) {
  struct Case {
    std::string url, userinfo, without, with_other;
  };
  const std::vector<Case> cases = {
      {"https://u:p@host:8443/r.git?x=1", "u:p", "https://host:8443/r.git?x=1",
       "https://v@host:8443/r.git?x=1"},
      {"http://u@host/r", "u", "http://host/r", "http://v@host/r"},
      {"http://host/a@b", "", "http://host/a@b", "http://v@host/a@b"},  // '@' in the path
      {"http://host", "", "http://host", "http://v@host"},
      {"git@host:r.git", "", "git@host:r.git", "git@host:r.git"},  // no scheme: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UserInfo(c.url), c.userinfo);
    EXPECT_EQ(WithUserInfo(c.url, ""), c.without);
    EXPECT_EQ(WithUserInfo(c.url, "v"), c.with_other);
  }
}

TEST(RemoteUrlTest, SameHttpHostComparesHostsOnly) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://u:p@Host/r", "http://host:80/other", true},
      {"http://host/r", "https://host:8443/r", true},
      {"http://host/r", "http://other/r", false},
      {"http://127.0.0.1/r", "http://localhost/r", false},
      {"http://host.example/r", "http://host/r", false},
      {"git://host/r", "git://host/r", false},  // not HTTP
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    EXPECT_EQ(SameHttpHost(ParseRemoteUrl(c.a), ParseRemoteUrl(c.b)), c.same);
  }
}

TEST(RemoteUrlTest, EffectivePortsPerScheme) {
  EXPECT_EQ(EffectivePort(ParseRemoteUrl("https://h/r")), "443");
  EXPECT_EQ(EffectivePort(ParseRemoteUrl("http://h/r")), "80");
  EXPECT_EQ(EffectivePort(ParseRemoteUrl("http://h:8080/r")), "8080");
  EXPECT_EQ(EffectivePort(ParseRemoteUrl("git://h/r")), "9418");
  EXPECT_EQ(EffectivePort(ParseRemoteUrl("u@h:r")), "22");
}

}  // namespace
}  // namespace ciconfig::reposync
