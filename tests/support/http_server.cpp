/*
 * Answers HTTP requests on the loopback interface from a table of scripted replies, using one
 * background thread. The constructor binds the socket and starts serve(), which accepts
 * connections one after another and hands each to answer(). Callers fill the reply table and read
 * the request log while the server runs, so mutex_ guards both; the atomic stopping_ ends the
 * loops at destruction.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace orvel::testing {
namespace {

const char* reason_for(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// One send may take only part of the data, so the rest goes round again. MSG_NOSIGNAL turns a
// client that hung up into an error return, where SIGPIPE would by default end the test process.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        data.remove_prefix(static_cast<size_t>(sent));
    }
}

}  // namespace

HttpServer::HttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 has the kernel pick a free port, which getsockname reads back for url().
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() needs listener_ as soon as it runs.
    thread_ = std::thread([this] { serve(); });
}

// The descriptor is closed only after the join: closed earlier, its number could be reused while
// serve() still polls it.
HttpServer::~HttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

void HttpServer::route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
}

void HttpServer::route(const std::string& path, std::string body, std::string content_type) {
    route(path, Reply{200, std::move(body), {{"Content-Type", std::move(content_type)}}});
}

void HttpServer::redirect(const std::string& from, const std::string& to, int status) {
    route(from, Reply{status, "", {{"Location", to}}});
}

std::string HttpServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<HttpServer::Request> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void HttpServer::serve() {
    while (!stopping_) {
        pollfd poller{listener_, POLLIN, 0};
        // The 100 ms limit lets the loop look at stopping_ even when no client comes.
        if (::poll(&poller, 1, 100) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        answer(client);
        ::close(client);
    }
}

// A client that closes early or stays silent for 2 seconds before its headers end gets no reply
// and no log entry.
void HttpServer::answer(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd poller{client, POLLIN, 0};
        if (::poll(&poller, 1, 2000) <= 0) return;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        request.append(buffer, static_cast<size_t>(got));
    }
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    // The query stays in the path: "GET /a?b=1 HTTP/1.1" gives "/a?b=1", which must match a route
    // exactly.
    std::string path = request.substr(first_space + 1, second_space - first_space - 1);

    Reply reply{404, "not found", {}};
    {
        // The request is logged even if no route matches. The reply is copied so that the lock is
        // released before the delay and the sending, and a slow reply does not block route() or
        // requests().
        std::lock_guard lock(mutex_);
        requests_.push_back({path, request});
        if (auto found = routes_.find(path); found != routes_.end()) reply = found->second;
    }
    if (reply.delay.count() > 0) {
        // Wait in slices so a stopping server does not hang its owner.
        const auto until = std::chrono::steady_clock::now() + reply.delay;
        while (!stopping_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status, reason_for(reply.status));
    if (!reply.omit_length) head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    head += "\r\n";
    send_all(client, head);
    if (reply.close_mid_body) {
        send_all(client, std::string_view(reply.body).substr(0, reply.body.size() / 2));
        return;
    }
    send_all(client, reply.body);
}

}  // namespace orvel::testing
