// What operators rely on, over the real service binary: the metrics and
// health listener (checked by promtool and scraped by a real Prometheus),
// the orderly stop on SIGTERM, a rolling restart behind the shipped nginx
// upstream that loses no request, and the shipped systemd unit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fcgi_request.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/nginx_server.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing_support::ChildProcess;
using testing_support::ConnectLoopback;
using testing_support::FcgiRequest;
using testing_support::FreeTcpPort;
using testing_support::HttpGet;
using testing_support::HttpResult;
using testing_support::LoopbackUrl;
using testing_support::MetricSample;
using testing_support::NginxServer;
using testing_support::ReadAll;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WaitForTcpPort;
using testing_support::WaitUntil;
using testing_support::WriteFile;

// The service in a prepared working directory on fixed ports (HTTP, FastCGI
// over TCP, metrics), so that it can be stopped and started again in the
// same place, as a restart does.
class Service {
 public:
  explicit Service(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    testing_support::PrepareWorkDir(dir_, KELO_SOURCE_DIR);
    // Three distinct free ports.
    std::vector<int> ports;
    while (ports.size() < 3) {
      int port = FreeTcpPort();
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    http_ = ports[0];
    fcgi_ = ports[1];
    metrics_ = ports[2];
  }

  void Start(int graceSeconds = 5) {
    std::vector<std::string> argv = {KELO_BINARY,
                                     "-http=127.0.0.1:" + std::to_string(http_),
                                     "-fcgi=tcp://127.0.0.1:" + std::to_string(fcgi_),
                                     "-metrics=127.0.0.1:" + std::to_string(metrics_),
                                     "-shutdown_grace=" + std::to_string(graceSeconds),
                                     "-logtostderr"};
    process_ = std::make_unique<ChildProcess>(argv, dir_, dir_ + "/kelo.log");
    if (!WaitForTcpPort(http_, 10000) || !WaitForTcpPort(fcgi_, 10000) ||
        !WaitForTcpPort(metrics_, 10000) || !process_->Running()) {
      throw std::runtime_error("kelo did not come up:\n" + ReadFile(dir_ + "/kelo.log"));
    }
  }

  // Sends `signal` and returns the exit status, or -1 if the process is
  // still running after `timeout`.
  int Signal(int signal, milliseconds timeout) {
    ::kill(process_->pid(), signal);
    std::optional<int> status = process_->Wait(timeout);
    return status ? *status : -1;
  }

  std::string Metrics() const { return testing_support::ScrapeMetrics(metrics_); }

  // True once "/healthz" answers 200, false after `timeout`.
  bool WaitHealthy(milliseconds timeout) const {
    return testing_support::WaitHealthy(metrics_, timeout);
  }

  int http() const { return http_; }
  int fcgi() const { return fcgi_; }
  pid_t pid() const { return process_->pid(); }
  int metrics() const { return metrics_; }
  std::string Log() const { return ReadFile(dir_ + "/kelo.log"); }

 private:
  std::string dir_;
  int http_ = 0;
  int fcgi_ = 0;
  int metrics_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

TEST(MetricsListenerTest, CountsWhatThePublicRoutesServe) {
  TempDir dir;
  Service kelo(dir.Sub("kelo"));
  kelo.Start();
  ASSERT_TRUE(kelo.WaitHealthy(seconds(10))) << kelo.Log();

  for (const char* path : {"/rlg?r=42", "/rlg?r=-7", "/rlg?r=42", "/rlg", "/?r=1", "/r",
                           "/a/../rlg", "/favicon.ico"}) {
    HttpGet(LoopbackUrl(kelo.http(), path));
  }
  // The public routes keep every path for the page; the metrics are not
  // among them.
  HttpResult page = HttpGet(LoopbackUrl(kelo.http(), "/metrics"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=UTF-8");

  struct Expect {
    const char* series;
    double value;
  } const kExpected[] = {
      {"kelo_requests_total{route=\"rlg\",status=\"200\"}", 4},
      {"kelo_requests_total{route=\"page\",status=\"200\"}", 2},
      {"kelo_requests_total{route=\"other\",status=\"301\"}", 2},
      {"kelo_request_duration_seconds_count{route=\"rlg\"}", 4},
      {"kelo_lyrics_composed_total{kind=\"seeded\"}", 4},
      {"kelo_fallback_lines_served_total", 0},
      {"kelo_archive_max_song_number", testing_support::kFixtureMaxId},
      {"kelo_build_info{version=\"" KELO_VERSION_FOR_TEST "\",compiler=\"g++ " __VERSION__ "\"}",
       1},
  };
  // A request is counted once its answer is written, and a closed connection
  // once the service notices: both may come a moment after the client is done.
  auto settled = [&kExpected](const std::string& text) {
    for (const Expect& e : kExpected) {
      if (MetricSample(text, e.series) != e.value) return false;
    }
    return MetricSample(text, "kelo_open_connections{listener=\"http\"}") == 0;
  };
  std::string text;
  WaitUntil([&] { return settled(text = kelo.Metrics()); }, seconds(10), milliseconds(20));
  for (const Expect& e : kExpected)
    EXPECT_EQ(MetricSample(text, e.series), e.value) << e.series << "\n" << text;
  EXPECT_GE(MetricSample(text, "kelo_lyrics_composed_total{kind=\"queued\"}"), 1);
  EXPECT_GE(MetricSample(text, "kelo_lyric_queue_length"), 0);
  EXPECT_LE(MetricSample(text, "kelo_lyric_queue_length"), 10);
  EXPECT_GE(MetricSample(text, "kelo_open_connections{listener=\"metrics\"}"), 1);
  EXPECT_EQ(MetricSample(text, "kelo_open_connections{listener=\"http\"}"), 0);
  double started = MetricSample(text, "process_start_time_seconds");
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(started, now - 120);
  EXPECT_LE(started, now);

  // Only its own paths; junk leaves it serving.
  for (const char* path : {"/", "/rlg", "/metrics/", "/healthz/x", "/r/"}) {
    EXPECT_EQ(HttpGet(LoopbackUrl(kelo.metrics(), path)).status, 404) << path;
  }
  for (std::string junk : {std::string("\x16\x03\x01\x02\x00junk\r\n\r\n", 13),
                           std::string("GET /metrics HTTP/9.9\r\n\r\n"), std::string(100000, 'A'),
                           std::string("GET /%zz HTTP/1.1\r\n\r\n")}) {
    int fd = ConnectLoopback(kelo.metrics());
    ASSERT_GE(fd, 0);
    (void)!::write(fd, junk.data(), junk.size());
    ::shutdown(fd, SHUT_WR);
    char scratch[4096];
    while (::read(fd, scratch, sizeof scratch) > 0) {
    }
    ::close(fd);
  }
  EXPECT_EQ(HttpGet(LoopbackUrl(kelo.metrics(), "/healthz")).status, 200);

  // promtool reads the scrape as Prometheus would and lints it.
  WriteFile(dir.Sub("scrape.txt"), kelo.Metrics());
  testing_support::CommandResult lint =
      RunCommand({"sh", "-c", "promtool check metrics < '" + dir.Sub("scrape.txt") + "' 2>&1"});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;
  EXPECT_EQ(lint.output, "") << lint.output;
}

// A field of /proc/<pid>/status in kB ("VmRSS:  1234 kB"), as bytes; -1
// when missing.
double statusBytes(pid_t pid, const std::string& key) {
  const long kb = testing_support::StatusKb(pid, key);
  return kb < 0 ? -1 : static_cast<double>(kb) * 1024;
}

// The process's user and system CPU time in seconds, as the kernel counts it
// (in clock ticks): utime and stime are fields 14 and 15 of /proc/<pid>/stat,
// counted from the command name's closing parenthesis as field 2.
double procCpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f(13);
  for (std::string& field : f) fields >> field;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The standard process series agree with what the kernel shows of the
// service's process, read independently of the service's own code.
TEST(MetricsListenerTest, ProcessSeriesMatchProc) {
  TempDir dir;
  Service kelo(dir.Sub("kelo"));
  kelo.Start();
  ASSERT_TRUE(kelo.WaitHealthy(seconds(10))) << kelo.Log();
  // The kernel counts CPU time in ticks of 10 ms, which a few requests may
  // not fill: requests go on until it has counted one, so that the counter
  // has something to show.
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  int seed = 0;
  while (procCpuSeconds(kelo.pid()) == 0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 50; ++i)
      HttpGet(LoopbackUrl(kelo.http(), "/rlg?r=" + std::to_string(seed++)));
  }
  ASSERT_GT(procCpuSeconds(kelo.pid()), 0) << seed << " requests took no tick of CPU";

  // What the kernel shows just before and just after the scrape: the
  // connections of the last requests may still be closing and threads may
  // still be starting, so each series must lie between the two (give or take
  // the scrape's own connection and what one allocation moves).
  const std::string proc = "/proc/" + std::to_string(kelo.pid());
  struct View {
    double fds = 0, rss = 0, vsize = 0, cpu = 0;
  };
  auto view = [&] {
    View v;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(proc + "/fd")) ++v.fds;
    v.rss = statusBytes(kelo.pid(), "VmRSS");
    v.vsize = statusBytes(kelo.pid(), "VmSize");
    v.cpu = procCpuSeconds(kelo.pid());
    return v;
  };
  const View before = view();
  const std::string text = kelo.Metrics();
  const View after = view();
  auto expectBetween = [&text](const char* name, double View::*field, const View& a, const View& b,
                               double slack) {
    const double value = MetricSample(text, name);
    EXPECT_GE(value, std::min(a.*field, b.*field) - slack) << name << "\n" << text;
    EXPECT_LE(value, std::max(a.*field, b.*field) + slack) << name << "\n" << text;
  };
  std::smatch m;
  const std::string limits = ReadFile(proc + "/limits");
  ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max open files\\s+(\\d+)"))) << limits;

  EXPECT_EQ(MetricSample(text, "process_max_fds"), std::stod(m[1]));
  expectBetween("process_open_fds", &View::fds, before, after, 2);
  expectBetween("process_resident_memory_bytes", &View::rss, before, after, 4 << 20);
  expectBetween("process_virtual_memory_bytes", &View::vsize, before, after, 64 << 20);
  EXPECT_GT(MetricSample(text, "process_cpu_seconds_total"), 0) << text;
  expectBetween("process_cpu_seconds_total", &View::cpu, before, after, 0.2);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_EQ(MetricSample(text, "kelo_ready"), 1);
}

// A real Prometheus scraping the listener sees the request counter move.
TEST(MetricsListenerTest, PrometheusScrapesIt) {
  TempDir dir;
  Service kelo(dir.Sub("kelo"));
  kelo.Start();
  ASSERT_TRUE(kelo.WaitHealthy(seconds(10))) << kelo.Log();

  int webPort = FreeTcpPort();
  WriteFile(dir.Sub("prometheus.yml"),
            "global:\n"
            "  scrape_interval: 1s\n"
            "scrape_configs:\n"
            "  - job_name: kelo\n"
            "    static_configs:\n"
            "      - targets: ['127.0.0.1:" +
                std::to_string(kelo.metrics()) + "']\n");
  fs::create_directories(dir.Sub("tsdb"));
  ChildProcess prometheus({"prometheus", "--config.file=" + dir.Sub("prometheus.yml"),
                           "--storage.tsdb.path=" + dir.Sub("tsdb"),
                           "--web.listen-address=127.0.0.1:" + std::to_string(webPort)},
                          dir.path().string(), dir.Sub("prometheus.log"));
  ASSERT_TRUE(WaitForTcpPort(webPort, 30000)) << ReadFile(dir.Sub("prometheus.log"));

  // The value Prometheus holds now for the rlg counter; -1 while it has none.
  auto query = [&] {
    HttpResult r = HttpGet(LoopbackUrl(
        webPort,
        "/api/v1/query?query=kelo_requests_total%7Broute%3D%22rlg%22%2Cstatus%3D%22200%22%7D"));
    std::smatch m;
    static const std::regex kValue("\"value\":\\[[0-9.]+,\"([0-9.]+)\"\\]");
    if (!r.ok || !std::regex_search(r.body, m, kValue)) return -1.0;
    return std::stod(m[1]);
  };
  auto waitFor = [&](double want) {
    double seen = -1;
    WaitUntil([&] { return (seen = query()) == want; }, seconds(30), milliseconds(200));
    return seen;
  };
  EXPECT_EQ(waitFor(0), 0) << ReadFile(dir.Sub("prometheus.log"));
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(HttpGet(LoopbackUrl(kelo.http(), "/rlg?r=" + std::to_string(i))).status, 200);
  EXPECT_EQ(waitFor(5), 5) << ReadFile(dir.Sub("prometheus.log"));
}

// SIGTERM or SIGINT: the health answer turns to 503 at once, the listeners
// stop accepting, a FastCGI connection whose request was still on its way
// is served, one that sends nothing holds the stop open for the grace, and
// then the process exits 0.
TEST(GracefulStopTest, ReportsStoppingAndExitsZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    Service kelo(dir.Sub("kelo"));
    kelo.Start(/*graceSeconds=*/2);
    ASSERT_TRUE(kelo.WaitHealthy(seconds(10))) << kelo.Log();
    int pending = ConnectLoopback(kelo.fcgi());
    int silent = ConnectLoopback(kelo.fcgi());
    ASSERT_GE(pending, 0);
    ASSERT_GE(silent, 0);
    // Both accepted: a connection still in the backlog is not the service's.
    WaitUntil(
        [&] {
          return MetricSample(kelo.Metrics(), "kelo_open_connections{listener=\"fcgi\"}") >= 2;
        },
        seconds(10), milliseconds(10));

    const auto asked = steady_clock::now();
    EXPECT_EQ(kelo.Signal(signal, milliseconds(300)), -1) << "left before the grace";
    EXPECT_EQ(HttpGet(LoopbackUrl(kelo.metrics(), "/healthz")).status, 503);
    EXPECT_FALSE(WaitForTcpPort(kelo.http(), 100)) << "still accepting";
    EXPECT_FALSE(WaitForTcpPort(kelo.fcgi(), 100)) << "still accepting";
    const std::string request = FcgiRequest("/rlg?r=42");
    ASSERT_EQ(::write(pending, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    std::string answer = ReadAll(pending);
    EXPECT_NE(answer.find("Status: 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"Seed\":42"), std::string::npos) << answer;
    EXPECT_EQ(kelo.Signal(0, seconds(5)), 0) << kelo.Log();
    EXPECT_GE(steady_clock::now() - asked, milliseconds(1900));
    ::close(pending);
    ::close(silent);
    EXPECT_NE(kelo.Log().find("Stopping on"), std::string::npos) << kelo.Log();
  }
}

// Two instances behind the shipped upstream configuration under a steady
// 200 requests a second, restarted in turn. Every request gets its lyric.
TEST(RollingRestartTest, LosesNoRequest) {
  TempDir dir;
  Service a(dir.Sub("a"));
  Service b(dir.Sub("b"));
  a.Start();
  b.Start();
  ASSERT_TRUE(a.WaitHealthy(seconds(10))) << a.Log();
  ASSERT_TRUE(b.WaitHealthy(seconds(10))) << b.Log();

  fs::create_directories(dir.Sub("nginx"));
  fs::copy_file("/etc/nginx/fastcgi_params", dir.Sub("nginx") + "/fastcgi_params");
  std::string site = ReadFile(std::string(KELO_SOURCE_DIR) + "/deploy/nginx/kelo-upstream.conf");
  ASSERT_FALSE(site.empty());
  NginxServer nginx(dir.Sub("nginx"), [&](int port) {
    std::string s = site;
    auto replace = [&s](const std::string& from, const std::string& to) {
      size_t at = s.find(from);
      if (at == std::string::npos) throw std::runtime_error("no " + from + " in the upstream file");
      s.replace(at, from.size(), to);
    };
    replace("listen 80 default_server;",
            "listen 127.0.0.1:" + std::to_string(port) + " default_server;");
    replace("listen [::]:80 default_server;", "");
    replace("server 127.0.0.1:10081 ", "server 127.0.0.1:" + std::to_string(a.fcgi()) + " ");
    replace("server 127.0.0.1:10083 ", "server 127.0.0.1:" + std::to_string(b.fcgi()) + " ");
    return s;
  });

  // Four clients, each paced at 50 requests a second.
  constexpr int kClients = 4;
  constexpr auto kInterval = milliseconds(20);
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::atomic<int> failed{0};
  std::vector<std::string> failures[kClients];
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto next = steady_clock::now();
      for (int i = 0; !done.load(); ++i) {
        // nginx passes a GET that an instance drops on to the other one, but
        // never a POST once it has sent it: those show every dropped request.
        std::string seed = std::to_string(c * 100000 + i);
        std::string path = i % 3 == 0 ? "/rlg" : "/rlg?r=" + seed;
        HttpResult r =
            i % 3 == 2 ? testing_support::HttpPostForm(nginx.BaseUrl() + "/rlg", "r=" + seed, 10)
                       : HttpGet(nginx.BaseUrl() + path, 10);
        sent.fetch_add(1);
        if (!r.ok || r.status != 200 || r.body.find("\"Seed\"") == std::string::npos) {
          failed.fetch_add(1);
          failures[c].push_back(path + ": " + (r.ok ? std::to_string(r.status) : r.error));
        }
        next += kInterval;
        std::this_thread::sleep_until(next);
      }
    });
  }

