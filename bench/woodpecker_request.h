// Configuration request bodies shaped like the CI server's: the full repository and pipeline
// records, the netrc, and the configuration it already has, its texts encoded as the CI server
// encodes them (HTML escaping, "\n" for line ends). Shared by the load tool and the decoder's
// benchmark. Stateless; for the benchmark programs only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "endpoint/reply_json.h"

namespace ciconfig::bench {

// A workflow of `bytes` bytes (at least 64) as a repository holds one: steps with commands,
// an anchor and its alias, a folded text, quotes and a comment.
inline std::string RepositoryWorkflow(size_t bytes) {
  std::string text =
      "when:\n  - event: [push, pull_request]\n    branch: main\n\nvariables:\n"
      "  - &golang_image 'golang:1.22'\n\nsteps:\n";
  for (int step = 0; text.size() + 160 < bytes; ++step) {
    text += "  - name: step-" + std::to_string(step) +
            "\n    image: *golang_image\n    commands:\n      - go test ./... > report.txt\n"
            "      - echo \"done: $CI_COMMIT_SHA\" && cat report.txt\n";
  }
  text += "# ";
  if (text.size() + 1 < bytes) text.append(bytes - text.size() - 1, '-');
  text += '\n';
  text.resize(bytes);
  return text;
}

// `count` workflows of `bytes` bytes under .woodpecker/; the first is named `first_name`
// (a central workflow's name, for the merge mode), the others own1.yaml, own2.yaml, ...
inline std::vector<std::pair<std::string, std::string>> RepositoryItems(
    int count, size_t bytes, const std::string& first_name = "build.yaml") {
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < count; ++i) {
    items.emplace_back(".woodpecker/" + (i == 0 ? first_name : "own" + std::to_string(i) + ".yaml"),
                       RepositoryWorkflow(bytes));
  }
  return items;
}

namespace detail {
inline std::string Text(const std::string& text) {
  std::string out;
  endpoint::AppendJsonText(out, text);
  return out;
}
}  // namespace detail

// The request body for repository `owner`/`name` and `event`, about 1.5 KB besides the items.
inline std::string WoodpeckerBody(const std::string& owner, const std::string& name,
                                  const std::string& event,
                                  const std::vector<std::pair<std::string, std::string>>& items) {
  using detail::Text;
  const std::string full = Text(owner + "/" + name);
  std::string body =
      R"({"repo":{"id":317,"forge_remote_id":"88412","org_id":12,"owner":)" + Text(owner) +
      R"(,"name":)" + Text(name) + R"(,"full_name":)" + full +
      R"(,"avatar_url":"http://127.0.0.1/avatars/12","forge_url":"http://127.0.0.1/forge/)" +
      owner + "/" + name + R"(","clone_url":"http://127.0.0.1/forge/)" + owner + "/" + name +
      R"(.git","clone_url_ssh":"ssh://git@127.0.0.1:2222/)" + owner + "/" + name +
      R"(.git","default_branch":"main","scm":"git","pr_enabled":true,"timeout":60,)"
      R"("visibility":"private","private":true,"active":true,"allow_pr":true,)"
      R"("allow_deploy":false,"config_file":"","cancel_previous_pipeline_events":["push",)"
      R"("pull_request"],"netrc_only_trusted":true},"pipeline":{"id":90211,"number":1734,)"
      R"("author":"dev-one","parent":0,"event":)" +
      Text(event) +
      R"(,"status":"pending","errors":null,"created":1767225600,"updated":1767225600,)"
      R"("started":0,"finished":0,"deploy_to":"","branch":"main","ref":"refs/heads/main",)"
      R"("refspec":"","message":"Fix the \u003cretry\u003e \u0026 backoff handling in the )"
      R"(client\n\nSigned-off-by: dev-one","timestamp":1767225570,"sender":"dev-one",)"
      R"("author_avatar":"http://127.0.0.1/avatars/77","author_email":"dev-one@bench.invalid",)"
      R"("forge_url":"http://127.0.0.1/forge/)" +
      owner + "/" + name +
      R"(/commit/3f2a9c1d0b7e6a5f4e3d2c1b0a9f8e7d6c5b4a39","reviewed_by":"","reviewed":0,)"
      R"("changed_files":["src/client/retry.go","src/client/retry_test.go","CHANGELOG.md"]},)"
      R"("netrc":{"machine":"127.0.0.1","login":"ci-bot","password":"bench-not-a-secret",)"
      R"("type":"forge"},"configuration":[)";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ',';
    body += R"({"name":)" + Text(items[i].first) + R"(,"data":)" + Text(items[i].second) + "}";
  }
  return body + "]}";
}

}  // namespace ciconfig::bench
