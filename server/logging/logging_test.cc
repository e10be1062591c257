// Runs the log_probe program in a temporary directory and checks what it
// leaves in files and on standard error.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/logging/log_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

// POSIX leaves this declaration to the program; Probe reads it to hand its own environment on to
// the child.
extern char** environ;

namespace kelo::logging {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a count of 0
// or a failed match.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The status also stays -1 when the probe cannot be started, so a test that expects 0, 2 or 255
// fails in that case as well.
struct ProbeRun {
  int status = -1;  // exit status, or -1 if killed
  pid_t pid = 0;
  std::string err;  // standard error
};

class LoggingTest : public testing::Test {
 protected:
  // Two separate directories let a test tell files written to -log_dir from those written to the
  // TMPDIR fallback.
  void SetUp() override {
    fs::create_directory(logs());
    fs::create_directory(tmp());
  }

  fs::path logs() const { return dir_.path() / "logs"; }
  fs::path tmp() const { return dir_.path() / "tmp"; }

  // Runs the probe with `args`, TMPDIR set to `tmpdir` (tmp() by default),
  // standard error captured; kills it if it runs for more than 30 seconds.
  ProbeRun Probe(const std::vector<std::string>& args, std::string tmpdir = "") {
    // An empty string stands for tmp() because a default argument cannot call a member function.
    if (tmpdir.empty()) tmpdir = tmp().string();
    // The strings must all be in place before their pointers are taken: a vector that grows moves
    // its strings, and a short string's characters may move with it. The same holds for env_s
    // below.
    std::vector<std::string> argv_s = {KELO_LOG_PROBE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s = {"TMPDIR=" + tmpdir};
    for (char** e = environ; *e != nullptr; ++e) {
      // An inherited TMPDIR is dropped so that the child sees just the one set above. Searching
      // backwards from position 0 can match only at the start, which makes this a prefix test.
      if (std::string(*e).rfind("TMPDIR=", 0) != 0) env_s.emplace_back(*e);
    }
    std::vector<char*> env;
    for (std::string& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);

    const std::string err_path = dir_.Sub("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncating matters when a test runs the probe more than once: each run then reads back its
    // own output alone.
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    ProbeRun run;
    int rc = posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return run;
    }
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the probe still runs and its pid once it has ended. That
    // call also reaps the child, so the pid may be signalled only on the timeout path.
    if (!testing_support::WaitUntil([&] { return waitpid(run.pid, &status, WNOHANG) != 0; },
                                    std::chrono::seconds(30))) {
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &status, 0);
      ADD_FAILURE() << "probe did not end";
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.err = readFile(err_path);
    return run;
  }

  // The regular files in `dir`, by name.
  static std::vector<std::string> Files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      // The logger leaves a link such as log_probe.INFO beside each file; counting links would
      // double the totals that the tests expect.
      if (!e.is_symlink()) names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified. Sorted, files of one severity from one run stand in time
    // order, as their names first differ in the fixed-width time stamp.
    std::sort(names.begin(), names.end());
    return names;
  }

  // What the file behind the link "log_probe.<severity>" in logs() holds.
  std::string Log(const std::string& severity) const {
    // Opening the path follows the link, so after a rotation this reads only the file that the
    // link now names.
    return readFile(logs() / ("log_probe." + severity));
  }

  std::string LogDirFlag() const { return "-log_dir=" + logs().string(); }

