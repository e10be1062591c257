/*
 * Writes an nginx configuration around the test's http block and starts nginx on it, trying up to
 * five ports. The constructor returns once the port answers and the child is still running;
 * otherwise it stops the child and writes the configuration anew for the next port.
 */
#include "tests/support/nginx_server.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testing_support {

NginxServer::NginxServer(const std::string& dir, const HttpBlock& httpBlock) {
  std::filesystem::create_directories(dir + "/tmp");
  std::string tempPaths;
  // nginx would otherwise use the temporary directories it was built with. One line reads "
  // proxy_temp_path <dir>/tmp/proxy;".
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    tempPaths += "  " + std::string(kind) + "_temp_path " + dir + "/tmp/" + kind + ";\n";
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeTcpPort();
    // With no daemon and no master, the process started below is the one that serves, so stopping
    // it stops nginx.
    WriteFile(dir + "/nginx.conf",
              "daemon off;\n"
              "master_process off;\n"
              "pid " +
                  dir +
                  "/nginx.pid;\n"
                  "error_log " +
                  dir +
                  "/error.log;\n"
                  "events { worker_connections 256; }\n"
                  "http {\n"
                  "  access_log " +
                  dir + "/access.log;\n" + tempPaths + httpBlock(port_) + "}\n");
    // -e: errors found before the configuration is read go to the test's
    // log too, not to the system's.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{KELO_NGINX_BIN, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e",
                                 dir + "/error.log"},
        dir, dir + "/nginx.out");
    if (WaitForTcpPort(port_, 10000) && process_->Running()) return;
    process_->Stop();
  }
  throw std::runtime_error("nginx did not come up in " + dir + ":\n" +
                           ReadFile(dir + "/error.log") + ReadFile(dir + "/nginx.out"));
}

std::string NginxServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace testing_support
