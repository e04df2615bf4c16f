#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include <asio.hpp>

namespace vesk {

// What a SOCKS client asks its proxy for.
struct TSocksRequest {
    int Level = 5;                 // 4 or 5
    std::string Host;              // target host; SOCKS 5 passes names on to the proxy
    std::uint16_t Port = 0;        // target port
    asio::ip::address_v4 Address;  // SOCKS 4 target (SOCKS 4 carries only an IPv4 address)
    bool Auth = false;             // SOCKS 5 username/password (RFC 1929)
    std::string Username;
    std::string Password;  // never logged
};

// Errors a proxy can answer with.
enum class TSocksError {
    BadReply = 1,    // the proxy spoke something that is not SOCKS
    Rejected4,       // SOCKS 4 request rejected or failed
    NoMethod,        // SOCKS 5: no acceptable authentication method
    AuthFailed,      // SOCKS 5: username/password refused
    ConnectFailed,   // SOCKS 5: the proxy could not connect to the target
    BadCredentials,  // user name or password longer than 255 bytes
    NotIPv4,         // SOCKS 4 with a target that has no IPv4 address
};
const std::error_category& SocksCategory();
std::error_code make_error_code(TSocksError e);

using TSocksHandler = std::function<void(std::error_code)>;

// Runs the client side of a SOCKS 4 or SOCKS 5 (RFC 1928/1929) handshake on a socket already
// connected to the proxy. The handler gets no error once the proxy has connected to the target;
// from then on the socket carries the target's stream. The socket must outlive the handshake.
void AsyncSocksHandshake(asio::ip::tcp::socket& socket, TSocksRequest request,
                         TSocksHandler handler);

}  // namespace vesk

template <>
struct std::is_error_code_enum<vesk::TSocksError> : std::true_type {};
