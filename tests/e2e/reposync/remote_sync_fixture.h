// A fixture for syncs from servers on loopback: one set of servers per test suite, started
// before its first test and stopped after its last, and for each test a fresh upstream
// repository on them with one commit, a temporary directory and the captured log.
// `Servers` has a `root` TempDir that its servers serve and an `int next_repo`.
// Test-thread only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "git_servers.h"
#include "log_capture.h"
#include "support.h"

namespace ciconfig::testing {

template <typename Servers>
class RemoteSyncFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers = new Servers(); }
  static void TearDownTestSuite() {
    delete servers;
    servers = nullptr;
  }
  void SetUp() override {
    name_ = "repo" + std::to_string(servers->next_repo++) + ".git";
    upstream_ = std::make_unique<UpstreamRepo>(servers->root.path(), name_);
    upstream_->Commit({{"workflows/lib/push/build.yaml", "build\n"}});
  }
  std::string Data() const { return tmp_ / "data"; }

  static inline Servers* servers = nullptr;
  TempDir tmp_;
  std::string name_;
  std::unique_ptr<UpstreamRepo> upstream_;
  LogCapture log_;
};

}  // namespace ciconfig::testing
