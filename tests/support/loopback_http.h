// A tiny HTTP server on 127.0.0.1 for the configuration-request tests: it records each
// request and answers with a canned body, or holds the connection open without answering.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class loopback_http {
  public:
    struct request {
        std::string head; // request line and headers
        std::string body;
    };

    // answer: the reply body; hang: accept and read, but never answer.
    explicit loopback_http(std::string answer, bool hang = false) : answer_(std::move(answer)), hang_(hang) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, (sockaddr *)&addr, sizeof addr) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, (sockaddr *)&addr, &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~loopback_http() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    loopback_http(const loopback_http &) = delete;
    loopback_http &operator=(const loopback_http &) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<request> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // A loopback port with nothing listening on it (bound, then released).
    static int closed_port() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = 0;
        if (bind(fd, (sockaddr *)&addr, sizeof addr) == 0 && getsockname(fd, (sockaddr *)&addr, &len) == 0)
            port = ntohs(addr.sin_port);
        close(fd);
        return port;
    }

  private:
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 50) > 0;
    }

    void serve() {
        while (!stop_) {
            if (!readable(fd_)) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            close(c);
        }
    }

    void handle(int c) {
        std::string data;
        size_t body_at = std::string::npos, want = 0;
        while (!stop_) {
            if (body_at != std::string::npos && data.size() >= body_at + want) break;
            if (!readable(c)) continue;
            char buf[4096];
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) return;
            data.append(buf, (size_t)n);
            if (body_at == std::string::npos) {
                size_t end = data.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                body_at = end + 4;
                std::string head = data.substr(0, end);
                for (const char *name : {"Content-Length:", "content-length:"}) {
                    size_t at = head.find(name);
                    if (at != std::string::npos)
                        want = strtoul(head.c_str() + at + strlen(name), nullptr, 10);
                }
            }
        }
        if (body_at == std::string::npos) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back({data.substr(0, body_at - 4), data.substr(body_at, want)});
        }
        if (hang_) {
            while (!stop_) readable(c);
            return;
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" + answer_;
        size_t off = 0;
        while (off < reply.size()) {
            ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += (size_t)n;
        }
    }

    std::string answer_;
    bool hang_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<request> requests_;
};
