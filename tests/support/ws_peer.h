// The app-server's side of a WebSocket link on a Unix socket, for tests: it
// accepts one client at a time, answers the opening handshake (or refuses it as
// told), and lets the test write raw frames and read the client's frames.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "crypto/crypto.h"

namespace dv::testing {

class WebSocketPeer {
 public:
  explicit WebSocketPeer(const std::filesystem::path& path) : path_(path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
  }
  ~WebSocketPeer() {
    Drop();
    ::close(listener_);
    std::filesystem::remove(path_);
  }

  // Accepts a client and reads its handshake request; false when none came.
  bool Accept(int timeout_ms = 5000) {
    Drop();
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    conn_ = ::accept(listener_, nullptr, nullptr);
    if (conn_ < 0) return false;
    ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    request_.clear();
    while (request_.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(conn_, &c, 1, 0) != 1) return false;
      request_.push_back(c);
    }
    return true;
  }

  std::string Key() const {
    const std::string marker = "Sec-WebSocket-Key: ";
    const auto at = request_.find(marker);
    if (at == std::string::npos) return {};
    return request_.substr(at + marker.size(), request_.find("\r\n", at) - at - marker.size());
  }
  static std::string AcceptFor(const std::string& key) {
    return core::Base64Encode(crypto::SHA1(core::AsBytes(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")));
  }
  const std::string& request() const { return request_; }

  // Completes the handshake; `extra` is written right behind the response.
  void Upgrade(std::string_view extra = "") {
    SendRaw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            AcceptFor(Key()) + "\r\n\r\n" + std::string(extra));
  }

  void SendRaw(std::string_view bytes) { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  static std::string Frame(std::uint8_t first, std::string_view payload, bool masked = false) {
    std::string f(1, static_cast<char>(first));
    const std::uint64_t n = payload.size();
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (n <= 125) {
      f.push_back(static_cast<char>(mask_bit | n));
    } else if (n <= 0xFFFF) {
      f.push_back(static_cast<char>(mask_bit | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n));
    } else {
      f.push_back(static_cast<char>(mask_bit | 127));
      for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
    }
    if (masked) f += std::string(4, '\0');
    f += payload;
    return f;
  }
  void SendText(std::string_view payload) { SendRaw(Frame(0x81, payload)); }

  struct ClientFrame {
    std::uint8_t first = 0;
    std::uint8_t length_byte = 0;  // the second header byte as sent
    std::string payload;           // unmasked
  };
  // The client's next frame; empty when it closed or stayed silent.
  std::optional<ClientFrame> ReadFrame() {
    std::array<std::uint8_t, 2> head;
    if (!readExact(head.data(), 2)) return std::nullopt;
    ClientFrame f{head[0], head[1], {}};
    std::uint64_t n = head[1] & 0x7F;
    if (n == 126 || n == 127) {
      std::array<std::uint8_t, 8> ext;
      const int bytes = n == 126 ? 2 : 8;
      if (!readExact(ext.data(), bytes)) return std::nullopt;
      n = 0;
      for (int i = 0; i < bytes; ++i) n = n << 8 | ext[static_cast<std::size_t>(i)];
    }
    std::array<std::uint8_t, 4> mask{};
    if ((head[1] & 0x80) && !readExact(mask.data(), 4)) return std::nullopt;
    f.payload.resize(n);
    if (!readExact(reinterpret_cast<std::uint8_t*>(f.payload.data()), n)) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
    return f;
  }

  void Drop() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  // Ends the connection in both directions without closing it, so that a thread
  // of the test still reading it sees the end rather than a reused descriptor.
  void Hangup() {
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }

 private:
  bool readExact(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::recv(conn_, out + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  std::filesystem::path path_;
  int listener_ = -1;
  int conn_ = -1;
  std::string request_;
};

}  // namespace dv::testing
