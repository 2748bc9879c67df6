/*
 * Wires the program's trust decisions into OpenSSL client contexts through ex-data slots. A pinned
 * context carries a PeerCheck, and a verifying context carries a marker. A connection may carry a
 * recorded failure and an expected host name, and all of these are freed with their owner. On a
 * pinned context, VerifyCertificate replaces chain building and runs the check during the
 * handshake, keeping its error on the connection; VerifyPeer later reports that error or runs the
 * check on the presented certificate. SetServerName must run before the handshake, and
 * ProbeHandshake strings all of this together over one non-blocking socket.
 */
#include "crypto/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "crypto/openssl_util.h"

namespace dv::crypto {
namespace {

// Free callbacks for the owning slots. The library calls them when the context or connection is
// freed, so each stored object is deleted with its owner.
void FreeCheck(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<PeerCheck*>(ptr); }
void FreeFailure(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Error*>(ptr); }
void FreeHost(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

// Where a context keeps its check and a connection the check's failure; both
// are freed together with their owner.
int CheckIndex() {
  // A function-local static allocates the index on the first call, thread-safely under C++
  // initialisation rules; every later call returns the same index.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCheck);
  return index;
}
int FailureIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeFailure);
  return index;
}

// A verifying context carries this marker; a connection of one carries the host
// its certificate must name.
constexpr char kVerifyingMarker = 'v';
int VerifyingIndex() {
  // No free callback here: the slot holds the address of a static marker, which must never be
  // deleted.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
int HostIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHost);
  return index;
}

bool Verifying(const SSL* ssl) {
  const SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  // The slot is compared by address, not by the character's value, so only a context set up by
  // CreateVerifying matches.
  return ctx != nullptr && SSL_CTX_get_ex_data(ctx, VerifyingIndex()) == &kVerifyingMarker;
}

const PeerCheck* CheckOf(const SSL* ssl) {
  const SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  if (ctx == nullptr) return nullptr;
  return static_cast<const PeerCheck*>(SSL_CTX_get_ex_data(ctx, CheckIndex()));
}

const Error* FailureOf(const SSL* ssl) { return static_cast<const Error*>(SSL_get_ex_data(ssl, FailureIndex())); }

void RecordFailure(SSL* ssl, Error failure) {
  // A stored failure is deleted before the new one is stored, so the latest failure is the one
  // VerifyPeer reports and nothing is left behind.
  delete static_cast<Error*>(SSL_get_ex_data(ssl, FailureIndex()));
  SSL_set_ex_data(ssl, FailureIndex(), new Error(std::move(failure)));
}

// A null leaf reaches the check as null, so the check itself decides about a server without a
// certificate. Otherwise the leaf is wrapped with a reference of its own, leaving the library's
// ownership of leaf as it was.
Result<void> RunCheck(const SSL* ssl, X509* leaf) {
  const PeerCheck* check = CheckOf(ssl);
  // A context without its check trusts nobody.
  if (check == nullptr || !*check) return Fail("server certificate check missing");
  if (leaf == nullptr) return (*check)(nullptr);
  const Certificate cert = Certificate::FromNative(leaf);
  return (*check)(&cert);
}