  testing_support::TempDir dir_;
};

// "L" then the rest of a line as written by the probe at pid `pid`.
std::string lineRegex(char letter, pid_t pid, const std::string& msg) {
  // Pid 1234567 gives "34567" and pid 42 gives "00042". The message goes into the pattern
  // unescaped, so its special characters act as regex syntax.
  char pid5[8];
  std::snprintf(pid5, sizeof pid5, "%05d", static_cast<int>(pid % 100000));
  return std::string("") + letter + R"(\d{4} \d\d:\d\d:\d\d\.\d{6} )" + pid5 +
         R"( log_probe\.cc:\d+\] )" + msg + "\n";
}

TEST_F(LoggingTest, FilesAreNamedLinkedHeadedAndGetTheirLines) {
  ProbeRun run = Probe({LogDirFlag(), "I:hello", "W:careful"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");  // both below the ERROR threshold

  const std::string stem = "log_probe\\." + HostNameForLogs() + "\\." + UserNameForLogs() +
                           "\\.log\\.(INFO|WARNING)\\.\\d{8}-\\d{6}\\." + std::to_string(run.pid);
  std::vector<std::string> names = Files(logs());
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) {
    EXPECT_TRUE(std::regex_match(name, std::regex(stem))) << name;
  }
  const std::string info = readFile(logs() / fs::read_symlink(logs() / "log_probe.INFO"));
  // The name pattern above accepts either severity, so this is the check that the INFO link leads
  // to the INFO file.
  EXPECT_NE(fs::read_symlink(logs() / "log_probe.INFO").string().find(".log.INFO."),
            std::string::npos);

  const std::string header =
      R"(Log file created at: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d
Running on machine: )" +
      HostNameForLogs() + R"(
Binary: Built with (gcc|clang) \S+( \S+)* for linux/\w+
Log line format: \[IWEF\]mmdd hh:mm:ss\.uuuuuu threadid file:line\] msg
)";
  // regex_match must cover the whole file, so a stray or repeated line fails it. The INFO file
  // holds both lines, the WARNING file just its own.
  EXPECT_TRUE(std::regex_match(info, std::regex(header + lineRegex('I', run.pid, "hello") +
                                                lineRegex('W', run.pid, "careful"))))
      << info;
  EXPECT_TRUE(
      std::regex_match(Log("WARNING"), std::regex(header + lineRegex('W', run.pid, "careful"))))
      << Log("WARNING");
  EXPECT_TRUE(Files(tmp()).empty());
}

struct StderrCase {
  std::vector<std::string> flags;
  const char* want;  // the letters of the lines on standard error, in order
  bool files;        // whether log files are written
};

// The cases cover one and two dashes, a value after "=" or as the next argument, and a threshold
// given by name in either case or by number. Threshold WARNING lets W and E through, hence "WE"; 0
// lets all three through.
const StderrCase kStderrCases[] = {
    {{}, "E", true},
    {{"-stderrthreshold=WARNING"}, "WE", true},
    {{"--stderrthreshold", "0"}, "IWE", true},
    {{"-stderrthreshold=fatal"}, "", true},
    {{"-alsologtostderr", "-stderrthreshold=FATAL"}, "IWE", true},
    {{"-logtostderr"}, "IWE", false},
    {{"-logtostderr", "-stderrthreshold=FATAL"}, "IWE", false},
};

TEST_F(LoggingTest, RoutesLinesToStandardErrorByThresholdAndFlags) {
  for (const StderrCase& c : kStderrCases) {
    std::string where;
    for (const std::string& f : c.flags) where += f + " ";
    SCOPED_TRACE(where);
    // Files carry the pid in their names, so those of the previous case would remain and spoil the
    // count of three.
    fs::remove_all(logs());
    fs::create_directory(logs());
    std::vector<std::string> args = {LogDirFlag()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"I:i", "W:w", "E:e"});
    ProbeRun run = Probe(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string letters;
    std::istringstream lines(run.err);
    // Every line adds its first character, so an unexpected extra line changes the string and
    // fails the comparison.
    for (std::string line; std::getline(lines, line);) letters += line.substr(0, 1);
    EXPECT_EQ(letters, c.want) << run.err;
    if (c.files) {
      // Each line also goes to the files of lower severities: INFO gets I, W and E, WARNING gets W
      // and E, ERROR gets E. No FATAL file appears without a FATAL line.
      EXPECT_EQ(Files(logs()).size(), 3u);
      EXPECT_EQ(count(Log("INFO"), "log_probe.cc:"), 3u);
      EXPECT_EQ(count(Log("WARNING"), "log_probe.cc:"), 2u);
      EXPECT_EQ(count(Log("ERROR"), "log_probe.cc:"), 1u);
    } else {
      EXPECT_TRUE(Files(logs()).empty());
    }
    EXPECT_TRUE(Files(tmp()).empty());
  }
}

