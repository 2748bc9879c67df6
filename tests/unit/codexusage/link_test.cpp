/*
 * Tests Link, the WebSocket client that dials the app-server control socket. It covers the upgrade
 * handshake, frame encoding, message reassembly and size limits, control frames and protocol
 * errors, then the Send and Receive JSON request layer and SocketPath. Each test uses PeerTest:
 * Connect dials in the background while the scripted peer accepts and answers, and the peer then
 * sends raw frames and reads the client's frames back.
 */
#include "fixture.h"

#include "platform/socket.h"
#include "support/deep_json.h"

namespace dv::codexusage::testing {
namespace {

TEST_F(PeerTest, HandshakeRequestAndAccept) {
  auto link = Connect();
  ASSERT_TRUE(link) << link.error().message();
  const std::string key = peer->Key();
  // A Sec-WebSocket-Key is the base64 of 16 random bytes, hence 24 characters.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(peer->request(),
            "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: " +
                key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

TEST_F(PeerTest, RefusedUpgradesNameTheStatus) {
  struct Case {
    std::string response;
    std::string message;
  };
  // Any answer other than a 101 with the correct Sec-WebSocket-Accept fails, and the message
  // quotes the status line the peer sent.
  const Case cases[] = {
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       "Codex app-server WebSocket upgrade failed: 400 Bad Request"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: wrong\r\n\r\n",
       "Codex app-server WebSocket upgrade failed: 101 Switching Protocols"},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "Codex app-server WebSocket upgrade failed: 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    auto link = Connect([&] { peer->SendRaw(c.response); });
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), c.message);
  }
}

TEST_F(PeerTest, BytesBehindTheHandshakeAreKept) {
  // The frame arrives in the same write as the upgrade answer, so the link must keep the bytes
  // read past the header block.
  auto link = Connect([&] { peer->Upgrade(dv::testing::WebSocketPeer::Frame(0x81, R"({"early":1})")); });
  ASSERT_TRUE(link);
  EXPECT_EQ(*link->ReadMessage(), R"({"early":1})");
}

TEST_F(PeerTest, EveryLengthFormIsMaskedAndFinal) {
  auto link = Connect();
  ASSERT_TRUE(link);
  struct Case {
    std::size_t size;
    std::uint8_t length_byte;
  };
  // Client frames are always masked (the high bit of the length byte) and final (0x81 for text).
  // Lengths up to 125 fit in the byte itself. 126 and 65535 use the 16-bit form with length byte
  // 126, and 65536 uses the 64-bit form with 127.
  for (const Case c : {Case{0, 0x80}, Case{125, 0x80 | 125}, Case{126, 0xFE}, Case{65535, 0xFE}, Case{65536, 0xFF}}) {
    const std::string payload(c.size, 'p');
    ASSERT_TRUE(link->WriteFrame(kOpText, core::AsBytes(payload)));
    auto frame = peer->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, 0x81);
    EXPECT_EQ(frame->length_byte, c.length_byte) << c.size;
    EXPECT_EQ(frame->payload, payload);
  }
}

