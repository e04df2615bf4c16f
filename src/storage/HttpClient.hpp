#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace vesk {

// An HTTP exchange that failed: network, time-out, an answer over its size cap, a stop request.
class EHttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct THttpAnswer {
    long Status = 0;
    std::string Body;
};

// One HTTP exchange with libcurl (http and https only): a GET (redirects followed), or a POST
// of postBody, that ends by the deadline or when stop is asked for. A transport error or a body
// larger than maxBytes throws EHttpError; any HTTP status is returned.
THttpAnswer HttpTransfer(const std::string& url, const std::string* postBody,
                         const std::vector<std::string>& headers,
                         std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                         std::size_t maxBytes);

// Text made safe inside a URL's query: every byte but letters, digits and "-._~" as %XX.
std::string UrlEncode(std::string_view text);

}  // namespace vesk
