// kelo-archive end to end: the real binary over a real LevelDB archive, fed
// from the demo pages directly and through nginx standing in for the remote
// site, and the service serving lyrics from what it filled.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "store/leveldb_adapter.h"
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tools/archive.h"
#include "vesk/song.h"

namespace kelo::tools {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::FcgiListen;
using testing_support::FreeTcpPort;
using testing_support::KeloInstance;
using testing_support::NginxServer;
using testing_support::TempDir;

const std::string kSampleDir = KELO_SOURCE_DIR "/sample";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A run of kelo-archive with its standard output and error in files apart
// and its exit status; killed and reaped on destruction.
class ToolRun {
 public:
  ToolRun(std::vector<std::string> args, const std::string& cwd, const std::string& outPath,
          const std::string& errPath) {
    args.insert(args.begin(), KELO_ARCHIVE_BIN);
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ~ToolRun() {
    if (pid_ <= 0 || exited_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  // Waits for the end; returns the exit status, or -1 when killed by a signal.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int signal) { kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

struct Result {
  int status;
  std::string out;
  std::string err;
};

// Runs kelo-archive in `dir` to its end.
Result runTool(const TempDir& dir, const std::vector<std::string>& args) {
  const std::string out = dir.Sub("tool.out"), err = dir.Sub("tool.err");
  ToolRun tool(args, dir.path().string(), out, err);
  int status = tool.Wait();
  return {status, readFile(out), readFile(err)};
}

// nginx in a temporary prefix, serving the demo pages the way the remote
// site answers: /site/songlist.php?key=no%3A<n> gives page <n>, a number
// without a page gives nginx's own 404 page.
class FakeSite {
 public:
  FakeSite() {
    std::string map;
    // $arg_key is not percent-decoded, so the map matches the raw "no%3A<n>".
    for (int n = 1; n <= 60; ++n)
      map += "    \"no%3A" + std::to_string(n) + "\" " + std::to_string(n) + ";\n";
    try {
      nginx_ = std::make_unique<NginxServer>(dir_.path().string(), [&](int port) {
        return "  default_type \"text/html; charset=UTF-8\";\n"
               "  map $arg_key $song {\n    default \"\";\n" +
               map + "  }\n" + "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
               ";\n    root " + kSampleDir +
               ";\n    location = /site/songlist.php { try_files /$song.html =404; }\n"
               "    location / { return 404; }\n  }\n";
      });
    } catch (const std::runtime_error& e) {
      error_ = e.what();
    }
  }

  bool ok() const { return nginx_ != nullptr; }
  // Why nginx did not start.
  const std::string& error() const { return error_; }
  std::string base() const { return nginx_->BaseUrl() + "/site"; }

  // The song keys requested so far, in order.
  std::vector<std::string> requestedKeys() const {
    std::vector<std::string> keys;
    std::istringstream log(readFile(dir_.Sub("access.log")));
    std::regex key(R"(songlist\.php\?key=(no%3A\d+))");
    std::smatch m;
    for (std::string line; std::getline(log, line);) {
      if (std::regex_search(line, m, key)) keys.push_back(m[1]);
    }
    return keys;
  }

 private:
  TempDir dir_;
  std::unique_ptr<NginxServer> nginx_;
  std::string error_;
};

class KeloArchiveTest : public testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(KeloArchiveTest, ImportsTheDemoPagesAndReportsWhatTheArchiveHolds) {
  Result r = runTool(dir_, {"import", kSampleDir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("2.html -> no2 stored, 3 entries, 3 lyrics  [2/38]"));
  EXPECT_THAT(r.out, HasSubstr("7.html -> no7 stored, nothing found"));
  EXPECT_THAT(r.out, HasSubstr("35 songs stored, 3 nothing found, 0 failed\nlocal maximum: 41\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Sub("kelo.db")));

  r = runTool(dir_, {"stats"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "songs: 38\n  song-list pages: 35\n  nothing-found pages: 3\nentries: 48\nlyrics: 47\n"
            "highest song number: 41\nstored maximum: 41\n");

  r = runTool(dir_, {"show", "32"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("{\"Title\": \"一握の砂より\", \"HasLyric\": true, \"Lines\": [\n"
                               "        \"東海の小島の磯の白砂に\",\n"));
  EXPECT_THAT(r.out, HasSubstr("{\"Title\": \"悲しき玩具より（準備中）\", \"HasLyric\": false}"));

  r = runTool(dir_, {"show", "12"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelo-archive: song 12 is not stored\n");

  // Importing again replaces the songs and finds the same maximum.
  r = runTool(dir_, {"--db", "kelo.db", "import", kSampleDir + "/5.html", "missing.html"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelo-archive: missing.html: no such file or directory\n");
  EXPECT_THAT(r.out, HasSubstr("1 songs stored, 0 nothing found, 1 failed\nlocal maximum: 41\n"));
}

TEST_F(KeloArchiveTest, RefusesBadInputAndABusyArchiveClearly) {
  Result r = runTool(dir_, {"stats"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelo-archive: no archive at kelo.db (fill one with import or fetch)\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("kelo.db")));  // not created by a reader

  r = runTool(dir_, {"import", "nothing-here"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("kelo.db")));

  r = runTool(dir_, {"fetch", "--from", "1", "--to", "2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kelo-archive: fetch needs --base URL\nTry 'kelo-archive --help'.\n");

  r = runTool(dir_, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Usage: kelo-archive [--db DIR] COMMAND [OPTIONS]"));

  ASSERT_EQ(runTool(dir_, {"import", kSampleDir + "/1.html"}).status, 0);
  // Held here as the running service holds it.
  std::unique_ptr<vesk::KVS> held;
  ASSERT_FALSE(OpenLevelDB(dir_.Sub("kelo.db"), false, &held));
  for (const char* command : {"stats", "update-max"}) {
    r = runTool(dir_, {command});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("kelo-archive: the archive kelo.db is in use by another process "
                                 "(is the service running? stop it first): IO error: lock "));
  }
}

TEST_F(KeloArchiveTest, ImportNamesADanglingLinkAndStoresADeepPage) {
  std::filesystem::create_directory(dir_.Sub("pages"));
  std::filesystem::copy_file(kSampleDir + "/1.html", dir_.Sub("pages/1.html"));
  // 100k nested levels, 1.1 MB, with the nothing-found marker at the bottom.
  std::string deep = readFile(kSampleDir + "/7.html");
  const std::string marker = "何も見つからないお（ ＾ω＾）";
  size_t at = deep.find(marker);
  ASSERT_NE(at, std::string::npos);
  std::string levels;
  for (int i = 0; i < 100000; ++i) levels += "<div>";
  deep.insert(at, levels);
  std::ofstream(dir_.Sub("pages/2.html"), std::ios::binary) << deep;
  // Alone in its directory, the link is the last entry the walk meets.
  std::filesystem::create_directory(dir_.Sub("links"));
  std::filesystem::create_symlink(dir_.Sub("gone.html"), dir_.Sub("links/3.html"));

  // The link is named and counted as a page not stored; the walk goes on.
  Result r = runTool(dir_, {"import", "pages", "links"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "kelo-archive: links/3.html: a link to nothing; left out\n");
  EXPECT_THAT(r.out, HasSubstr("1 songs stored, 1 nothing found, 1 failed\nlocal maximum: 1\n"));

  r = runTool(dir_, {"stats"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("songs: 2\n  song-list pages: 1\n  nothing-found pages: 1\n"));
  r = runTool(dir_, {"show", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"Entries\": []"));
}

// A record stored before pages were capped, whose page parses into more
// pieces than the cap: show and stats read what they can of it without
// parsing the page past the cap (which once cost them 900 MB).
TEST_F(KeloArchiveTest, ARecordPastThePieceCapIsShownAndCounted) {
  std::string html =
      "<html><head><title>赤とんぼ - 歌詞一覧</title></head><body><div id=\"contents_outline\">\n";
  for (int i = 0; i < 200000; ++i) html += "<b>t" + std::to_string(i) + "</b>\n";
  html += "</div></body></html>\n";
  {
    std::unique_ptr<vesk::Vesk> archive;
    ASSERT_FALSE(OpenArchive(dir_.Sub("kelo.db"), true, &archive));
    vesk::Song song(1, archive.get());
    song.HTML = html;
    ASSERT_FALSE(song.RegenerateSongEntriesFromHTML());  // no cap: as an earlier version did
    ASSERT_EQ(song.Entries->size(), 200000u);
    ASSERT_FALSE(song.UpdateSong());
  }
  Result r = runTool(dir_, {"show", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"Page\": \"not classified: page has more than 1048576 tags, "
                               "runs of text and elements\",\n  \"Entries\": [\n    "
                               "{\"Title\": \"t0\", \"HasLyric\": false},\n"));
  EXPECT_THAT(r.out, HasSubstr("{\"Title\": \"t199999\", \"HasLyric\": false}\n  ]\n}\n"));
  r = runTool(dir_, {"stats"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("songs: 1\n  song-list pages: 1\n  nothing-found pages: 0\n"
                               "entries: 200000\n"));
}

TEST_F(KeloArchiveTest, ADamagedSongRecordIsNamedAndAFetchRepairsIt) {
  FakeSite site;
  ASSERT_TRUE(site.ok()) << "nginx did not start: " << site.error();
  auto fetch = [&](const std::string& from, const std::string& to, bool refresh) {
    std::vector<std::string> args = {"fetch", "--base", site.base(), "--from", from,
                                     "--to",  to,       "--delay",   "0"};
    if (refresh) args.push_back("--refresh");
    return runTool(dir_, args);
  };
  ASSERT_EQ(fetch("1", "5", false).status, 0);
  // What `show 3` gives from "Page" on; the time received may differ later.
  auto entriesOf3 = [&] {
    std::string out = runTool(dir_, {"show", "3"}).out;
    return out.substr(std::min(out.find("\"Page\""), out.size()));
  };
  const std::string stored = entriesOf3();
  ASSERT_THAT(stored, HasSubstr("\"Page\": \"song-list\",\n  \"Entries\": [\n"));
  {
    std::unique_ptr<vesk::Vesk> archive;
    ASSERT_FALSE(OpenArchive(dir_.Sub("kelo.db"), false, &archive));
    ASSERT_FALSE(archive->db()->Set("no3", "\xa1\x78"));  // a string where the song's map is due
  }

  Result r = runTool(dir_, {"update-max"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kelo-archive: cannot record the local maximum: song 3: "));
  r = runTool(dir_, {"stats"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  damaged records: 1 (no3; fetch them again to repair)\n"));
  r = runTool(dir_, {"show", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kelo-archive: song 3: the stored record is damaged ("));
  EXPECT_THAT(r.err, HasSubstr("); fetch it again to repair\n"));

  r = fetch("3", "3", true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("no3: the stored record is damaged ("));
  EXPECT_THAT(r.err, HasSubstr("); fetching it again\n"));
  EXPECT_THAT(r.err, HasSubstr("1 songs stored, 0 nothing found, 0 skipped, 0 failed\n"));
  EXPECT_THAT(r.out, HasSubstr("local maximum: 5\n"));
  r = runTool(dir_, {"stats"});
  EXPECT_THAT(r.out, HasSubstr("songs: 5\n  song-list pages: 5\n  nothing-found pages: 0\n"
                               "entries: "));
  EXPECT_EQ(entriesOf3(), stored);
}

TEST_F(KeloArchiveTest, PagesInShiftJISOrEUCJPAreStoredAsUTF8) {
  // Song 1 of the demo in both encodings, with its meta element saying so.
  const std::string page = readFile(kSampleDir + "/1.html");
  const std::string meta = "<meta charset=\"utf-8\">";
  ASSERT_NE(page.find(meta), std::string::npos);
  auto encoded = [&](const std::string& label, const std::string& utf8) {
    std::string declared = utf8;
    declared.replace(declared.find(meta), meta.size(), "<meta charset=\"" + label + "\">");
    // Encoded by the converter of the C library, which the code under test
    // does not use.
    const std::string in = dir_.Sub("in.html"), out = dir_.Sub("out.html");
    std::ofstream(in, std::ios::binary) << declared;
    const std::string command = "iconv -f UTF-8 -t " + label + " " + in + " > " + out;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return std::make_pair(declared, readFile(out));
  };
  auto [sjisDeclared, sjis] = encoded("SHIFT_JIS", page);
  auto [eucDeclared, euc] = encoded("EUC-JP", page);
  ASSERT_NE(sjis, sjisDeclared);
  ASSERT_NE(euc, eucDeclared);

  // Import: the meta element names the encoding.
  std::filesystem::create_directory(dir_.Sub("pages"));
  std::ofstream(dir_.Sub("pages/1.html"), std::ios::binary) << sjis;
  std::filesystem::copy_file(kSampleDir + "/2.html", dir_.Sub("pages/2.html"));
  Result r = runTool(dir_, {"import", "pages"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("1.html -> no1 stored, 1 entry, 1 lyric"));

  // Fetch: an EUC-JP page whose answer says so in its head only, and the
  // Shift_JIS page with a head that names no charset.
  TempDir siteDir;
  std::filesystem::create_directory(siteDir.Sub("www"));
  std::ofstream(siteDir.Sub("www/3.euc"), std::ios::binary)
      << euc.substr(0, euc.find("<meta")) + euc.substr(euc.find("<title>"));
  std::ofstream(siteDir.Sub("www/4.html"), std::ios::binary) << sjis;
  NginxServer site(siteDir.path().string(), [&](int port) {
    return "  types { \"text/html; charset=EUC-JP\" euc; text/html html; }\n"
           "  map $arg_key $page { default \"\"; \"no%3A3\" 3.euc; \"no%3A4\" 4.html; }\n"
           "  server {\n    listen 127.0.0.1:" +
           std::to_string(port) + ";\n    root " + siteDir.Sub("www") +
           ";\n    location = /site/songlist.php { try_files /$page =404; }\n  }\n";
  });
  r = runTool(dir_, {"fetch", "--base", site.BaseUrl() + "/site/", "--from", "3", "--to", "4",
                     "--delay", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("2 songs stored, 0 nothing found, 0 skipped, 0 failed\n"));

  // Each record holds the page as UTF-8, the declaration left as it was; a
  // UTF-8 page is stored byte for byte.
  std::unique_ptr<vesk::Vesk> archive;
  ASSERT_FALSE(OpenArchive(dir_.Sub("kelo.db"), false, &archive));
  const std::string eucPage = eucDeclared.substr(0, eucDeclared.find("<meta")) +
                              eucDeclared.substr(eucDeclared.find("<title>"));
  const std::pair<int64_t, std::string> kStored[] = {
      {1, sjisDeclared}, {2, readFile(kSampleDir + "/2.html")}, {3, eucPage}, {4, sjisDeclared}};
  for (const auto& [n, html] : kStored) {
    std::unique_ptr<vesk::Song> song;
    ASSERT_FALSE(archive->GetSong(n, &song)) << n;
    EXPECT_EQ(song->HTML, html) << n;
  }
  archive.reset();
  r = runTool(dir_, {"show", "3"});
  EXPECT_THAT(r.out, HasSubstr("{\"Title\": \"ふるさと\", \"HasLyric\": true, \"Lines\": [\n"
                               "        \"兎追ひし かの山\",\n"));

  // Every demo page, UTF-8 all, is stored exactly as saved.
  ASSERT_EQ(runTool(dir_, {"--db", "demo.db", "import", kSampleDir}).status, 0);
  ASSERT_FALSE(OpenArchive(dir_.Sub("demo.db"), false, &archive));
  int pages = 0;
  for (const auto& item : std::filesystem::directory_iterator(kSampleDir)) {
    if (item.path().extension() != ".html") continue;
    std::unique_ptr<vesk::Song> song;
    ASSERT_FALSE(archive->GetSong(std::stoll(item.path().stem().string()), &song));
    EXPECT_EQ(song->HTML, readFile(item.path().string())) << item.path();
    ++pages;
  }
  EXPECT_EQ(pages, 38);
}

TEST_F(KeloArchiveTest, FetchesFromTheSiteGoesOnPastFailuresAndResumes) {
  FakeSite site;
  ASSERT_TRUE(site.ok()) << "nginx did not start: " << site.error();
  const std::vector<std::string> fetch = {"fetch", "--base", site.base(), "--from", "1",
                                          "--to",  "14",     "--delay",   "0"};

  Result r = runTool(dir_, fetch);
  EXPECT_EQ(r.status, 1);  // song 12 has no page: nginx answers with its own 404 page
  EXPECT_EQ(r.err,
            "no12: not a song page of the site (Invalid html state detected) (the site answered "
            "404 Not Found)\n12 songs stored, 1 nothing found, 0 skipped, 1 failed (no12)\n");
  EXPECT_THAT(r.out, HasSubstr("no2 stored, 3 entries, 3 lyrics  [2/14]"));
  EXPECT_THAT(r.out, HasSubstr("no7 stored, nothing found  [7/14]"));
  EXPECT_THAT(r.err, HasSubstr("12 songs stored, 1 nothing found, 0 skipped, 1 failed (no12)\n"));
  EXPECT_THAT(r.out, HasSubstr("local maximum: 14\n"));
  EXPECT_EQ(site.requestedKeys().size(), 14u);

  // A run killed between the writes of song 2 left its last lyric record out.
  {
    std::unique_ptr<vesk::Vesk> archive;
    ASSERT_FALSE(OpenArchive(dir_.Sub("kelo.db"), false, &archive));
    ASSERT_FALSE(archive->db()->Delete("no2-lyric2"));
  }
  r = runTool(dir_, fetch);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("no1 skipped, stored already  [1/14]"));
  EXPECT_THAT(r.err, HasSubstr("1 songs stored, 0 nothing found, 12 skipped, 1 failed (no12)\n"));
  std::vector<std::string> keys = site.requestedKeys();
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 14, keys.end()),
            (std::vector<std::string>{"no%3A2", "no%3A12"}));

  r = runTool(dir_, {"stats"});
  EXPECT_THAT(r.out, HasSubstr("songs: 13\n  song-list pages: 12\n  nothing-found pages: 1\n"
                               "entries: 17\nlyrics: 17\n"));

  // Asked to refresh, stored songs are fetched again.
  r = runTool(dir_, {"fetch", "--base", site.base(), "--from", "1", "--to", "2", "--refresh",
                     "--delay", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("2 songs stored, 0 nothing found, 0 skipped, 0 failed\n"));
  EXPECT_EQ(site.requestedKeys().size(), 18u);
}

TEST_F(KeloArchiveTest, FetchReportsAnUnreachableSiteForEachNumber) {
  int port = FreeTcpPort();  // nothing listens there
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Its robots.txt cannot be read either, which disallows everything.
  Result r = runTool(dir_, {"fetch", "--base", base, "--from", "1", "--to", "2", "--delay", "0",
                            "--retry-wait", "10ms"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kelo-archive: " + base + "robots.txt could not be read ("));
  EXPECT_THAT(r.err, HasSubstr("nothing fetched (--ignore-robots fetches anyway"));
  // Nothing was stored: the archive the run made is taken away again.
  EXPECT_THAT(r.err, HasSubstr("kelo-archive: nothing stored; kelo.db is not left behind\n"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("kelo.db")));

  r = runTool(dir_, {"fetch", "--base", base, "--from", "1", "--to", "2", "--delay", "0",
                     "--ignore-robots", "--retries", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("no1: fetch failed: "));
  EXPECT_THAT(r.err, HasSubstr("no2: fetch failed: "));
  EXPECT_THAT(r.err,
              HasSubstr("0 songs stored, 0 nothing found, 0 skipped, 2 failed (no1, no2)\n"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("kelo.db")));
}

TEST_F(KeloArchiveTest, AnInterruptEndsTheRunWithItsSummary) {
  const std::string out = dir_.Sub("tool.out"), err = dir_.Sub("tool.err");
  ToolRun tool({"fetch", "--base", "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/",
                "--from", "1", "--to", "100", "--delay", "1m", "--ignore-robots"},
               dir_.path().string(), out, err);
  // Interrupted while the first number waits to be tried again (the warning
  // that robots.txt is not followed comes before it).
  testing_support::WaitUntil([&] { return readFile(err).find("no1: ") != std::string::npos; }, 20s,
                             20ms);
  auto start = std::chrono::steady_clock::now();
  tool.Signal(SIGINT);
  EXPECT_EQ(tool.Wait(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(readFile(err),
              HasSubstr("0 songs stored, 0 nothing found, 0 skipped, 1 failed (no1); not reached: "
                        "no2..no100 (stopped early)\n"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("kelo.db")));
}

// Every (song, title) -> lines of the demo archive, read before the service
// takes the store.
std::map<std::pair<int64_t, std::string>, std::set<std::string>> archiveLines(
    const std::string& db) {
  std::map<std::pair<int64_t, std::string>, std::set<std::string>> lines;
  std::unique_ptr<vesk::Vesk> archive;
  if (OpenArchive(db, false, &archive)) return lines;
  for (int64_t n = 1; n <= 41; ++n) {
    std::unique_ptr<vesk::Song> song;
    if (archive->GetSong(n, &song) || !song->Entries) continue;
    for (const auto& entry : *song->Entries) {
      std::shared_ptr<vesk::SongLyric> lyric;
      if (!entry->HasLyric || entry->GetLyric(&lyric)) continue;
      for (std::string_view line : lyric->GetLines()) lines[{n, entry->Title}].emplace(line);
    }
  }
  return lines;
}

TEST_F(KeloArchiveTest, TheServiceServesLyricsFromTheFilledArchive) {
  ASSERT_EQ(runTool(dir_, {"import", kSampleDir}).status, 0);
  auto lines = archiveLines(dir_.Sub("kelo.db"));
  ASSERT_EQ(lines.size(), 47u);
  std::filesystem::create_directory_symlink(KELO_SOURCE_DIR "/tmpl", dir_.Sub("tmpl"));
  std::filesystem::create_directory_symlink(KELO_SOURCE_DIR "/pub", dir_.Sub("pub"));

  KeloInstance service(KELO_SERVICE_BIN, dir_.path().string(), FcgiListen::kTcp);

  testing_support::HttpResult got = testing_support::HttpGet(service.BaseUrl() + "/rlg?r=42");
  ASSERT_TRUE(got.ok) << got.error;
  const std::string& answer = got.body;
  ASSERT_THAT(answer, testing::StartsWith("{\"MaxId\":41,\"Seed\":42,\"Body\":["));
  std::regex lineObject(R"re(\{"Source":\{"No":(\d+),"Title":"([^"]*)"\},"Body":"([^"]*)"\})re");
  int found = 0;
  for (auto it = std::sregex_iterator(answer.begin(), answer.end(), lineObject);
       it != std::sregex_iterator(); ++it) {
    auto song = lines.find({std::stoll((*it)[1]), (*it)[2]});
    ASSERT_NE(song, lines.end()) << (*it)[0];
    // Lines are served trimmed; the demo's lines have no outer spaces.
    EXPECT_EQ(song->second.count((*it)[3]), 1u) << (*it)[0];
    ++found;
  }
  EXPECT_GT(found, 0) << answer;

  // While the service holds the archive the tool says so and changes nothing.
  Result r = runTool(dir_, {"update-max"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("is in use by another process"));
}
}  // namespace
}  // namespace kelo::tools
