/*
 * Answers HTTP requests inside the test's own process: one thread accepts connections, and each
 * connection gets a thread that parses requests, acts on the stored bodies and sends the replies.
 * The constructor binds the socket before starting the accepting thread; the destructor raises
 * `stopping_` and then joins. The threads share `store_` and `requests_` under `mutex_`, while
 * mode, delay and hold are atomics. Waits for input are short polls, so a raised `stopping_` is
 * soon seen.
 */
#include "testing/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace vortan::testing {

namespace {

// Waits up to 50 ms for `fd` to be readable, so loops notice a stop.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A peer that closed counts as readable too; the `recv` that follows then returns 0, which is
  // how callers learn of it.
  return ::poll(&p, 1, 50) > 0;
}

// `send` may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer into
// a false return, where SIGPIPE would by default end the test process.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string response(int status, const char* reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The value of header `name` (lower case) in the head `head`, or nothing.
std::optional<std::string> header(const std::string& head, const std::string& name) {
  // Starting at the first line break skips the request line. In each round `start` stands on the
  // break before the line to be read.
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    std::size_t end = head.find("\r\n", start + 2);
    // The last header line has no break after it, since the head is cut before the blank line;
    // `end` is then npos and the rest is taken.
    std::string line = head.substr(start + 2, end == std::string::npos ? end : end - start - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      for (char& c : key) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (key == name) {
        std::size_t value = line.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? "" : line.substr(value);
      }
    }
    start = end;
  }
  return std::nullopt;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so the system picks a free one and `getsockname` reads it back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listen_fd_);
    // Keeps the destructor from closing the descriptor a second time.
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The order matters: only the acceptor adds to `connections_`, so it must be joined before the
  // vector is walked.
  stopping_ = true;
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  for (std::thread& connection : connections_) {
    connection.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
  }
}

std::string LoopbackHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string LoopbackHttpServer::stored(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = store_.find(path);
  return found == store_.end() ? "" : found->second;
}

void LoopbackHttpServer::store(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  store_[path] = std::move(body);
}

void LoopbackHttpServer::accept_loop() {
  while (!stopping_) {
    if (!readable(listen_fd_)) {
      continue;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      ++connections_accepted_;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
}

void LoopbackHttpServer::serve(int fd) {
  std::string buffer;
  // Reads until `buffer` holds `size` bytes; false when the peer left or the
  // server stops.
  auto fill = [&](std::size_t size) {
    // `size` is a total, not an increment. A read may bring more than was asked for, and the
    // surplus stays in `buffer`.
    while (buffer.size() < size) {
      if (stopping_) {
        return false;
      }
      if (!readable(fd)) {
        continue;
      }
      char piece[65536];
      ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      buffer.append(piece, static_cast<std::size_t>(n));
    }
    return true;
  };
  while (true) {
    std::size_t head_end = std::string::npos;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // One byte more than is held: whatever arrives ends the wait, and the search runs again.
      if (!fill(buffer.size() + 1)) {
        ::close(fd);
        return;
      }
    }
    std::string head = buffer.substr(0, head_end);
    std::size_t body_length = 0;
    if (auto length = header(head, "content-length")) {
      body_length = std::strtoull(length->c_str(), nullptr, 10);
    }
    // The 4 is the blank line's "\r\n\r\n". With a head of 60 bytes and a Content-Length of 5,
    // this fills to 69 and the body starts at 64.
    if (!fill(head_end + 4 + body_length)) {
      ::close(fd);
      return;
    }
    std::string body = buffer.substr(head_end + 4, body_length);
    // What remains is the beginning of the connection's next request.
    buffer.erase(0, head_end + 4 + body_length);

    std::string request_line = head.substr(0, head.find("\r\n"));
    std::string method = request_line.substr(0, request_line.find(' '));
    // For "GET /cas/a HTTP/1.1" the target starts at 4 and the next space is at 10, which gives
    // the 6 characters "/cas/a".
    std::size_t target_start = method.size() + 1;
    std::string target =
        request_line.substr(target_start, request_line.find(' ', target_start) - target_start);
    std::string logged = head;
    for (std::size_t at = logged.find("\r\n"); at != std::string::npos;
         at = logged.find("\r\n", at)) {
      logged.replace(at, 2, "\n");
    }
    // Read once, so a `set_mode` during this request cannot mix two behaviours.
    Mode mode = mode_;
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(logged);
      if (mode == Mode::Fail) {
        answer = response(500, "Internal Server Error", "broken\n");
      } else if (mode == Mode::Hang) {
        answer.clear();
      } else if (method == "PUT") {
        store_[target] = body;
        answer = response(201, "Created", "");
      } else if (method == "POST") {
        store_[target] += body;
        answer = response(200, "OK", "{}");
      } else if (method == "GET" && store_.count(target) != 0) {
        // A copy, so tampering leaves the stored body intact.
        std::string content = store_[target];
        if (mode == Mode::Tamper && target.rfind("/cas/", 0) == 0) {
          if (content.empty()) {
            content = "x";
          } else {
            // Flips the lowest bit, so the length stays right and only the content differs.
            content.back() = static_cast<char>(content.back() ^ 1);
          }
        }
        answer = response(200, "OK", content);
      } else {
        answer = response(404, "Not Found", "");
      }
    }
    if (mode == Mode::Hang) {
      // Reads on (and drops) whatever comes, answers nothing, until the
      // client gives up or the server stops.
      while (!stopping_) {
        if (readable(fd)) {
          char piece[4096];
          if (::recv(fd, piece, sizeof piece, 0) <= 0) {
            break;
          }
        }
      }
      ::close(fd);
      return;
    }
    // A slow server: each answer waits, in short steps so that stopping
    // does not.
    for (int waited = 0; waited < delay_ms_ && !stopping_; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (blobs_held_ && !stopping_ && method == "GET" && target.rfind("/cas/", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!send_all(fd, answer)) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace vortan::testing
