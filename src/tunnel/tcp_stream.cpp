#include "tunnel/tcp_stream.h"

namespace halvorine {

void SetConnectionOptions(TcpSocket& socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
}

}  // namespace halvorine