TEST_F(PeerTest, MessageBoundsAreCheckedBeforeAllocating) {
  using Peer = dv::testing::WebSocketPeer;
  // Large frames are written from another thread: the socket buffer fills long
  // before the link reads.
  auto in_background = [this](std::string bytes) {
    return std::async(std::launch::async, [this, bytes = std::move(bytes)] { peer->SendRaw(bytes); });
  };
  auto link = Connect();
  ASSERT_TRUE(link);
  // Exactly kMaxMessage bytes is still accepted.
  auto exact = in_background(Peer::Frame(0x81, std::string(kMaxMessage, 'a')));
  auto whole = link->ReadMessage();
  exact.get();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), kMaxMessage);

  // One byte more is refused from the header, before the payload is read.
  auto over = in_background(Peer::Frame(0x81, std::string(kMaxMessage + 1, 'a')).substr(0, 10));
  // The ten bytes sent are the two header bytes and a 64-bit length, with no payload after them,
  // so a link that waited for the payload would block here.
  EXPECT_EQ(link->ReadMessage().error().message(), "Codex app-server message too large");
  over.get();

  auto fresh = Connect();
  ASSERT_TRUE(fresh);
  // A fresh link also refuses a header that declares an enormous 64-bit length, without trying to
  // allocate it.
  peer->SendRaw(std::string("\x81\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10));
  EXPECT_EQ(fresh->ReadMessage().error().message(), "Codex app-server message too large");

  auto fragments = Connect();
  ASSERT_TRUE(fragments);
  // The two fragments together exceed kMaxMessage by one byte, so the bound applies to the
  // reassembled message, not to each frame.
  auto sending = in_background(Peer::Frame(0x01, std::string(kMaxMessage, 'a')) + Peer::Frame(0x80, "b"));
  EXPECT_EQ(fragments->ReadMessage().error().message(), "Codex app-server message too large");
  // Closing both ends unblocks the background writer, which may still be stuck on a full socket
  // buffer.
  fragments->Close();
  peer->Hangup();
  sending.get();
}

TEST_F(PeerTest, PingBetweenFragmentsBinarySkippedMaskedRefusedCloseEnds) {
  auto link = Connect();
  ASSERT_TRUE(link);
  // A ping and a binary frame arrive between the two fragments of a text message. The ping is
  // answered with a pong carrying the same payload, the binary frame is discarded, and the two
  // fragments join into one message.
  peer->SendRaw(dv::testing::WebSocketPeer::Frame(0x01, R"({"par)"));
  peer->SendRaw(dv::testing::WebSocketPeer::Frame(0x89, "ping-bytes"));
  peer->SendRaw(dv::testing::WebSocketPeer::Frame(0x82, "binary"));
  peer->SendRaw(dv::testing::WebSocketPeer::Frame(0x80, R"(t":2})"));
  EXPECT_EQ(*link->ReadMessage(), R"({"part":2})");
  auto pong = peer->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->payload, "ping-bytes");

  // A server must not mask its frames, so a masked frame fails the read.
  peer->SendRaw(dv::testing::WebSocketPeer::Frame(0x81, "x", /*masked=*/true));
  EXPECT_EQ(link->ReadMessage().error().message(), "masked server WebSocket frame");

  auto closing = Connect();
  ASSERT_TRUE(closing);
  // An empty close frame ends reading with kEndOfStream instead of returning a message.
  peer->SendRaw(dv::testing::WebSocketPeer::Frame(0x88, ""));
  EXPECT_TRUE(closing->ReadMessage().error().Is(platform::kEndOfStream));
}

TEST_F(PeerTest, CloseIsAnsweredWithTheSameCode) {
  struct Case {
    std::string payload, answer;
  };
  // The answer echoes only the two-byte status code and drops the reason text; an empty close is
  // answered with an empty close.
  const Case cases[] = {{"", ""}, {"\x03\xe8", "\x03\xe8"}, {"\x03\xe9going away", "\x03\xe9"}};
  for (const auto& c : cases) {
    auto link = Connect();
    ASSERT_TRUE(link);
    peer->SendRaw(dv::testing::WebSocketPeer::Frame(0x88, c.payload));
    EXPECT_TRUE(link->ReadMessage().error().Is(platform::kEndOfStream));
    auto answer = peer->ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, 0x88);
    EXPECT_EQ(answer->payload, c.answer);
  }
}

