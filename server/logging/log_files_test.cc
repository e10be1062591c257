/*
 * Runs LogFiles against real files in a temporary directory and checks what lands on disk: names,
 * links, headers, contents and sizes. The fixture's clock is a counter, which makes file names
 * predictable, and its failure handler records instead of exiting, so a failed write returns to
 * the test. Tests write lines, flush where buffered text must become visible, then read the files
 * back. The last test checks LogDirectories against TMPDIR.
 */
#include "server/logging/log_files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kelo::logging {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files in a temporary directory, a clock that moves one second per reading,
// and a failure handler that records instead of exiting.
class LogFilesTest : public testing::Test {
 protected:
  LogFileSettings Settings() {
    LogFileSettings s;
    s.program = "prog";
    s.dirs = {dir_.path().string()};
    s.host = "host";
    s.user = "user";
    // Captures the fixture, so readings give 1700000000, then 1700000001 and so on, and no two
    // openings share a time.
    s.now = [this] { return clock_++; };
    return s;
  }
  LogFiles::FailureHandler Recorder() {
    return [this](std::string_view line, const std::string& error) {
      failures_.push_back(std::string(line) + "|" + error);
    };
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      // Links such as prog.INFO sit beside the logs and would be counted as extra files. Sorting
      // then replaces the unspecified directory order, which for one severity means oldest first.
      if (!e.is_symlink()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing_support::TempDir dir_;
  std::time_t clock_ = 1700000000;
  std::vector<std::string> failures_;
};

TEST_F(LogFilesTest, OpeningOneSeverityOpensTheLowerOnesOnly) {
  LogFiles files(Settings(), Recorder());
  files.Write(kWarning, "W line\n");
  EXPECT_NE(files.Path(kWarning), "");
  EXPECT_NE(files.Path(kInfo), "");
  EXPECT_EQ(files.Path(kError), "");
  EXPECT_EQ(files.Path(kFatal), "");
  files.FlushAll();
  EXPECT_NE(readFile(files.Path(kWarning)).find("W line\n"), std::string::npos);
  // The WARNING line itself is not in the INFO file: glog hands each file its lines.
  EXPECT_EQ(readFile(files.Path(kInfo)).find("W line"), std::string::npos);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(LogFilesTest, BuffersUntilFullOrFlushed) {
  LogFileSettings settings = Settings();
  settings.buffer_size = 16;
  LogFiles files(settings, Recorder());
  files.Write(kInfo, "0123456789\n");  // 11 bytes, fits the buffer
  // The header is on disk already while the 11-byte line still waits in memory, so this reading is
  // the base for the comparisons below.
  std::string header = readFile(files.Path(kInfo));
  EXPECT_EQ(header.find("0123"), std::string::npos);
  files.Write(kInfo, "abcdefghij\n");  // does not fit: the first goes out
  EXPECT_EQ(readFile(files.Path(kInfo)), header + "0123456789\n");
  files.Write(kInfo, std::string(40, 'x') + "\n");  // larger than the buffer: straight out
  EXPECT_EQ(readFile(files.Path(kInfo)),
            header + "0123456789\nabcdefghij\n" + std::string(40, 'x') + "\n");
  EXPECT_EQ(files.Size(kInfo), header.size() + 11 + 11 + 41);
}

TEST_F(LogFilesTest, RotatesBeforeAWriteWouldReachTheLimit) {
  LogFileSettings settings = Settings();
  // The header's date and time have fixed widths, so one made from an all-zero time is as long as
  // a real one.
  const std::string header = LogFiles(settings).Header(std::tm{});
  settings.max_size = header.size() + 20;  // room for two 9-byte lines, not a third
  LogFiles files(settings, Recorder());
  // Each line is 9 bytes: two make header plus 18, while a third would make header plus 27, past
  // the limit of header plus 20. Five lines therefore spread 2, 2 and 1 over three files.
  for (int i = 1; i <= 5; ++i) files.Write(kInfo, "line " + std::to_string(i) + "..\n");
  files.FlushAll();

  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 3u);
  std::string all;
  for (const std::string& name : names) {
    std::string content = readFile(dir_.Sub(name));
    EXPECT_EQ(content.rfind("Log file created at: ", 0), 0u) << name;
    EXPECT_LT(content.size(), settings.max_size) << name;
    // Skips the header, whose last line ends with these 5 characters; the remainders joined in
    // name order must give each line once, in sequence.
    all += content.substr(content.find(" msg\n") + 5);
  }
  EXPECT_EQ(all, "line 1..\nline 2..\nline 3..\nline 4..\nline 5..\n");
  EXPECT_EQ(fs::read_symlink(dir_.Sub("prog.INFO")).string(), names.back());
}

TEST_F(LogFilesTest, NeverOverwritesAnExistingFile) {
  LogFiles files(Settings(), Recorder());
  std::tm first{};
  // Reads the counter without advancing it, so the name built here is the one the first opening
  // would pick.
  std::time_t t = clock_;
  localtime_r(&t, &first);
  const std::string taken = dir_.Sub(files.FileName(kInfo, first));
  std::ofstream(taken) << "someone else's\n";

  files.Write(kInfo, "mine\n");
  files.FlushAll();
  EXPECT_EQ(readFile(taken), "someone else's\n");
  EXPECT_NE(files.Path(kInfo), taken);
  EXPECT_NE(readFile(files.Path(kInfo)).find("mine\n"), std::string::npos);
}

TEST_F(LogFilesTest, NameHeaderAndLink) {
  LogFiles files(Settings(), Recorder());
  files.Write(kError, "E line\n");
  // Equals the clock's start value, so the test also fails if another reading comes before the one
  // that names the ERROR file.
  std::time_t t = 1700000000;
  std::tm opened{};
  localtime_r(&t, &opened);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &opened);
  const std::string name =
      std::string("prog.host.user.log.ERROR.") + stamp + "." + std::to_string(getpid());
  EXPECT_EQ(files.Path(kError), dir_.Sub(name));
  EXPECT_EQ(fs::read_symlink(dir_.Sub("prog.ERROR")).string(), name);

  char created[32];
  std::strftime(created, sizeof created, "%Y/%m/%d %H:%M:%S", &opened);
  files.FlushAll();
  std::string content = readFile(dir_.Sub(name));
  // The build line depends on the compiler and machine, so it is cut from the file, reused in the
  // expected text and checked separately below.
  std::string build = content.substr(content.find("Binary: "));
  build = build.substr(0, build.find('\n'));
  EXPECT_EQ(content, std::string("Log file created at: ") + created +
                         "\nRunning on machine: host\n" + build +
                         "\nLog line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n"
                         "E line\n");
  EXPECT_TRUE(build.rfind("Binary: Built with gcc ", 0) == 0 ||
              build.rfind("Binary: Built with clang ", 0) == 0)
      << build;
  EXPECT_NE(build.find(" for linux/"), std::string::npos) << build;
}

TEST_F(LogFilesTest, FallsBackToTheNextDirectoryThenReportsFailure) {
  LogFileSettings settings = Settings();
  settings.dirs = {dir_.Sub("missing"), dir_.path().string()};
  {
    LogFiles files(settings, Recorder());
    files.Write(kInfo, "kept\n");
    EXPECT_EQ(fs::path(files.Path(kInfo)).parent_path(), dir_.path());
  }
  settings.dirs = {dir_.Sub("missing"), dir_.Sub("also-missing")};
  LogFiles files(settings, Recorder());
  files.Write(kWarning, "lost\n");
  ASSERT_EQ(failures_.size(), 1u);
  // Compares only the start, because the file name and error text that follow vary. The directory
  // named must be the last one tried.
  EXPECT_EQ(
      failures_[0].rfind("lost\n|log: cannot create log: open " + dir_.Sub("also-missing/"), 0), 0u)
      << failures_[0];
}

TEST(LogDirectoriesTest, LogDirFirstThenTemporaryDirectory) {
  const char* saved = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv; afterwards saved only
  // tells whether the variable was set.
  std::string saved_value = saved ? saved : "";
  setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(LogDirectories("/logs"), (std::vector<std::string>{"/logs", "/var/tmp/x"}));
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(LogDirectories(""), (std::vector<std::string>{"/tmp"}));
  if (saved) {
    setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace kelo::logging
