// The shipped nginx configurations in front of the real service: the same
// routes give the same answers through nginx over FastCGI (TCP and Unix
// socket) as on the service's own HTTP listener, and the upstream
// configuration spreads requests over two instances that agree on every seed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/gunzip.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FcgiListen;
using testing_support::HttpGet;
using testing_support::HttpPostForm;
using testing_support::HttpResult;
using testing_support::KeloInstance;
using testing_support::NginxServer;
using testing_support::ReadFile;
using testing_support::TempDir;

// Replaces the one occurrence of `from` in *text; a deploy file that no
// longer holds it would otherwise be tested with the wrong addresses.
void replaceOnce(std::string* text, const std::string& from, const std::string& to) {
  size_t at = text->find(from);
  if (at == std::string::npos || text->find(from, at + 1) != std::string::npos) {
    throw std::runtime_error("expected exactly one \"" + from + "\" in the deploy file");
  }
  text->replace(at, from.size(), to);
}

// The deploy file `name`, listening on 127.0.0.1:`port` only, with each of
// `addresses` (shipped address, test address) substituted.
std::string siteFor(const std::string& name, int port,
                    const std::vector<std::pair<std::string, std::string>>& addresses) {
  std::string site = ReadFile(std::string(KELO_SOURCE_DIR) + "/deploy/nginx/" + name);
  if (site.empty()) throw std::runtime_error("cannot read deploy/nginx/" + name);
  replaceOnce(&site, "listen 80 default_server;",
              "listen 127.0.0.1:" + std::to_string(port) + " default_server;");
  replaceOnce(&site, "listen [::]:80 default_server;", "");
  for (const auto& [from, to] : addresses) replaceOnce(&site, from, to);
  return site;
}

// nginx in `dir` serving one deploy site, `makeSite(port)`. Every answer
// carries the address of the instance that made it in "X-Test-Upstream".
std::unique_ptr<NginxServer> startNginx(const std::string& dir,
                                        const NginxServer::HttpBlock& makeSite) {
  fs::create_directories(dir);
  // The deploy files include it from beside the configuration.
  fs::copy_file("/etc/nginx/fastcgi_params", dir + "/fastcgi_params",
                fs::copy_options::overwrite_existing);
  return std::make_unique<NginxServer>(dir, [&](int port) {
    return "  add_header X-Test-Upstream $upstream_addr always;\n" + makeSite(port);
  });
}

void expectSameAnswer(const HttpResult& direct, const HttpResult& viaNginx) {
  ASSERT_TRUE(direct.ok) << direct.error;
  ASSERT_TRUE(viaNginx.ok) << viaNginx.error;
  EXPECT_EQ(viaNginx.status, direct.status);
  EXPECT_EQ(viaNginx.Header("content-type"), direct.Header("content-type"));
  EXPECT_EQ(viaNginx.Header("location"), direct.Header("location"));
  EXPECT_EQ(viaNginx.body, direct.body);
}

struct Variant {
  const char* name;
  const char* file;
  FcgiListen listen;
  const char* shippedAddress;  // as written in the deploy file's fastcgi_pass
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

const Variant kVariants[] = {
    {"Tcp", "kelo-tcp.conf", FcgiListen::kTcp, "fastcgi_pass 127.0.0.1:10081;"},
    {"Unix", "kelo-unix.conf", FcgiListen::kUnix, "fastcgi_pass unix:/run/kelo/kelo.sock;"},
};

class NginxFrontTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    // nginx's workers may run as another user: they must reach the socket.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::create_directory(dir_.Sub("kelo"));
    testing_support::PrepareWorkDir(dir_.Sub("kelo"), KELO_SOURCE_DIR);
    kelo_ = std::make_unique<KeloInstance>(KELO_BINARY, dir_.Sub("kelo"), GetParam().listen);
    const std::string pass = "fastcgi_pass " + kelo_->NginxFcgiAddress() + ";";
    nginx_ = startNginx(dir_.Sub("nginx"), [&](int port) {
      return siteFor(GetParam().file, port, {{GetParam().shippedAddress, pass}});
    });
  }

  TempDir dir_;
  std::unique_ptr<KeloInstance> kelo_;
  std::unique_ptr<NginxServer> nginx_;
};

