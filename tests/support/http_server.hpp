#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::testing {

// A small HTTP/1.1 server on 127.0.0.1 for tests: each path answers with a
// scripted response, one connection at a time, "Connection: close".
class HttpServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::chrono::milliseconds delay{0};  // before the status line
        bool close_mid_body = false;         // announce the full length, send half, close
        bool omit_length = false;            // no Content-Length: the body ends where the connection does
    };

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(const std::string& path, Reply reply);
    void route(const std::string& path, std::string body, std::string content_type = "application/octet-stream");
    void redirect(const std::string& from, const std::string& to, int status = 302);

    std::string url(const std::string& path) const;
    std::uint16_t port() const { return port_; }

    // Requests seen so far: "GET /path" plus the request's header lines.
    struct Request {
        std::string path;
        std::string raw;
    };
    std::vector<Request> requests() const;
    std::size_t request_count() const;

private:
    void serve();
    void answer(int client);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace orvel::testing
