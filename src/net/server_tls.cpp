// The server's connections over TLS.
#include "net/connection.h"

namespace dv::net {

void ServeTLS(Server::Impl& server, std::shared_ptr<ConnectionControl> control, tcp::socket socket) {
  using Stream = serving::beast::ssl_stream<serving::beast::tcp_stream>;
  // The TLS stream wraps the accepted socket with the server's shared SSL context, which Listen
  // created when TLS was configured.
  serving::Connection<Stream> conn(server, std::move(control), Stream(std::move(socket), *server.tls));
  conn.Run();
}

}  // namespace dv::net
