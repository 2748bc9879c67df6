// An app-server peer at the socket path the link looks for, in a scratch
// CODEX_HOME.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "codexusage/link.h"
#include "support/temp_dir.h"
#include "support/ws_peer.h"

namespace dv::codexusage::testing {

using namespace std::chrono_literals;

class PeerTest : public ::testing::Test {
 protected:
  dv::testing::TempDir home;
  std::unique_ptr<dv::testing::WebSocketPeer> peer;

  void SetUp() override {
    ::setenv("CODEX_HOME", home.path().c_str(), 1);
    peer = std::make_unique<dv::testing::WebSocketPeer>(home.path() / "app-server-control" / "app-server-control.sock");
  }
  void TearDown() override { ::unsetenv("CODEX_HOME"); }

  // Dials in the background while the peer answers with `answer`.
  Result<Link> Connect(const std::function<void()>& answer = {}) {
    auto client = std::async(std::launch::async, [] { return Link::Dial(std::chrono::steady_clock::now() + 5s); });
    EXPECT_TRUE(peer->Accept());
    if (answer) {
      answer();
    } else {
      peer->Upgrade();
    }
    return client.get();
  }
};

}  // namespace dv::codexusage::testing
