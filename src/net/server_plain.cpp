// The server's connections over plain TCP.
#include "net/connection.h"

namespace dv::net {

void ServePlain(Server::Impl& server, std::shared_ptr<ConnectionControl> control, tcp::socket socket) {
  serving::Connection<serving::beast::tcp_stream> conn(
      server, std::move(control), serving::beast::tcp_stream(std::move(socket)));
  conn.Run();
}

}  // namespace dv::net
