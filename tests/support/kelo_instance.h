// The real service binary, started for an end-to-end test in a working
// directory of its own over the fixture archive, and stopped with the test.
#ifndef TESTS_SUPPORT_KELO_INSTANCE_H_
#define TESTS_SUPPORT_KELO_INSTANCE_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace vesk {
class KVS;
}

namespace testing_support {

// Makes `dir` a working directory for the service: tmpl/ and pub/ copied from
// the source tree `sourceDir`, and kelo.db holding the fixture songs and
// local maximum id. Throws std::runtime_error on failure.
void PrepareWorkDir(const std::string& dir, const std::string& sourceDir);

// As above, with kelo.db filled by `fillArchive` (which may throw) instead of
// the fixture songs.
void PrepareWorkDir(const std::string& dir, const std::string& sourceDir,
                    const std::function<void(vesk::KVS*)>& fillArchive);

enum class FcgiListen { kTcp, kUnix };

// Thread-safety: one owning thread.
class KeloInstance {
 public:
  // Starts `binary` in `dir` (prepared as above) with HTTP on a free port of
  // 127.0.0.1 and FastCGI on another free port or on the socket dir/kelo.sock,
  // its standard output and error going to dir/kelo.log, and `flags` after
  // the listener flags. A port taken in the meantime makes the service exit;
  // it is then started again on new ports. Throws std::runtime_error with the
  // service's output when it does not come up. By default the pages' link
  // previews name a fixed origin, so that a page is the same byte for byte
  // whichever Host reached it (directly, through nginx, another instance).
  KeloInstance(const std::string& binary, const std::string& dir, FcgiListen fcgi,
               const std::vector<std::string>& flags = {"-logtostderr",
                                                        "-public_url=http://kelo.test"});

  pid_t pid() const { return process_->pid(); }
  bool Running() { return process_->Running(); }
  int httpPort() const { return httpPort_; }
  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;
  // The FastCGI address in nginx's form: "127.0.0.1:<port>" or "unix:<path>".
  std::string NginxFcgiAddress() const;
  // The FastCGI socket's path with kUnix; empty with kTcp.
  const std::string& FcgiSocket() const { return fcgiSocket_; }
  // What the service wrote to its standard output and error so far.
  std::string Output() const;
  // Stops the service now (as the destructor would); later calls do nothing.
  void Stop() { process_->Stop(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string logPath_;
  int httpPort_ = 0;
  int fcgiPort_ = 0;        // kTcp
  std::string fcgiSocket_;  // kUnix
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_KELO_INSTANCE_H_
