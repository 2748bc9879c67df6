// What the server's translation units share: the server's state, one
// connection's control block, and the two ways a connection is served (plain
// TCP and TLS, each compiled on its own so that the two heavy instantiations of
// Beast build in parallel). Private to net.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/threads.h"
#include "net/server.h"

namespace dv::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One connection's state that other threads may touch.
struct ConnectionControl {
  asio::io_context ioc;
  std::stop_source stop;
  std::mutex mu;
  bool idle = true;
  bool closed = false;
  std::function<void()> close_socket;  // runs on the connection's io_context

  // Ends the waits of the handler in hand (Request::stop): a stream ends, an
  // answer already under way still goes out.
  void Interrupt() { stop.request_stop(); }

  // Closes the connection; with `only_idle`, only when it waits between requests.
  void Close(bool only_idle = false) {
    {
      std::lock_guard lock(mu);
      if (closed || (only_idle && !idle)) return;
      closed = true;
    }
    stop.request_stop();
    asio::post(ioc, [this] {
      if (close_socket) close_socket();
    });
  }
};

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  asio::io_context accept_ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;
  std::string address;

  std::mutex mu;
  std::condition_variable changed;
  std::list<std::shared_ptr<ConnectionControl>> connections;
  int workers = 0;
  // The connections' threads: joined, never detached.
  core::ThreadSet threads;
  int active = 0;
  bool shutting_down = false;

  void Accept();
  void StartConnection(tcp::socket socket);
  // No new connections, and the ones that finish a request close.
  void BeginStop() {
    {
      std::lock_guard lock(mu);
      shutting_down = true;
    }
    asio::post(accept_ioc, [this] {
      boost::system::error_code ignored;
      if (acceptor) acceptor->close(ignored);
    });
    accept_ioc.stop();
  }
};

// Serve one accepted connection until it ends, on the calling thread.
void ServePlain(Server::Impl& server, std::shared_ptr<ConnectionControl> control, tcp::socket socket);
void ServeTLS(Server::Impl& server, std::shared_ptr<ConnectionControl> control, tcp::socket socket);

}  // namespace dv::net
