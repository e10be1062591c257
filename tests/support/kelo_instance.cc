/*
 * Prepares a working directory and runs the service binary in it. PrepareWorkDir must come first,
 * since it copies the templates and public files and fills kelo.db; the KeloInstance constructor
 * then picks addresses, starts the process and returns only once both listeners answer. The chosen
 * ports or socket path stay in the members, from which the address methods build their text.
 */
#include "tests/support/kelo_instance.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "store/leveldb_adapter.h"
#include "tests/support/fixture_archive.h"
#include "vesk/kvs.h"

namespace testing_support {

void PrepareWorkDir(const std::string& dir, const std::string& sourceDir) {
  PrepareWorkDir(dir, sourceDir, [](vesk::KVS* kvs) {
    WriteFixtureSongs(kvs);
    WriteLocalMaxId(kvs, kFixtureMaxId);
  });
}

void PrepareWorkDir(const std::string& dir, const std::string& sourceDir,
                    const std::function<void(vesk::KVS*)>& fillArchive) {
  namespace fs = std::filesystem;
  // Overwriting lets a directory that already holds these files be prepared again.
  const auto copyOptions = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
  fs::copy(fs::path(sourceDir) / "tmpl", fs::path(dir) / "tmpl", copyOptions);
  fs::copy(fs::path(sourceDir) / "pub", fs::path(dir) / "pub", copyOptions);
  std::unique_ptr<vesk::KVS> kvs;
  if (vesk::Error err = kelo::OpenLevelDB((fs::path(dir) / "kelo.db").string(),
                                          /*createIfMissing=*/true, &kvs)) {
    throw std::runtime_error("cannot create kelo.db: " + err.Text());
  }
  // LevelDB lets one process at a time open a database, so the archive is closed here before a
  // service is started on it.
  fillArchive(kvs.get());
  (void)kvs->Close();
}

KeloInstance::KeloInstance(const std::string& binary, const std::string& dir, FcgiListen fcgi,
                           const std::vector<std::string>& flags)
    : logPath_(dir + "/kelo.log") {
  const std::string& log = logPath_;
  for (int attempt = 0; attempt < 5; ++attempt) {
    httpPort_ = FreeTcpPort();
    std::string fcgiFlag;
    if (fcgi == FcgiListen::kTcp) {
      // Nothing is bound to httpPort_ yet, so the same number could be handed out twice.
      do fcgiPort_ = FreeTcpPort();
      while (fcgiPort_ == httpPort_);
      fcgiFlag = "-fcgi=tcp://127.0.0.1:" + std::to_string(fcgiPort_);
    } else {
      fcgiSocket_ = dir + "/kelo.sock";
      fcgiFlag = "-fcgi=unix://" + fcgiSocket_;
    }
    std::vector<std::string> argv = {binary, "-http=127.0.0.1:" + std::to_string(httpPort_),
                                     fcgiFlag};
    argv.insert(argv.end(), flags.begin(), flags.end());
    process_ = std::make_unique<ChildProcess>(argv, dir, log);
    bool up = WaitForTcpPort(httpPort_, 10000) &&
              (fcgi == FcgiListen::kTcp ? WaitForTcpPort(fcgiPort_, 10000)
                                        : WaitForUnixSocket(fcgiSocket_, 10000));
    // An answering port may belong to another process that took it first, so the child must also
    // be alive.
    if (up && process_->Running()) return;
    process_->Stop();
  }
  throw std::runtime_error("kelo did not come up in " + dir + ":\n" + ReadFile(log));
}

std::string KeloInstance::Output() const { return ReadFile(logPath_); }

std::string KeloInstance::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(httpPort_);
}

std::string KeloInstance::NginxFcgiAddress() const {
  // Only kUnix sets the socket path, so a non-empty one tells the mode.
  if (!fcgiSocket_.empty()) return "unix:" + fcgiSocket_;
  return "127.0.0.1:" + std::to_string(fcgiPort_);
}

}  // namespace testing_support
