/*
 * Performs the client side of a SOCKS 4 or 5 handshake as a chain of asynchronous write-then-read
 * steps on one socket. Each Send method fills Out and names the On method that will check the
 * reply in In; that method either starts the next step or ends the chain through Finish. SOCKS 4
 * takes one round trip, while SOCKS 5 goes through greeting, optional authentication and connect,
 * then reads the rest of a variable-length reply. The two buffers are shared by all steps, which
 * works because a step starts only after the previous read has completed. Failures reach the
 * handler as TSocksError values or as the socket's own error codes.
 */
#include "core/SocksClient.hpp"

#include <array>
#include <memory>
#include <vector>

namespace vesk {
namespace {

class TSocksCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "socks"; }
    std::string message(int code) const override {
        switch (static_cast<TSocksError>(code)) {
            case TSocksError::BadReply:
                return "the proxy did not answer in SOCKS";
            case TSocksError::Rejected4:
                return "SOCKS 4 request rejected by the proxy";
            case TSocksError::NoMethod:
                return "SOCKS 5 proxy accepts none of our methods";
            case TSocksError::AuthFailed:
                return "SOCKS 5 authentication failed";
            case TSocksError::ConnectFailed:
                return "SOCKS 5 proxy could not connect to the server";
            case TSocksError::BadCredentials:
                return "SOCKS user name or password too long";
            case TSocksError::NotIPv4:
                return "SOCKS 4 needs an IPv4 server address";
        }
        return "SOCKS error";
    }
};

using tcp = asio::ip::tcp;

// One handshake in flight; each step keeps it alive through its completion handler.
class THandshake : public std::enable_shared_from_this<THandshake> {
  public:
    THandshake(tcp::socket& socket, TSocksRequest request, TSocksHandler handler)
        : Socket(socket), Request(std::move(request)), Handler(std::move(handler)) {}

    // A request that fails its checks before any I/O, such as SOCKS 4 with an unspecified address,
    // calls the handler from inside this call, so the caller must be ready for it before
    // AsyncSocksHandshake returns.
    void Start() {
        if (Request.Level == 4)
            SendSocks4();
        else
            SendGreeting();
    }

  private:
    void Finish(std::error_code ec) {
        // Moving the handler to a local lets its captures go when this call ends, even though the
        // handshake object may live a little longer.
        auto handler = std::move(Handler);
        handler(ec);
    }

    // Writes Out, then reads exactly n bytes into In and continues with next.
    template <class Next>
    void Exchange(std::size_t n, Next next) {
        // The captured self keeps Out and the handshake alive until the write completes;
        // asio::buffer only points at the bytes, so Out must not change before then.
        auto self = shared_from_this();
        asio::async_write(Socket, asio::buffer(Out),
                          [self, n, next](std::error_code ec, std::size_t) mutable {
                              if (ec) return self->Finish(ec);
                              self->Read(n, next);
                          });
    }

    template <class Next>
    void Read(std::size_t n, Next next) {
        auto self = shared_from_this();
        // In is exactly n bytes long when next runs, so a step may index only below the count it
        // asked for.
        In.resize(n);
        asio::async_read(Socket, asio::buffer(In), [self, next](std::error_code ec, std::size_t) {
            // A proxy that closes the connection before sending n bytes counts as a bad reply;
            // other read errors, and all write errors, pass through unchanged.
            if (ec == asio::error::eof) ec = TSocksError::BadReply;
            if (ec) return self->Finish(ec);
            (self.get()->*next)();
        });
    }

    void SendSocks4() {
        if (Request.Address.is_unspecified()) return Finish(TSocksError::NotIPv4);
        const auto ip = Request.Address.to_bytes();
        // The port goes out high byte first: 5050 is 0x13BA, sent as 19 and 186. With the address
        // and the closing zero the request is 9 bytes.
        Out = {4, 1, static_cast<std::uint8_t>(Request.Port >> 8),
               static_cast<std::uint8_t>(Request.Port & 0xFF)};
        Out.insert(Out.end(), ip.begin(), ip.end());
        Out.push_back(0);  // empty user id
        Exchange(8, &THandshake::OnSocks4Reply);
    }

    void OnSocks4Reply() {
        if (In[0] != 0) return Finish(TSocksError::BadReply);
        // In a SOCKS 4 reply the first byte is 0 and the second is 90 when the request is granted;
        // other codes are reported as Rejected4.
        Finish(In[1] == 90 ? std::error_code{} : make_error_code(TSocksError::Rejected4));
    }

    void SendGreeting() {
        if (Request.Auth)
            Out = {5, 2, 0x00, 0x02};
        else
            Out = {5, 1, 0x00};
        Exchange(2, &THandshake::OnMethod);
    }

