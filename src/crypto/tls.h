// TLS client contexts: those whose trust decision is made by the program itself,
// and those that verify servers the standard way.
//
// A pinned context (Create) speaks TLS 1.2 or later and replaces the library's
// chain and host-name verification by one PeerCheck. The check runs during the
// handshake, on the first certificate the server presents; when it fails the
// handshake is aborted and the check's own error is kept on the connection, where
// VerifyPeer finds it. A server that presents no certificate at all is only
// visible after the handshake, so every user of the context calls VerifyPeer
// once the handshake is done or has failed.
//
// A verifying context (CreateVerifying) speaks TLS 1.2 or later and accepts a
// server only when its chain leads to a trusted authority, every certificate of
// it is within its validity, and the end certificate names the host the
// connection was made for (SetServerName). Its users call VerifyPeer as well:
// that is where a failed verification is told in words, and where a connection
// that was never given a host name is refused.
//
// The context is handed to network code as the library's native handle
// (SSL_CTX*, declared here without the library's headers); the check travels
// inside it, so it stays valid for as long as the native context lives,
// whoever owns that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "crypto/x509.h"

// The library's own handle types, so that no OpenSSL header leaves this package.
struct ssl_ctx_st;
struct ssl_st;

namespace dv::crypto {

using NativeContext = ::ssl_ctx_st;  // SSL_CTX
using NativeConnection = ::ssl_st;   // SSL

// Decides whether the server may be trusted; `leaf` is null when the server
// presented no certificate.
using PeerCheck = std::function<Result<void>(const Certificate* leaf)>;

// Puts TLS 1.2 as the lowest version and `check` as the only trust decision on an
// existing client context (SSL_CTX*).
Result<void> ConfigureClient(NativeContext* context, PeerCheck check);

// The outcome of the peer check for a connection (SSL*) whose handshake has run:
// the check's error when it aborted the handshake; after a `completed`
// handshake, the check applied to the certificate the server presented (or to
// none). A handshake that failed for another reason (a time-out, a peer that
// does not speak TLS) passes here, so that its own error is the one told.
// On a verifying context: the verification's failure ("certificate verify
// failed: hostname mismatch"), and after a completed handshake also a server
// without a certificate or a connection that was never given a host name.
Result<void> VerifyPeer(NativeConnection* connection, bool completed);

// Takes one more reference on `context`, for an owner that frees it on its own.
void RetainContext(NativeContext* context);
// Names `host` to the server (SNI) unless it is an IP address. On a verifying
// context it is also the name (or IP address) the server's certificate must
// carry.
void SetServerName(NativeConnection* connection, const std::string& host);
// Whether the connection holds decrypted bytes not read yet.
bool HasPendingBytes(const NativeConnection* connection);

class TLSClientContext {
 public:
  static Result<TLSClientContext> Create(PeerCheck check);
  // A verifying context that trusts the system's authorities, or, when
  // `authorities` is not empty, those certificates and no others; any of them
  // may be the anchor of a chain, a server's own certificate included.
  static Result<TLSClientContext> CreateVerifying(const std::vector<Certificate>& authorities = {});

  // Shared by every copy of this context.
  NativeContext* native_handle() const { return context_.get(); }

 private:
  explicit TLSClientContext(std::shared_ptr<NativeContext> context) : context_(std::move(context)) {}
  std::shared_ptr<NativeContext> context_;
};

// Opens a TCP connection to host:port, completes a TLS handshake, verifies the
// peer and closes again, all within `timeout`. The peer check's error is returned
// as it is; other failures read "tls handshake: <reason>" or "dial <host:port>:
// <reason>". For diagnostics and tests; long-lived connections belong to the
// network layer.
Result<void> ProbeHandshake(const TLSClientContext& context,
                            std::string_view host,
                            std::uint16_t port,
                            core::Duration timeout);

}  // namespace dv::crypto
