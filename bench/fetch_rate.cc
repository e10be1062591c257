// fetch against a scripted loopback site: pages per second with 1 and 8
// jobs when every page takes 50 ms to come (target: 8 jobs >= 6x one job),
// and the tool's peak resident memory when a page is 200 MB, plain or as a
// gzip bomb (target: refused at the 16 MiB cap, under 64 MB), and when a
// page is 13 MB of 1,000,000 tiny entries (refused at the cap on tags, runs
// of text and elements; alone and four at once with 4 jobs), or the largest
// such page under that cap (stored, then shown), against the peak for one
// ordinary page measured in the same run.
//
// Rates are given for the whole run (start-up, robots.txt and the final
// local-maximum scan included) and for its fetching part alone, from the
// first page request to the last as the server saw them.
//
// KELO_FETCH_PAGES (default 160) pages per rate run, KELO_FETCH_BIG_MB
// (default 200) the size of the big page, KELO_FETCH_REPEAT (default 2)
// how often each figure is measured.
//
// (The dense pages' entries are "<b>n</b>": 7 pieces each, so 140,000 of
// them stay under the cap of 1,048,576 and 1,000,000 pass it.)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tools/test_pages.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedRequest;
using testing_support::ScriptedServer;
using testing_support::TempDir;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : std::atoi(v);
}

struct ToolRun {
  int status = -1;
  double seconds = 0;
  double maxRssMb = 0;
};

// Runs kelo-archive in `dir`; killed after two minutes. Its peak comes from
// GNU time, which starts it from a small process of its own: a child forked
// from this one counts this one's pages in its own peak until it execs.
ToolRun runTool(const TempDir& dir, std::vector<std::string> args) {
  const std::string rss = dir.Sub("tool.rss");
  args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", rss, KELO_ARCHIVE_BIN});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = dir.Sub("tool.out");
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // so that a kill reaches the tool under time
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ToolRun run;
  int status = 0;
  for (auto deadline = start + 120s;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) kill(-pid, SIGKILL);
    std::this_thread::sleep_for(5ms);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The last line: time writes "Command exited with non-zero status" first.
  const std::string written = testing_support::ReadFile(rss);
  const size_t last = written.find_last_of('\n', written.size() >= 2 ? written.size() - 2 : 0);
  run.maxRssMb = std::atof(written.c_str() + (last == std::string::npos ? 0 : last + 1)) / 1024;
  return run;
}

std::vector<std::string> fetchArgs(const std::string& base, int to, const char* jobs) {
  return {"fetch",   "--base", base,     "--from", "1", "--to", std::to_string(to),
          "--delay", "0",      "--jobs", jobs};
}

}  // namespace

