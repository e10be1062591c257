// nginx started for a test in a temporary directory of its own, on a free
// loopback port, and stopped with the test.
#ifndef TESTS_SUPPORT_NGINX_SERVER_H_
#define TESTS_SUPPORT_NGINX_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace testing_support {

// One nginx process (no daemon, no master) whose pid file, error log
// (dir/error.log), access log (dir/access.log) and temporary files all stay
// in `dir`, which is also its prefix for relative paths such as "include
// fastcgi_params".
// Thread-safety: one owning thread.
class NginxServer {
 public:
  // The text inside the configuration's http block for a listening port;
  // it must listen on 127.0.0.1:<port>.
  using HttpBlock = std::function<std::string(int port)>;

  // Starts nginx with `httpBlock(port)` on a free port. A port taken in the
  // meantime makes nginx exit; it is then started again on another. Throws
  // std::runtime_error with nginx's error log when it does not come up.
  NginxServer(const std::string& dir, const HttpBlock& httpBlock);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_NGINX_SERVER_H_
