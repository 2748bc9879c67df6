/*
 * Runs the listener and gives each accepted TCP connection a worker thread of its own. Listen
 * builds the TLS context when options ask for one and binds the acceptor. Serve then runs the
 * accept loop on accept_ioc, where Accept re-arms itself and StartConnection, under mu, registers
 * a ConnectionControl in the shared list and counts a worker. Each worker thread erases its own
 * entry and signals `changed` when it ends. Shutdown and Close both call BeginStop, close
 * connections, wait on `changed` until the worker count is zero, and then join the threads.
 */
#include "net/server.h"

#include <thread>

#include <fmt/core.h>
#include <boost/asio/ssl.hpp>

#include "net/address.h"
#include "net/server_internal.h"

namespace dv::net {

// Arms one asynchronous accept. Its handler arms the next one after each connection, or after a
// timer following a transient error.
void Server::Impl::Accept() {
  acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      // An aborted accept or a closed acceptor means the server is stopping, so the chain of
      // accepts ends here.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(accept_ioc, std::chrono::milliseconds(50));
      // The handler captures the timer's shared pointer, which keeps the timer alive until it
      // fires.
      timer->async_wait([this, timer](auto) {
        if (acceptor->is_open()) Accept();
      });
      return;
    }
    StartConnection(std::move(socket));
    Accept();
  });
}

void Server::Impl::StartConnection(tcp::socket socket) {
  auto control = std::make_shared<ConnectionControl>();
  // The shutting_down check and the insertion share one lock, so a connection accepted during a
  // stop is dropped rather than missed by Shutdown or Close.
  std::lock_guard lock(mu);
  if (shutting_down) return;
  connections.push_back(control);
  // A std::list iterator stays valid while other entries come and go, so the thread can later
  // erase exactly its own entry.
  const auto handle = std::prev(connections.end());
  ++workers;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const auto protocol = socket.local_endpoint(ignored).protocol();
  // The descriptor is released from the accepting socket and re-adopted inside the thread on the
  // connection's own io_context, so each connection runs its own event loop.
  const auto raw = socket.release(ignored);
  threads.Start([this, control, handle, raw, protocol]() mutable {
    tcp::socket own(control->ioc);
    boost::system::error_code ec;
    own.assign(protocol, raw, ec);
    if (!ec) {
      if (tls) {
        ServeTLS(*this, control, std::move(own));
      } else {
        ServePlain(*this, control, std::move(own));
      }
    }
    // This runs on every path, including a failed assign, so the worker count drops and waiters on
    // `changed` wake.
    std::lock_guard lock(mu);
    connections.erase(handle);
    --workers;
    changed.notify_all();
  });
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
}

Server::~Server() { Close(); }

Result<void> Server::Listen(std::string_view address) {
  auto endpoint = ResolveListenAddress(address);
  if (!endpoint) return Failf("listen tcp {}: {}", address, endpoint.error().message());
  try {
    if (impl_->options.tls) {
      impl_->tls.emplace(asio::ssl::context::tls_server);
      auto& ctx = *impl_->tls;
      ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      ctx.use_certificate_chain(asio::buffer(impl_->options.tls->certificate_pem));
      ctx.use_private_key(asio::buffer(impl_->options.tls->private_key_pem), asio::ssl::context::pem);
    }
    tcp::acceptor acceptor(impl_->accept_ioc);
    acceptor.open(endpoint->protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(*endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    const auto bound = acceptor.local_endpoint();
    impl_->address = FormatEndpoint(bound.address().to_string(), bound.port());
    impl_->acceptor.emplace(std::move(acceptor));
  } catch (const boost::system::system_error& e) {
    // Two common bind errors get fixed wording; any other error passes the system message through.
    const std::string what = e.code() == asio::error::address_in_use  ? "bind: address already in use"
                             : e.code() == asio::error::access_denied ? "bind: permission denied"
                                                                      : e.code().message();
    return Failf("listen tcp {}: {}", address, what);
  }
  return {};
}

std::string Server::Address() const { return impl_->address; }

Result<void> Server::Serve() {
  if (!impl_->acceptor) return Fail("server is not listening");
  impl_->Accept();
  impl_->accept_ioc.run();
  // Stopped: the listener closes now, not when the server is destroyed, so that
  // nobody's connection waits in its queue for an answer that never comes. (The
  // close posted by the stop may not have run before the loop ended.)
  boost::system::error_code ignored;
  impl_->acceptor->close(ignored);
  return {};
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->BeginStop();
  std::unique_lock lock(impl_->mu);
  // Idle connections close now; busy ones see their stop token (streams end)
  // and close after the answer in hand (shutting_down).
  for (auto& c : impl_->connections) {
    c->Close(/*only_idle=*/true);
    c->Interrupt();
  }
  // wait_until returns the predicate's value, so in_time is false only when the deadline passed
  // with workers still running.
  const bool in_time = impl_->changed.wait_until(lock, deadline, [&] { return impl_->workers == 0; });
  if (!in_time) {
    for (auto& c : impl_->connections) c->Close();
    // After every connection has been forced closed, this waits without a limit, because the
    // threads must finish before JoinAll.
    impl_->changed.wait(lock, [&] { return impl_->workers == 0; });
  }
  lock.unlock();
  // The join happens outside the lock because a finishing thread still holds mu while it signals.
  impl_->threads.JoinAll();
  if (!in_time) return Fail("context deadline exceeded");
  return {};
}

void Server::Close() {
  impl_->BeginStop();
  std::unique_lock lock(impl_->mu);
  for (auto& c : impl_->connections) c->Close();
  // Unlike Shutdown, there is no deadline here: every connection has already been closed, so this
  // waits for their threads to leave.
  impl_->changed.wait(lock, [&] { return impl_->workers == 0; });
  lock.unlock();
  impl_->threads.JoinAll();
}

}  // namespace dv::net