  // Both instances restart, one after the other, as deploy/README.md says:
  // the next only once the last is healthy and nginx's fail_timeout (2 s)
  // plus a second has passed, so that nginx sends to it again. nginx counts
  // the time in whole seconds, so an instance that a request found down
  // just before it listened may be left alone for up to 3 s.
  const auto began = steady_clock::now();
  // The steady load before the first restart is part of the run measured.
  std::this_thread::sleep_for(seconds(2));
  for (Service* instance : {&a, &b}) {
    EXPECT_EQ(instance->Signal(SIGTERM, seconds(8)), 0) << instance->Log();
    instance->Start();
    ASSERT_TRUE(instance->WaitHealthy(seconds(10))) << instance->Log();
    // The documented wait between two restarts is the procedure under test.
    std::this_thread::sleep_for(milliseconds(3500));
    // The restarted instance takes its share again.
    EXPECT_GT(
        MetricSample(instance->Metrics(), "kelo_requests_total{route=\"rlg\",status=\"200\"}"), 0);
  }
  done.store(true);
  for (auto& client : clients) client.join();
  const double elapsed = std::chrono::duration<double>(steady_clock::now() - began).count();

  EXPECT_EQ(failed.load(), 0);
  for (const auto& list : failures) {
    for (const auto& f : list) ADD_FAILURE() << f;
  }
  // The load really was steady near 200 a second (some slack for a loaded
  // machine, where a request can take longer than its 20 ms slot).
  const double rate = sent.load() / elapsed;
  RecordProperty("requests_per_second", std::to_string(rate));
  printf("rolling restart: %d requests in %.1f s (%.0f/s), %d failed\n", sent.load(), elapsed, rate,
         failed.load());
  EXPECT_GE(rate, 160) << sent.load() << " requests in " << elapsed << " s";
}