// Replaces the library's chain building and name matching: the program's check
// on the first presented certificate is the whole trust decision.
int VerifyCertificate(X509_STORE_CTX* store, void*) {
  // The connection is found through the store context's standard slot. Without it there is no
  // check to run, so the chain is rejected.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  // get0_cert is the certificate being verified, the first one the server sent; the rest of the
  // chain is never looked at.
  auto result = RunCheck(ssl, X509_STORE_CTX_get0_cert(store));
  if (result) {
    // Setting X509_V_OK makes SSL_get_verify_result report success for this connection.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // The check's own error is kept on the connection for VerifyPeer, while the generic
  // application-verification code is what the library reports as it aborts the handshake.
  RecordFailure(ssl, std::move(result).error());
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

struct SSLDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BIODeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};

bool LooksLikeIP(std::string_view host) {
  return host.find(':') != std::string_view::npos || host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Makes `host` the name the server's certificate must carry. A name the library
// cannot take is kept as the connection's failure, so that it is refused rather
// than let through unchecked.
void ExpectHost(SSL* ssl, const std::string& host) {
  // The stored host string is what VerifiedChain checks for, to tell whether a host was ever set.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, HostIndex()));
  SSL_set_ex_data(ssl, HostIndex(), new std::string(host));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must cover a whole label: "*.a.test" can match, but "w*.a.test" never does.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool set = LooksLikeIP(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                     : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  // Clears whatever the setter queued, so it cannot surface later as the reason for an unrelated
  // error.
  ERR_clear_error();
  if (set) return;
  RecordFailure(ssl, Error(fmt::format("certificate verify failed: invalid host name \"{}\"", host)));
  // A verify callback returning 0 rejects every certificate. The handshake therefore aborts, and
  // VerifyPeer reports the recorded invalid-host failure.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 0; });
}

// The library's verification of a connection of a verifying context, in words.
Result<void> VerifiedChain(const SSL* ssl, bool completed) {
  // A recorded failure comes first because it is more specific than the library's verify result
  // code.
  if (const Error* failure = FailureOf(ssl)) return Fail(*failure);
  const long result = SSL_get_verify_result(ssl);
  if (result != X509_V_OK) return Failf("certificate verify failed: {}", X509_verify_cert_error_string(result));
  // An incomplete handshake whose verify result is fine failed for another reason, and that error
  // should be the one reported.
  if (!completed) return {};
  // A connection never given SetServerName had no name to match, so it is refused even though its
  // chain verified.
  if (SSL_get_ex_data(ssl, HostIndex()) == nullptr) return Fail("certificate verify failed: no host name to check");
  if (SSL_get0_peer_certificate(ssl) == nullptr) return Fail("server certificate missing");
  return {};
}

}  // namespace

Result<void> ConfigureClient(NativeContext* ctx, PeerCheck check) {
  // An empty std::function counts as missing, just like a null context.
  if (ctx == nullptr || !check) return Fail("tls client configuration: no context or check");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Fail(detail::LibraryError("tls client configuration"));
  }
  // The context takes ownership. A check already stored is deleted and replaced, and FreeCheck
  // deletes the last one together with the context.
  auto* owned = new PeerCheck(std::move(check));
  delete static_cast<PeerCheck*>(SSL_CTX_get_ex_data(ctx, CheckIndex()));
  if (SSL_CTX_set_ex_data(ctx, CheckIndex(), owned) != 1) {
    delete owned;
    return Fail(detail::LibraryError("tls client configuration"));
  }
  // SSL_VERIFY_PEER makes a rejected certificate abort the handshake, and the cert-verify callback
  // replaces the library's whole chain verification.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyCertificate, nullptr);
  return {};
}

Result<void> VerifyPeer(NativeConnection* ssl, bool completed) {
  if (ssl == nullptr) return Fail("server certificate missing");
  // Verifying contexts report through the library's verify result, pinned contexts through the
  // check.
  if (Verifying(ssl)) return VerifiedChain(ssl, completed);
  if (const Error* failure = FailureOf(ssl)) return Fail(*failure);
  if (!completed) return {};
  // The check runs once more on whatever was presented, null included. With no certificate the
  // callback never ran, so this is the only place that case is judged.
  return RunCheck(ssl, SSL_get0_peer_certificate(ssl));
}

void RetainContext(NativeContext* context) { SSL_CTX_up_ref(context); }

void SetServerName(NativeConnection* connection, const std::string& host) {
  // SNI carries DNS names only, so addresses are not sent.
  if (!LooksLikeIP(host)) SSL_set_tlsext_host_name(connection, host.c_str());
  // Only verifying contexts match a host name; on a pinned context the check alone decides.
  if (Verifying(connection)) ExpectHost(connection, host);
}

bool HasPendingBytes(const NativeConnection* connection) { return SSL_pending(connection) > 0; }

Result<TLSClientContext> TLSClientContext::Create(PeerCheck check) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail(detail::LibraryError("tls client context"));
  // The shared_ptr owns the context from here, so every early return, including those through
  // DV_TRY, frees it.
  std::shared_ptr<NativeContext> owned(ctx, SSL_CTX_free);
  DV_TRY(ConfigureClient(ctx, std::move(check)));
  return TLSClientContext(std::move(owned));
}

