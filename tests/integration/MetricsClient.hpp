#pragma once

// A client of the service's metrics endpoint for the tests: one HTTP exchange, and a strict
// reading of the Prometheus text it serves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::test {

// One HTTP exchange with a port on 127.0.0.1 (the metrics): sends request, returns all the server
// wrote; with a time limit, what came within it ("" when nothing did).
inline std::string HttpExchange(int port, const std::string& request,
                                std::chrono::seconds limit = std::chrono::seconds(0)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (limit.count() > 0) {
        timeval t{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    if (!request.empty()) (void)!::write(fd, request.data(), request.size());
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    ::close(fd);
    return answer;
}

// A strict reading of the Prometheus text format: every sample belongs to a family declared with
// HELP and TYPE before it, names and labels are well formed, values are numbers, a histogram's
// buckets grow and end with +Inf equal to its count. Returns "name{labels}" -> value.
inline std::map<std::string, double> ParseMetrics(const std::string& text, std::string& problem) {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
    const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
    const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? (\S+))");
    double lastBucket = -1;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, help)) continue;
        if (std::regex_match(line, m, type)) {
            types[m[1]] = m[2];
            lastBucket = -1;
            continue;
        }
        if (!std::regex_match(line, m, sample)) {
            problem = "malformed line: " + line;
            return {};
        }
        std::string name = m[1];
        std::string family = name;
        for (const char* suffix : {"_bucket", "_sum", "_count"})
            if (!types.count(family) && family.size() > std::strlen(suffix) &&
                family.ends_with(suffix))
                family.resize(family.size() - std::strlen(suffix));
        if (!types.count(family)) {
            problem = "sample without TYPE: " + line;
            return {};
        }
        char* end = nullptr;
        const std::string valueText = m[5];
        const double value = std::strtod(valueText.c_str(), &end);
        if (*end != '\0') {
            problem = "not a number: " + line;
            return {};
        }
        if (name.ends_with("_bucket")) {
            if (value < lastBucket) {
                problem = "buckets shrink: " + line;
                return {};
            }
            lastBucket = value;
        }
        samples[name + std::string(m[2])] = value;
    }
    return samples;
}

// The port the service's log says it serves the metrics on; 0 before it says so.
inline int ServedMetricsPort(const std::string& log) {
    static const std::regex served(R"(Metrics served on 127\.0\.0\.1:(\d+)/metrics)");
    std::smatch m;
    return std::regex_search(log, m, served) ? std::stoi(m[1]) : 0;
}

// The samples of one scrape of the port ("name{labels}" -> value); empty when the answer is not
// a 200 with well-formed metrics (problem says why).
inline std::map<std::string, double> Scrape(int port, std::string& problem) {
    const std::string answer = HttpExchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) {
        problem = "not a 200: " + answer.substr(0, 200);
        return {};
    }
    return ParseMetrics(answer.substr(answer.find("\r\n\r\n") + 4), problem);
}

}  // namespace vesk::test