// The shipped unit passes systemd's own checks, with only the binary's path
// replaced by the one built here (verify insists that it exists), and its
// hardening rates as OK.
TEST(SystemdUnitTest, Verifies) {
  if (RunCommand({"systemd-analyze", "--version"}).exitCode != 0) {
    GTEST_SKIP() << "systemd-analyze cannot run here";
  }
  TempDir dir;
  std::string unit = ReadFile(std::string(KELO_SOURCE_DIR) + "/deploy/systemd/kelo.service");
  ASSERT_FALSE(unit.empty());
  const std::string shipped = "ExecStart=/usr/local/bin/kelo ";
  size_t at = unit.find(shipped);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, shipped.size(), std::string("ExecStart=") + KELO_BINARY + " ");
  WriteFile(dir.Sub("kelo.service"), unit);

  // systemd bind-mounts every path these settings name: one on the archive
  // (or inside it) would keep the directory it found at start inside the
  // unit, and the documented move of a new archive into place followed by
  // SIGHUP would reload the old one. The archive's parent must be writable.
  const std::regex kPaths(
      "^(ReadWritePaths|ReadOnlyPaths|InaccessiblePaths|BindPaths|"
      "BindReadOnlyPaths)=(.*)$");
  const std::regex kDir("^WorkingDirectory=(.*)$");
  std::string workDir;
  std::vector<std::string> writable;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kDir)) workDir = m[1].str();
    if (!std::regex_match(line, m, kPaths)) continue;
    std::istringstream paths(m[2].str());
    for (std::string path; paths >> path;) {
      path.erase(0, path.find_first_not_of("-+"));
      EXPECT_NE(path.rfind(workDir + "/kelo.db", 0), 0u) << line;
      if (m[1].str() == "ReadWritePaths") writable.push_back(path);
    }
  }
  ASSERT_FALSE(workDir.empty());
  EXPECT_NE(std::find(writable.begin(), writable.end(), workDir), writable.end())
      << "the archive's directory, " << workDir << ", is not writable";

  testing_support::CommandResult verify =
      RunCommand({"sh", "-c", "systemd-analyze verify '" + dir.Sub("kelo.service") + "' 2>&1"});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  // Unknown or misplaced settings are only warned about.
  EXPECT_EQ(verify.output, "") << verify.output;

  // systemd's own rating of the sandbox, from 0 (tight) to 10 (none): the
  // hardening must keep it at 2.5 or below ("OK"; no unit settings at all
  // rate 9.6).
  testing_support::CommandResult security =
      RunCommand({"sh", "-c",
                  "systemd-analyze security --offline=yes --threshold=25 '" +
                      dir.Sub("kelo.service") + "' 2>&1"});
  EXPECT_EQ(security.exitCode, 0) << security.output;
}