TEST_F(LoggingTest, FatalEndsWithStatus255AfterStacksAndFlush) {
  ProbeRun run = Probe({LogDirFlag(), "thread", "I:before", "F:boom"});
  EXPECT_EQ(run.status, 255) << run.err;
  const std::regex fatal_line(lineRegex('F', run.pid, "boom"));
  EXPECT_TRUE(std::regex_search(run.err, fatal_line)) << run.err;
  EXPECT_EQ(count(run.err, "] boom\n"), 1u) << run.err;
  // Only the failing thread's heading carries "[running]"; the other threads are headed by their
  // id alone.
  EXPECT_EQ(count(run.err, " [running]:\n"), 1u) << run.err;
  // A log line that ends the process is no failed check.
  EXPECT_EQ(count(run.err, "Check failure"), 0u) << run.err;

  for (const char* severity : {"FATAL", "ERROR", "WARNING", "INFO"}) {
    SCOPED_TRACE(severity);
    std::string log = Log(severity);
    EXPECT_EQ(count(log, "] boom"), 1u) << log;
    EXPECT_TRUE(std::regex_search(log, fatal_line)) << log;
    // The stacks follow the line: this thread's and the waiting one's.
    EXPECT_EQ(count(log, " [running]:\n"), 1u) << log;
    // At least two, not exactly two, because any further thread, such as the one that flushes the
    // files, is listed as well.
    EXPECT_GE(count(log, "\nthread "), 2u) << log;
  }
  EXPECT_EQ(count(Log("INFO"), "] before\n"), 1u);
}

