#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "testing/background_process.h"
#include "testing/temp_dir.h"

namespace vortan::testing {

// The port of a TCP socket nobody listens on at the moment of the call, on
// 127.0.0.1 (bound, read back and closed again).
int free_loopback_port();

// nginx started as a child for a test: in the foreground, one process, on a
// free port of 127.0.0.1, with its configuration, logs, temporary files and
// the served root all in a temporary directory. It stores a PUT body at the
// request's path (creating directories) and serves it back on GET, which is
// all a remote cache server must do. Stopped and reaped when the object goes
// away (or by `stop`).
class NginxServer {
 public:
  NginxServer();
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Empty when the server answers; otherwise why it does not (nginx not
  // installed, or it failed to start), for GTEST_SKIP or a failure.
  const std::string& problem() const { return problem_; }
  // Whether the failure is only that nginx is not installed.
  bool missing() const { return missing_; }

  // "http://127.0.0.1:<port>".
  std::string url() const;
  int port() const { return port_; }
  // The directory served: a request for "/ac/k" reads `root() / "ac/k"`.
  std::filesystem::path root() const { return dir_.path() / "root"; }

  // Stops the server now (a test of a server that goes away mid-run).
  void stop();

 private:
  bool start_on(const std::string& nginx, int port);

  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
  std::string problem_;
  bool missing_ = false;
};

}  // namespace vortan::testing