// Every kind of route answers the same through nginx as directly.
TEST_P(NginxFrontTest, SameRoutesSameBodies) {
  static const char* const kPaths[] = {
      "/rlg?r=42", "/rlg?r=-42",      "/rlg?r=%2B42&r=7", "/?r=42",       "/x/y?r=3",
      "/rlg/?r=1", "/r/style.css",    "/r/page.js",       "/favicon.ico", "/r/missing.css",
      "/r",        "/index.html?r=9",
  };
  for (const char* path : kPaths) {
    SCOPED_TRACE(path);
    HttpResult viaNginx = HttpGet(nginx_->BaseUrl() + path);
    expectSameAnswer(HttpGet(kelo_->BaseUrl() + path), viaNginx);
    EXPECT_EQ(viaNginx.Header("x-test-upstream"), kelo_->NginxFcgiAddress());
  }
  // A form body comes before the query, through nginx as well.
  HttpResult posted = HttpPostForm(nginx_->BaseUrl() + "/rlg?r=6", "r=5");
  expectSameAnswer(HttpGet(kelo_->BaseUrl() + "/rlg?r=5"), posted);
}

// A client that takes gzip gets the page compressed by nginx and the
// static text files as the service compressed them; once inflated, the very
// bytes of the plain answers. The JSON is never compressed.
TEST_P(NginxFrontTest, CompressesForClientsThatTakeGzip) {
  static const struct {
    const char* path;
    bool gzip;
  } kCases[] = {
      {"/?r=42", true},
      {"/r/style.css", true},
      {"/r/page.js", true},
      {"/rlg?r=42", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const HttpResult plain = HttpGet(nginx_->BaseUrl() + c.path);
    const HttpResult gz =
        testing_support::HttpGetWith(nginx_->BaseUrl() + c.path, {"Accept-Encoding: gzip"});
    ASSERT_TRUE(plain.ok && gz.ok) << plain.error << gz.error;
    EXPECT_EQ(plain.Header("content-encoding"), "");
    EXPECT_EQ(gz.Header("content-encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(c.gzip ? testing_support::Gunzip(gz.body) : gz.body, plain.body);
    if (c.gzip) EXPECT_NE(gz.Header("vary").find("Accept-Encoding"), std::string::npos);
  }
}

// Lyrics from the queue reach the client through nginx too.
TEST_P(NginxFrontTest, QueuedLyricsPassThrough) {
  for (int i = 0; i < 3; ++i) {
    HttpResult r = HttpGet(nginx_->BaseUrl() + "/rlg");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=UTF-8");
    EXPECT_TRUE(r.body.starts_with("{\"MaxId\":5,\"Seed\":")) << r.body;
  }
}

// The address a page names for itself, behind nginx as shipped, for an
// instance started with an allow-list and no -public_url: the Host a
// client sent, port kept, when listed; none otherwise.
TEST_P(NginxFrontTest, PagesNameOnlyAllowedHostsWithTheirPort) {
  kelo_.reset();
  kelo_ = std::make_unique<KeloInstance>(
      KELO_BINARY, dir_.Sub("kelo"), GetParam().listen,
      std::vector<std::string>{"-logtostderr", "-allowed_hosts=127.0.0.1"});
  const std::string pass = "fastcgi_pass " + kelo_->NginxFcgiAddress() + ";";
  nginx_.reset();
  nginx_ = startNginx(dir_.Sub("nginx"), [&](int port) {
    return siteFor(GetParam().file, port, {{GetParam().shippedAddress, pass}});
  });
  const std::string nginxHost = "127.0.0.1:" + std::to_string(nginx_->port());
  struct Case {
    std::string target;  // empty: "/?r=5"
    std::string host;
    std::string ogUrl;
  };
  const Case kCases[] = {
      {"", nginxHost, "http://" + nginxHost + "/?r=5"},
      {"", "evil.example", ""},
      {"", "evil.example:" + std::to_string(nginx_->port()), ""},
      // An absolute-form target's host wins, the Host field is ignored.
      {"http://" + nginxHost + "/?r=5", "evil.example", "http://" + nginxHost + "/?r=5"},
      {"http://evil.example/?r=5", nginxHost, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target + " Host: " + c.host);
    std::vector<std::string> argv = {"curl", "-s", "-H", "Host: " + c.host};
    if (!c.target.empty()) argv.insert(argv.end(), {"--request-target", c.target});
    argv.push_back(nginx_->BaseUrl() + "/?r=5");
    testing_support::CommandResult r = testing_support::RunCommand(argv);
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_NE(r.output.find("og:title"), std::string::npos) << r.output;
    const std::string needle = "property=\"og:url\" content=\"";
    const size_t at = r.output.find(needle);
    const std::string ogUrl =
        at == std::string::npos
            ? ""
            : r.output.substr(at + needle.size(),
                              r.output.find('"', at + needle.size()) - at - needle.size());
    EXPECT_EQ(ogUrl, c.ogUrl);
  }
}

INSTANTIATE_TEST_SUITE_P(Deploy, NginxFrontTest, ::testing::ValuesIn(kVariants),
                         [](const auto& p) { return std::string(p.param.name); });

// Debian's nginx enables a default site of its own on port 80, which took
// every request from a deploy file put beside it. Each deploy file claims the
// default server, so that nginx refuses the two together and says why.
TEST(NginxDeployTest, DebiansDefaultSiteBesideADeployFileIsRefused) {
  std::string debian = ReadFile("/etc/nginx/sites-available/default");
  ASSERT_FALSE(debian.empty()) << "nginx-common's default site is missing";
  const int port = testing_support::FreeTcpPort();
  replaceOnce(&debian, "listen 80 default_server;",
              "listen 127.0.0.1:" + std::to_string(port) + " default_server;");
  replaceOnce(&debian, "listen [::]:80 default_server;", "");
  for (const char* file : {"kelo-tcp.conf", "kelo-unix.conf", "kelo-upstream.conf"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    fs::copy_file("/etc/nginx/fastcgi_params", dir.Sub("fastcgi_params"));
    const std::string conf = dir.Sub("nginx.conf");
    auto test = [&](const std::string& sites) {
      testing_support::WriteFile(conf, "pid " + dir.Sub("nginx.pid") + ";\nerror_log " +
                                           dir.Sub("error.log") +
                                           ";\nevents {}\nhttp {\naccess_log " +
                                           dir.Sub("access.log") + ";\n" + sites + "}\n");
      return testing_support::RunCommand({"sh", "-c",
                                          "exec '" KELO_NGINX_BIN "' -t -q -p '" + dir.Sub("") +
                                              "' -c '" + conf + "' -e '" + dir.Sub("error.log") +
                                              "' 2>&1"});
    };
    const std::string site = siteFor(file, port, {});
    testing_support::CommandResult alone = test(site);
    EXPECT_EQ(alone.exitCode, 0) << alone.output;
    testing_support::CommandResult both = test(debian + site);
    EXPECT_NE(both.exitCode, 0) << both.output;
    EXPECT_NE(both.output.find("a duplicate default server"), std::string::npos) << both.output;
  }
}

// Two instances, each over its own copy of the archive, behind the upstream
// configuration: both answer, and a seed gives the same lyric from either.
TEST(NginxUpstreamTest, TwoInstancesAgreeOnEverySeed) {
  TempDir dir;
  fs::create_directory(dir.Sub("a"));
  testing_support::PrepareWorkDir(dir.Sub("a"), KELO_SOURCE_DIR);
  // The second instance's archive is a copy of the first's, as a deployment
  // would make it.
  fs::copy(dir.Sub("a"), dir.Sub("b"), fs::copy_options::recursive);
  KeloInstance a(KELO_BINARY, dir.Sub("a"), FcgiListen::kTcp);
  auto b = std::make_unique<KeloInstance>(KELO_BINARY, dir.Sub("b"), FcgiListen::kTcp);
  std::unique_ptr<NginxServer> nginx = startNginx(dir.Sub("nginx"), [&](int port) {
    return siteFor("kelo-upstream.conf", port,
                   {{"server 127.0.0.1:10081 ", "server " + a.NginxFcgiAddress() + " "},
                    {"server 127.0.0.1:10083 ", "server " + b->NginxFcgiAddress() + " "}});
  });

  static const char* const kPaths[] = {"/rlg?r=42", "/?r=-7", "/rlg?r=123456789"};
  for (const char* path : kPaths) {
    SCOPED_TRACE(path);
    HttpResult fromA = HttpGet(a.BaseUrl() + path);
    expectSameAnswer(fromA, HttpGet(b->BaseUrl() + path));
    std::set<std::string> upstreams;
    for (int i = 0; i < 6; ++i) {
      HttpResult r = HttpGet(nginx->BaseUrl() + path);
      expectSameAnswer(fromA, r);
      upstreams.insert(r.Header("x-test-upstream"));
    }
    EXPECT_EQ(upstreams, (std::set<std::string>{a.NginxFcgiAddress(), b->NginxFcgiAddress()}));
  }

  // With one instance gone the other answers every request.
  b.reset();
  for (int i = 0; i < 4; ++i) {
    HttpResult r = HttpGet(nginx->BaseUrl() + "/rlg?r=42");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, HttpGet(a.BaseUrl() + "/rlg?r=42").body);
  }
}

}  // namespace
