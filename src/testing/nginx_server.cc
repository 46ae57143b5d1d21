/*
 * Runs a real nginx as a child process from a configuration written into the temporary directory.
 * The constructor finds the binary, then lets `start_on` write the configuration for a port,
 * launch nginx and poll until that port accepts a connection. A failed attempt leaves its reason
 * in `problem_`, which a later success clears. `stop` ends the child and is also what the
 * destructor calls.
 */
#include "testing/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vortan::testing {

namespace {

using namespace std::chrono_literals;

// Port and address are stored in network byte order. Port 0 asks `bind` for a free port.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Probes with a real connection and closes it at once; a refused connection simply means false.
bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address = loopback(port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// nginx lives in sbin, which an ordinary user's PATH may lack.
std::string find_nginx() {
  std::string dirs = "/usr/sbin:/usr/local/sbin:/sbin";
  if (const char* path = std::getenv("PATH")) {
    // The user's own PATH comes first, so an nginx found there wins over the system directories.
    dirs = std::string(path) + ":" + dirs;
  }
  std::stringstream stream(dirs);
  std::string dir;
  while (std::getline(stream, dir, ':')) {
    // An empty element, as in "/bin::/usr/bin", means the current directory, following the shell's
    // rule for PATH.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / "nginx";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return "";
}

}  // namespace

// Returns 0 when any step fails. The socket is bound but never listens, and it is closed before
// returning, so the port is not reserved for the caller.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

NginxServer::NginxServer() {
  std::string nginx = find_nginx();
  if (nginx.empty()) {
    missing_ = true;
    problem_ = "nginx is not installed (scripts/install-deps installs nginx-light)";
    return;
  }
  // The served root must exist before nginx starts; the retries below share it.
  std::filesystem::create_directories(root());
  // Another process may take the free port before nginx binds it: a few
  // tries with fresh ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start_on(nginx, free_loopback_port())) {
      // Earlier attempts may have left a message, and an empty `problem_` is how callers know that
      // the server answers.
      problem_.clear();
      return;
    }
  }
}

bool NginxServer::start_on(const std::string& nginx, int port) {
  const std::filesystem::path dir = dir_.path();
  // One process (no master, no workers), so it keeps the test's user and
  // needs no `user` directive, and stopping it stops everything.
  std::ofstream(dir / "nginx.conf")
      << "daemon off;\n"
      << "master_process off;\n"
      << "pid " << (dir / "nginx.pid").string() << ";\n"
      << "error_log " << (dir / "error.log").string() << " warn;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  client_body_temp_path " << (dir / "body").string() << ";\n"
      << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << ";\n"
      << "    root " << root().string() << ";\n"
      << "    client_max_body_size 0;\n"
      << "    location / {\n"
      << "      dav_methods PUT;\n"
      << "      create_full_put_path on;\n"
      << "    }\n"
      << "  }\n"
      << "}\n";
  // The error log is also given with -e because nginx opens a log before it has read the
  // configuration, and the built-in location may not be writable for an ordinary user.
  process_ = std::make_unique<BackgroundProcess>(
      nginx,
      std::vector<std::string>{"-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                               (dir / "error.log").string()},
      RunOptions{});
  if (!process_->started()) {
    problem_ = "nginx could not be started";
    return false;
  }
  // A started process is not yet a listening one, so the port is tried about every 10 ms for up to
  // ten seconds.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts_connections(port)) {
      port_ = port;
      return true;
    }
    // A child that has already ended, for instance because the port was taken, will not start
    // listening; leaving here moves on to the next attempt without waiting out the deadline.
    if (process_->wait_exit(0ms)) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The message must be built before `reset`, which destroys the object holding the captured error
  // output.
  problem_ = "nginx did not start: " + process_->err() + read_file(dir / "error.log");
  process_.reset();
  return false;
}

NginxServer::~NginxServer() { stop(); }

// May be called repeatedly: once `process_` is null nothing happens, so the destructor can follow
// an explicit stop. `port_` is kept, so `url` still names the address where the server was.
void NginxServer::stop() {
  if (process_) {
    // TERM lets nginx close its sockets and remove its pid file; the
    // process object kills and reaps whatever is left.
    process_->send_signal(SIGTERM);
    // Allows up to two seconds for an orderly exit before the process object is destroyed.
    process_->wait_exit(2s);
    process_.reset();
  }
}

std::string NginxServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace vortan::testing