// The threads of the process `pid`, from /proc; 0 once it is gone.
size_t threadCount(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Given one CPU (its affinity mask), the service starts the pools of one:
// every pool it sizes by default (HTTP and FastCGI loops, their disk
// readers, the composers, the theme index's builders) has as many threads
// as -http_threads=1 gives it, so no two of its loops time-share the CPU.
// A pool sized by the host's CPU count showed here as 15 FastCGI loops.
TEST(MachineSizeTest, OneAllowedCpuStartsThePoolsOfOne) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mask)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  TempDir dir;
  std::unique_ptr<testing_support::KeloInstance> byDefault, byFlag;
  // The children inherit the calling thread's mask, set around their start.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  try {
    const std::tuple<std::unique_ptr<testing_support::KeloInstance>*, const char*,
                     std::vector<std::string>>
        kStarts[] = {{&byDefault, "default", {"-logtostderr"}},
                     {&byFlag, "flag", {"-logtostderr", "-http_threads=1"}}};
    for (const auto& [instance, name, flags] : kStarts) {
      fs::create_directories(dir.Sub(name));
      testing_support::PrepareWorkDir(dir.Sub(name), KELO_SOURCE_DIR);
      *instance = std::make_unique<testing_support::KeloInstance>(
          KELO_BINARY, dir.Sub(name), testing_support::FcgiListen::kTcp, flags);
    }
  } catch (...) {
    sched_setaffinity(0, sizeof mask, &mask);
    throw;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
  EXPECT_NE(byDefault->Output().find("CPUs: 1 CPU"), std::string::npos) << byDefault->Output();
  // Once both have counted their archive's songs, the last thread that
  // ends of itself.
  for (testing_support::KeloInstance* k : {byDefault.get(), byFlag.get()}) {
    ASSERT_TRUE(testing_support::WaitUntil([k] {
      return k->Output().find(" songs\n") != std::string::npos;
    })) << k->Output();
  }
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return threadCount(byDefault->pid()) == threadCount(byFlag->pid());
  })) << "default "
      << threadCount(byDefault->pid()) << " threads, -http_threads=1 "
      << threadCount(byFlag->pid());
}

}  // namespace
