// Git's smart HTTP protocol for libgit2's fetch, carried by the mirror's HTTP client (libcurl)
// in place of libgit2's own: the reference advertisement (GET <url>/info/refs?service=
// git-upload-pack) and the upload-pack requests (POST <url>/git-upload-pack), one connection
// for all of them where the server allows.
//
// A response status outside 200 to 299 ends the fetch with the texts users read: "authentication
// required", "authorization failed" or "repository not found" for 401, 403 and 404, then the
// request's URL and the status, then the start of the response body, which is where git hosts
// say why. Redirects of the first request are followed, never from https to http, and the
// repository URL moves with them. Credentials go to the remote URL's host alone (any port or
// scheme there): they are asked of the fetch's credential callback when that host answers
// 401, and are not sent after a redirect to another host.
//
// One transport per fetch, used by libgit2 on the fetching thread.
#pragma once

#include <git2.h>

namespace ciconfig::reposync {

struct HttpTransportSettings {
  // True when a password goes to the remote's host (from the configured or the stored
  // URL): its URLs in error texts then show "user:REDACTED@" although the URL that is
  // requested carries no password.
  bool password_configured = false;
};

// Creates the transport of one fetch over http:// or https://, as git_remote_callbacks'
// transport callback does.
int NewHttpTransport(git_transport** out, git_remote* owner, const HttpTransportSettings& settings);

}  // namespace ciconfig::reposync
