#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vortan::testing {

// A small HTTP/1.1 server on a free port of 127.0.0.1, run by threads of
// the test's own process, for the faults a real server rarely shows: it
// keeps what is PUT in memory and serves it on GET (404 when absent), or
// answers every request with 500, or serves blobs (paths under "/cas/")
// with one byte changed, or reads requests and never answers. Connections
// are kept alive. Everything stops when the object goes away.
class LoopbackHttpServer {
 public:
  enum class Mode { Store, Fail, Tamper, Hang };

  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:<port>"; the port is 0 when no socket could be had.
  std::string url() const;
  int port() const { return port_; }

  // Changes how the following requests are answered. Any thread.
  void set_mode(Mode mode) { mode_ = mode; }
  // Each following answer is sent `ms` milliseconds late. Any thread.
  void set_delay_ms(int ms) { delay_ms_ = ms; }
  // While held, answers to GET requests for blobs wait until released (or
  // the server stops), so a test can act while a client downloads. Any
  // thread.
  void hold_blobs(bool held) { blobs_held_ = held; }

  // How many connections clients opened so far. Any thread.
  int connections() const { return connections_accepted_; }

  // Each request's method, target and header lines so far, as received
  // ("PUT /cas/…\nAuthorization: Bearer t\n…"). Any thread.
  std::vector<std::string> requests() const;

  // What a PUT stored at `path` (for example "/cas/<hash>"); empty when
  // nothing was. Any thread.
  std::string stored(const std::string& path) const;

  // Serves `body` at `path` from now on, as if it had been PUT there.
  void store(const std::string& path, std::string body);

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Mode> mode_{Mode::Store};
  std::atomic<int> delay_ms_{0};
  std::atomic<bool> blobs_held_{false};
  std::atomic<int> connections_accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's, then the destructor's

  mutable std::mutex mutex_;  // guards what follows
  std::map<std::string, std::string> store_;
  std::vector<std::string> requests_;
};

}  // namespace vortan::testing