// A normal exit ends the thread that flushes every 30 seconds at once,
// rather than waiting for its next round, and writes out what the files
// still buffer, with another thread of the program still running up to the
// end of main.
TEST_F(LoggingTest, NormalExitEndsTheFlushThreadAndFlushesTheFiles) {
  const auto started = std::chrono::steady_clock::now();
  ProbeRun run = Probe({LogDirFlag(), "thread", "I:last words", "W:a warning"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The bound lies below the 30-second flush interval, so an exit that waited for the next round
  // would normally exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(count(Log("INFO"), "] last words\n"), 1u);
  EXPECT_EQ(count(Log("INFO"), "] a warning\n"), 1u);
  EXPECT_EQ(count(Log("WARNING"), "] a warning\n"), 1u);
}

TEST_F(LoggingTest, FatalWithLogtostderrWritesNoStackAndNoFile) {
  ProbeRun run = Probe({LogDirFlag(), "-logtostderr", "F:boom"});
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(count(run.err, "] boom\n"), 1u) << run.err;
  EXPECT_EQ(count(run.err, "[running]"), 0u) << run.err;
  EXPECT_EQ(count(run.err, "Check failure"), 0u) << run.err;
  EXPECT_TRUE(Files(logs()).empty());
}

TEST_F(LoggingTest, UncreatableLogDirFallsBackToTemporaryDirectory) {
  ProbeRun run = Probe({"-log_dir=" + dir_.Sub("missing"), "I:hello"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> names = Files(tmp());
  // One INFO line makes one file. It is read by name because Log() looks in logs(), not in tmp().
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(readFile(tmp() / names[0]).find("] hello\n"), std::string::npos);
}

TEST_F(LoggingTest, NoPlaceForLogFilesExitsWithStatus2) {
  ProbeRun run =
      Probe({"-log_dir=" + dir_.Sub("missing"), "I:hello", "I:never"}, dir_.Sub("also-missing"));
  EXPECT_EQ(run.status, 2);
  // The pattern must match all of standard error, and "." does not match a line feed, so the error
  // has to be the last line and "never" cannot have been logged. The first line appears although
  // INFO is below the default threshold.
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex(lineRegex('I', run.pid, "hello") +
                          "log: exiting because of error: log: cannot create log: open " +
                          dir_.Sub("also-missing") + "/log_probe\\..*\n")))
      << run.err;
}

TEST_F(LoggingTest, RotatesIntoNewHeadedFiles) {
  // Header plus two lines of about 50 bytes each stay under 330.
  ProbeRun run = Probe({LogDirFlag(), "-max_size=330", "I:one", "I:two", "I:three", "I:four"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> names = Files(logs());
  // "one" and "two" fill the first file; "three" would bring it to the limit, so it opens a
  // second, which also takes "four".
  ASSERT_EQ(names.size(), 2u);
  std::string all;
  for (const std::string& name : names) {
    std::string content = readFile(logs() / name);
    EXPECT_EQ(content.rfind("Log file created at: ", 0), 0u);
    EXPECT_LT(content.size(), 330u);
    all += content;
  }
  EXPECT_EQ(count(all, "Log line format: "), 2u);
  // Each message is found once over both files together, so the switch neither loses nor repeats a
  // line.
  for (const char* msg : {"] one\n", "] two\n", "] three\n", "] four\n"}) {
    EXPECT_EQ(count(all, msg), 1u) << msg;
  }
  EXPECT_EQ(fs::read_symlink(logs() / "log_probe.INFO").string(), names.back());
}

TEST_F(LoggingTest, BacktraceAtAddsAStackAtThatLine) {
  ProbeRun first = Probe({"-logtostderr", "I:where"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.err, m, std::regex(R"(log_probe\.cc:(\d+)\])")));
  const std::string at = "log_probe.cc:" + m[1].str();
  ProbeRun run = Probe({"-logtostderr", "-log_backtrace_at=" + at, "I:traced", "W:plain"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The W message is logged from another source line, so only "traced" brings a stack, written
  // ahead of its line.
  EXPECT_EQ(count(run.err, " [running]:\n"), 1u) << run.err;
  // The message still starts a line with its own head.
  EXPECT_TRUE(std::regex_search(run.err, std::regex("\n" + lineRegex('I', run.pid, "traced"))))
      << run.err;
  EXPECT_TRUE(std::regex_search(run.err, std::regex(lineRegex('W', run.pid, "plain"))));
}

TEST_F(LoggingTest, LineFeedIsAddedOnlyWhenMissing) {
  // The first message keeps its single line feed, the second gains one, and the empty third still
  // makes a full line. A doubled feed would leave a blank line and fail the match.
  ProbeRun run = Probe({"-logtostderr", "I:own feed\n", "I:none", "I:"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex(lineRegex('I', run.pid, "own feed") + lineRegex('I', run.pid, "none") +
                          lineRegex('I', run.pid, ""))))
      << run.err;
}

TEST_F(LoggingTest, HelpAndBadOptionsExitWithStatus2) {
  ProbeRun help = Probe({"-help"});
  EXPECT_EQ(help.status, 2);
  EXPECT_EQ(
      help.err.rfind(std::string("Usage of ") + KELO_LOG_PROBE + ":\n  -alsologtostderr\n", 0), 0u)
      << help.err;
  ProbeRun bad = Probe({"-v=x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("invalid value \"x\" for flag -v: parse error\nUsage of ", 0), 0u)
      << bad.err;
  // Without -log_dir, any log file would land in TMPDIR, so an empty tmp() shows that the program
  // ended before creating one.
  EXPECT_TRUE(Files(tmp()).empty());
}

}  // namespace
}  // namespace kelo::logging
