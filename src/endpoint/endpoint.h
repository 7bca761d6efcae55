// The configuration endpoint, POST /ciconfig: the one function that answers the CI server.
// For each request, in this order: a request ID and logger; the signature check (401 when it
// fails); the body decoded (400 when it does not); the workflows selected with their
// notification steps (500 when a step cannot be built), and in merge mode the configuration the
// CI server sent; the reply (when fallback or merge mode select no central workflow, the items
// the CI server sent, or 204 when it sent none), with the request ID and, on a reply the
// workflows made, the commit and channel that answered; the
// "request completed" record; the request counted for the operations metrics when they are on.
// Built once at start-up and only read afterwards; every connection task calls it at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "endpoint/pubkey.h"
#include "endpoint/repository_workflows.h"
#include "endpoint/selection.h"
#include "http/message.h"
#include "workflows/cache.h"

namespace ciconfig::endpoint {

struct EndpointSettings {
  // The CI server's key in use, which every request must be signed with; a reload may replace
  // it while the endpoint serves.
  std::shared_ptr<const CurrentKey> key;
  // Where the reply's workflows come from; must outlive the endpoint.
  workflows::Workflows* workflows = nullptr;
  // Told of every request once it is answered, with its status, the time it took and the
  // channel that answered ("default" for the followed branch, and for a request that no
  // workflows answered); when set.
  std::function<void(int status, std::chrono::nanoseconds elapsed, std::string_view channel)>
      count_request = nullptr;
  // Told of every request that fails the signature check, with the check's error; when set.
  std::function<void(const Error& error)> count_refused = nullptr;
  // Builds the notification step; when empty, the step that each snapshot was placed for does.
  StepGenerator generate_step = nullptr;
  // What becomes of the configuration the CI server already has.
  RepositoryWorkflows repository_workflows = RepositoryWorkflows::kReplace;
};

// The endpoint as the router's handler.
http::Handler MakeEndpoint(EndpointSettings settings);

}  // namespace ciconfig::endpoint