    void OnMethod() {
        if (In[0] != 5) return Finish(TSocksError::BadReply);
        if (In[1] == 0x00) return SendConnect();
        // Method 2 is accepted only if it was offered; a proxy that picks it unasked ends in
        // NoMethod.
        if (In[1] == 0x02 && Request.Auth) return SendAuth();
        Finish(TSocksError::NoMethod);
    }

    void SendAuth() {
        // Each length travels in a single byte. The check comes only after the proxy has chosen
        // password authentication, so overlong credentials do no harm with a proxy that asks for
        // none.
        if (Request.Username.size() > 255 || Request.Password.size() > 255)
            return Finish(TSocksError::BadCredentials);
        Out = {1, static_cast<std::uint8_t>(Request.Username.size())};
        Out.insert(Out.end(), Request.Username.begin(), Request.Username.end());
        Out.push_back(static_cast<std::uint8_t>(Request.Password.size()));
        Out.insert(Out.end(), Request.Password.begin(), Request.Password.end());
        Exchange(2, &THandshake::OnAuth);
    }

    void OnAuth() {
        std::fill(Out.begin(), Out.end(), 0);  // do not keep the password around
        if (In[0] != 1) return Finish(TSocksError::BadReply);
        if (In[1] != 0) return Finish(TSocksError::AuthFailed);
        SendConnect();
    }

    void SendConnect() {
        Out = {5, 1, 0};
        std::error_code ec;
        // An error here just means that Host is not a literal address, and it is then sent as a
        // name for the proxy to resolve.
        const auto address = asio::ip::make_address(Request.Host, ec);
        if (!ec && address.is_v4()) {
            const auto b = address.to_v4().to_bytes();
            Out.push_back(1);
            Out.insert(Out.end(), b.begin(), b.end());
        } else if (!ec && address.is_v6()) {
            const auto b = address.to_v6().to_bytes();
            Out.push_back(4);
            Out.insert(Out.end(), b.begin(), b.end());
        } else {
            // The name is preceded by a one-byte length, so it must have 1 to 255 bytes.
            if (Request.Host.empty() || Request.Host.size() > 255)
                return Finish(TSocksError::ConnectFailed);
            Out.push_back(3);
            Out.push_back(static_cast<std::uint8_t>(Request.Host.size()));
            Out.insert(Out.end(), Request.Host.begin(), Request.Host.end());
        }
        Out.push_back(static_cast<std::uint8_t>(Request.Port >> 8));
        Out.push_back(static_cast<std::uint8_t>(Request.Port & 0xFF));
        // Version, reply, reserved, address type and the first byte of the bound address.
        Exchange(5, &THandshake::OnConnectReply);
    }

    void OnConnectReply() {
        if (In[0] != 5) return Finish(TSocksError::BadReply);
        if (In[1] != 0) return Finish(TSocksError::ConnectFailed);
        // One address byte was already read as In[4], hence the minus 1. IPv4 leaves 5 bytes and
        // IPv6 leaves 17. For a name, In[4] is its length, so a 9-byte name leaves 11.
        std::size_t rest = 0;  // bytes of the bound address still unread, plus the port
        switch (In[3]) {
            case 1:
                rest = 4 - 1 + 2;
                break;
            case 4:
                rest = 16 - 1 + 2;
                break;
            case 3:
                rest = std::size_t{In[4]} + 2;
                break;
            default:
                return Finish(TSocksError::BadReply);
        }
        // The bound address is not used, but it must be read off the socket, or its bytes would
        // appear at the start of the target's stream.
        Read(rest, &THandshake::OnBound);
    }

    void OnBound() { Finish({}); }

    tcp::socket& Socket;
    TSocksRequest Request;
    TSocksHandler Handler;
    std::vector<std::uint8_t> Out;
    std::vector<std::uint8_t> In;
};

}  // namespace

const std::error_category& SocksCategory() {
    // Error categories compare by address, so every code must refer to this single instance.
    static const TSocksCategory category;
    return category;
}

std::error_code make_error_code(TSocksError e) {
    return {static_cast<int>(e), SocksCategory()};
}

void AsyncSocksHandshake(asio::ip::tcp::socket& socket, TSocksRequest request,
                         TSocksHandler handler) {
    // The object must be owned by a shared_ptr before Start, because the steps call
    // shared_from_this. This temporary pointer ends with the statement, and the pending completion
    // handler then holds the only reference.
    std::make_shared<THandshake>(socket, std::move(request), std::move(handler))->Start();
}

}  // namespace vesk