TEST_F(PeerTest, ProtocolErrorsEndTheLink) {
  using Peer = dv::testing::WebSocketPeer;
  struct Case {
    std::string frame, message;
  };
  // A control frame must be final and at most 125 bytes long. Any of the three reserved bits being
  // set fails the read, and a one-byte close payload is too short to hold a code.
  const Case cases[] = {
      {Peer::Frame(0x89, std::string(126, 'p')), "WebSocket protocol error: control frame too long"},
      {Peer::Frame(0x88, std::string(126, 'c')), "WebSocket protocol error: control frame too long"},
      {Peer::Frame(0x09, "ping"), "WebSocket protocol error: fragmented control frame"},
      {Peer::Frame(0x08, ""), "WebSocket protocol error: fragmented control frame"},
      {Peer::Frame(0xC1, "{}"), "WebSocket protocol error: reserved bits set"},
      {Peer::Frame(0xA1, "{}"), "WebSocket protocol error: reserved bits set"},
      {Peer::Frame(0x91, "{}"), "WebSocket protocol error: reserved bits set"},
      {Peer::Frame(0x88, "\x03"), "WebSocket protocol error: invalid close frame"},
  };
  for (const auto& c : cases) {
    auto link = Connect();
    ASSERT_TRUE(link);
    peer->SendRaw(c.frame);
    EXPECT_EQ(link->ReadMessage().error().message(), c.message);
  }
  // 125 bytes is still a control frame's length.
  auto link = Connect();
  ASSERT_TRUE(link);
  // The ping is answered inside ReadMessage, before the text is returned, so the pong is already
  // waiting for ReadFrame.
  peer->SendRaw(Peer::Frame(0x89, std::string(125, 'p')) + Peer::Frame(0x81, "{}"));
  EXPECT_EQ(*link->ReadMessage(), "{}");
  EXPECT_EQ(peer->ReadFrame()->payload, std::string(125, 'p'));
}

TEST_F(PeerTest, RequestsAndResponses) {
  auto link = Connect();
  ASSERT_TRUE(link);
  // Send wraps the method in an object holding the id and empty params.
  ASSERT_TRUE(Send(*link, 7, "account/rateLimits/read"));
  EXPECT_EQ(peer->ReadFrame()->payload, R"({"id":7,"method":"account/rateLimits/read","params":{}})");

  // Receive skips notifications, responses to other ids and a server request with a null id until
  // id 2 arrives; a null result comes back as the text null.
  peer->SendText(R"({"method":"thread/started","params":{}})");
  peer->SendText(R"({"id":1,"result":{"other":true}})");
  peer->SendText(R"({"id":null,"method":"server/request"})");
  peer->SendText(R"({"id":2,"result":null})");
  EXPECT_EQ(*Receive(*link, 2), "null");

  peer->SendText(R"({"id":3,"error":{"message":"rate limits unavailable","code":-32000}})");
  // An error object yields its message behind a fixed prefix. A response with neither result nor
  // error fails, and so does text that is not JSON.
  EXPECT_EQ(Receive(*link, 3).error().message(), "Codex app-server: rate limits unavailable");
  peer->SendText(R"({"id":4})");
  EXPECT_EQ(Receive(*link, 4).error().message(), "empty Codex app-server response");
  peer->SendText("not json");
  EXPECT_FALSE(Receive(*link, 5));
}

TEST(SocketPath, CodexHomeOrTheUsersFolder) {
  ::setenv("CODEX_HOME", "/srv/codex", 1);
  // A non-empty CODEX_HOME decides the folder, while an empty one falls back to HOME/.codex.
  EXPECT_EQ(*SocketPath(), "/srv/codex/app-server-control/app-server-control.sock");
  ::setenv("CODEX_HOME", "", 1);
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/dev", 1);
  EXPECT_EQ(*SocketPath(), "/home/dev/.codex/app-server-control/app-server-control.sock");
  ::setenv("HOME", saved.c_str(), 1);
  ::unsetenv("CODEX_HOME");
}

TEST_F(PeerTest, ResponsesNestedPastTheBoundFail) {
  auto link = Connect();
  ASSERT_TRUE(link);
  std::int64_t id = 0;
  for (const auto& c : dv::testing::kDepthCases) {
    ++id;
    // Deep texts outgrow the socket's buffer: written from another thread.
    const std::string text =
        R"({"id":)" + std::to_string(id) + R"(,"result":)" + dv::testing::Nested(c.levels - 1, true) + "}";
    auto sending = std::async(std::launch::async, [&] { peer->SendText(text); });
    auto r = Receive(*link, id);
    sending.get();
    EXPECT_EQ(r.has_value(), c.accepted) << c.levels;
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("json: nesting deeper than 512 levels")) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace dv::codexusage::testing