int main() {
  const int pages = envInt("KELO_FETCH_PAGES", 160);
  const size_t bigBytes = static_cast<size_t>(envInt("KELO_FETCH_BIG_MB", 200)) << 20;
  const int repeat = envInt("KELO_FETCH_REPEAT", 2);

  const std::string page = kelo::tools::testing_pages::SongPageOfSize(36 * 1024);
  const std::string bomb =
      testing_support::RunCommand(
          {"sh", "-c", "head -c " + std::to_string(bigBytes) + " /dev/zero | gzip -1 -c"}, 120)
          .output;
  const std::string chunk(1 << 20, 'a');
  auto densePage = [](int entries) {
    std::string list = kelo::tools::testing_pages::SongListPage({});
    std::string body;
    for (int i = 0; i < entries; ++i) body += "<b>" + std::to_string(i) + "</b>\n";
    return list.insert(list.find("</div>"), body);
  };
  const std::string dense = densePage(1000000);
  const std::string atCap = densePage(140000);

  ScriptedServer server([&](const ScriptedRequest& r, ScriptedServer::Reply& reply) {
    if (r.target.starts_with("/slow/")) {
      if (reply.Pause(50ms)) reply.Send(ScriptedServer::Response(200, page));
    } else if (r.target.starts_with("/big/")) {
      reply.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      for (size_t sent = 0; sent < bigBytes && reply.Send(chunk); sent += chunk.size()) {
      }
    } else if (r.target.starts_with("/bomb/")) {
      reply.Send(ScriptedServer::Response(200, bomb, "Content-Encoding: gzip\r\n"));
    } else if (r.target.starts_with("/dense/")) {
      reply.Send(ScriptedServer::Response(200, dense));
    } else if (r.target.starts_with("/cap/")) {
      reply.Send(ScriptedServer::Response(200, atCap));
    } else if (r.target.starts_with("/one/")) {
      reply.Send(ScriptedServer::Response(200, page));
    } else {
      reply.Send(ScriptedServer::Response(404, "none"));
    }
  });

  std::printf("page %zu bytes, %d pages a run, each page 50 ms late; machine shared\n", page.size(),
              pages);
  bool ok = true;
  for (int i = 0; i < repeat; ++i) {
    TempDir one, eight;
    size_t seen = server.Requests().size();
    // Seconds from the first page request of the last run to the last one's answer.
    auto fetching = [&] {
      std::vector<ScriptedRequest> all = server.Requests();
      std::vector<ScriptedRequest> run(all.begin() + static_cast<ptrdiff_t>(seen), all.end());
      seen = all.size();
      std::optional<std::chrono::steady_clock::time_point> first, last;
      for (const ScriptedRequest& r : run) {
        if (!r.target.starts_with("/slow/songlist")) continue;
        if (!first) first = r.arrived;
        last = r.arrived;
      }
      return first ? std::chrono::duration<double>(*last - *first + 50ms).count() : 1.0;
    };
    ToolRun r1 = runTool(one, fetchArgs(server.BaseUrl() + "/slow/", pages, "1"));
    const double f1 = fetching();
    ToolRun r8 = runTool(eight, fetchArgs(server.BaseUrl() + "/slow/", pages, "8"));
    const double f8 = fetching();
    ok = ok && r1.status == 0 && r8.status == 0;
    std::printf(
        "whole run: jobs 1 %6.1f pages/s, jobs 8 %6.1f pages/s, ratio %.2f;  "
        "fetching: jobs 1 %6.1f, jobs 8 %6.1f, ratio %.2f (target >= 6)\n",
        pages / r1.seconds, pages / r8.seconds, r1.seconds / r8.seconds, pages / f1, pages / f8,
        f1 / f8);
  }
  for (int i = 0; i < repeat; ++i) {
    TempDir ref, big, gz;
    ToolRun normal = runTool(ref, fetchArgs(server.BaseUrl() + "/one/", 1, "1"));
    ToolRun plain = runTool(big, fetchArgs(server.BaseUrl() + "/big/", 1, "1"));
    ToolRun packed = runTool(gz, fetchArgs(server.BaseUrl() + "/bomb/", 1, "1"));
    // The big pages must be refused (exit 1), the ordinary one stored.
    ok = ok && normal.status == 0 && plain.status == 1 && packed.status == 1;
    std::printf(
        "peak RSS: ordinary page %.1f MB; %zu MB page %.1f MB (%.2fx); gzip bomb of "
        "%zu MB %.1f MB (%.2fx); target < 64 MB\n",
        normal.maxRssMb, bigBytes >> 20, plain.maxRssMb, plain.maxRssMb / normal.maxRssMb,
        bigBytes >> 20, packed.maxRssMb, packed.maxRssMb / normal.maxRssMb);
  }
  for (int i = 0; i < repeat; ++i) {
    TempDir ref, one, four, cap;
    ToolRun normal = runTool(ref, fetchArgs(server.BaseUrl() + "/one/", 1, "1"));
    ToolRun refused = runTool(one, fetchArgs(server.BaseUrl() + "/dense/", 1, "1"));
    ToolRun refused4 = runTool(four, fetchArgs(server.BaseUrl() + "/dense/", 4, "4"));
    ToolRun stored = runTool(cap, fetchArgs(server.BaseUrl() + "/cap/", 1, "1"));
    ToolRun shown = runTool(cap, {"show", "1"});
    ok = ok && normal.status == 0 && refused.status == 1 && refused4.status == 1 &&
         stored.status == 0 && shown.status == 0;
    std::printf(
        "peak RSS: ordinary page %.1f MB; %.1f MB page of 1,000,000 entries %.1f MB (%.2fx) in "
        "%.2f s, four with 4 jobs %.1f MB (%.2fx); %.1f MB page of 140,000 entries stored %.1f "
        "MB (%.2fx) in %.2f s, shown %.1f MB (%.2fx) in %.2f s\n",
        normal.maxRssMb, static_cast<double>(dense.size()) / 1e6, refused.maxRssMb,
        refused.maxRssMb / normal.maxRssMb, refused.seconds, refused4.maxRssMb,
        refused4.maxRssMb / normal.maxRssMb, static_cast<double>(atCap.size()) / 1e6,
        stored.maxRssMb, stored.maxRssMb / normal.maxRssMb, stored.seconds, shown.maxRssMb,
        shown.maxRssMb / normal.maxRssMb, shown.seconds);
  }
  return ok ? 0 : 1;
}