Result<TLSClientContext> TLSClientContext::CreateVerifying(const std::vector<Certificate>& authorities) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail(detail::LibraryError("tls client context"));
  std::shared_ptr<NativeContext> owned(ctx, SSL_CTX_free);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Fail(detail::LibraryError("tls client configuration"));
  }
  // With no authorities, the system's default trust locations are loaded; otherwise only the given
  // certificates are trusted, as the new context's store starts empty.
  if (authorities.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return Fail(detail::LibraryError("tls system authorities"));
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const Certificate& authority : authorities) {
      // The store takes its own reference to each certificate, so the Certificate handles need not
      // outlive the context.
      if (X509_STORE_add_cert(store, static_cast<X509*>(authority.native_handle())) != 1) {
        return Fail(detail::LibraryError("tls authorities"));
      }
    }
    // Whoever names their own authorities trusts each of them as it is, also
    // one that is not self-signed (an intermediate, or the server's own).
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  }
  // const_cast only fits the marker into the void* slot; it is compared by address and never
  // written.
  if (SSL_CTX_set_ex_data(ctx, VerifyingIndex(), const_cast<char*>(&kVerifyingMarker)) != 1) {
    return Fail(detail::LibraryError("tls client configuration"));
  }
  // No cert-verify callback is set here, so the library's own chain and host-name checks run.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return TLSClientContext(std::move(owned));
}

Result<void> ProbeHandshake(const TLSClientContext& context,
                            std::string_view host,
                            std::uint16_t port,
                            core::Duration timeout) {
  // An IPv6 literal needs brackets to set the port apart: "::1" with 443 becomes "[::1]:443",
  // while "srv.test" becomes "srv.test:443".
  const std::string address =
      host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  // Rounded up to whole seconds with a floor of one, so 1500 ms gives 2 and 0 gives 1. The
  // deadline is fixed before dialing, so the handshake only gets the time the connect left over.
  const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(timeout).count());
  const std::time_t deadline = std::time(nullptr) + static_cast<std::time_t>(seconds);

  // Clears stale errors from earlier work, which would otherwise be reported as this probe's
  // reason.
  ERR_clear_error();
  std::unique_ptr<BIO, BIODeleter> connection(BIO_new_connect(address.c_str()));
  if (!connection) return Fail(detail::LibraryError(fmt::format("dial {}", address)));
  // Non-blocking mode lets both the connect and the handshake be bounded in time.
  BIO_set_nbio(connection.get(), 1);
  if (BIO_do_connect_retry(connection.get(), static_cast<int>(seconds), 10) != 1) {
    return Fail(detail::LibraryError(fmt::format("dial {}", address)));
  }

  std::unique_ptr<SSL, SSLDeleter> ssl(SSL_new(context.native_handle()));
  if (!ssl) return Fail(detail::LibraryError("tls handshake"));
  // SSL_set_bio gives the BIO to the connection, so the unique_ptr lets go of it. The raw pointer
  // stays valid for BIO_wait while ssl lives.
  BIO* bio = connection.release();
  SSL_set_bio(ssl.get(), bio, bio);
  // Set before the handshake so that SNI and the expected host are already in place.
  SetServerName(ssl.get(), std::string(host));
  SSL_set_connect_state(ssl.get());

  for (;;) {
    const int rc = SSL_do_handshake(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Waits until the socket is ready or the deadline passes. Anything but 1 is reported as a
      // time-out.
      const int ready = BIO_wait(bio, deadline, 10);
      if (ready == 1) continue;
      ERR_clear_error();
      return Fail("tls handshake: timed out");
    }
    // A failed handshake is first checked for a check or verification error, which says more than
    // the library's generic reason.
    if (auto verified = VerifyPeer(ssl.get(), false); !verified) {
      ERR_clear_error();
      return verified;
    }
    Error failure = detail::LibraryError("tls handshake");
    // When the queue was empty, the message is the bare context; that case is reported as a closed
    // connection.
    if (failure.message() == "tls handshake") failure = Error("tls handshake: connection closed");
    return Fail(std::move(failure));
  }
  // completed=true adds the checks after the handshake: a missing certificate and, on verifying
  // contexts, a missing host.
  auto verified = VerifyPeer(ssl.get(), true);
  // Sends a close notify without waiting for the peer's. The connection is freed right after, and
  // the verification result is what gets returned.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return verified;
}

}  // namespace dv::crypto
