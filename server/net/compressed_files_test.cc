#include "server/net/compressed_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/net/static_files.h"
#include "tests/support/gunzip.h"
#include "tests/support/temp_dir.h"

namespace kelo::net {
namespace {

std::string header(const Response& response, const std::string& name) {
  for (const auto& [n, v] : response.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

class CompressedFilesTest : public ::testing::Test {
 protected:
  CompressedFilesTest() {
    std::string css;
    for (int i = 0; i < 200; ++i) css += ".line" + std::to_string(i) + " { margin: 0; }\n";
    write("r/style.css", css);
    write("r/tiny.txt", "x");
    write("r/icon.png", std::string(4000, 'p'));
    handler_ = CompressedFiles(StaticFileHandler(dir_.Sub("")));
  }

  void write(const std::string& name, const std::string& content) {
    const std::filesystem::path path = dir_.path() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << content;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_.path() / name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
    Request request;
    request.method = "GET";
    request.path = path;
    request.headers = std::move(headers);
    Response response;
    handler_(response, request);
    return response;
  }

  testing_support::TempDir dir_;
  Handler handler_;
};

// A file of a text type goes gzipped to a client that takes gzip, the very
// bytes of the file once inflated; anyone else, a part asked for, a file not
// worth it and an image get the file as it is. Every text answer varies
// with Accept-Encoding.
TEST_F(CompressedFilesTest, GzipsTextFilesForClientsThatTakeIt) {
  const struct {
    const char* path;
    const char* acceptEncoding;
    const char* range;
    bool gzip;
    const char* vary;
  } kCases[] = {
      {"/r/style.css", "gzip, br", nullptr, true, "Accept-Encoding"},
      {"/r/style.css", nullptr, nullptr, false, "Accept-Encoding"},
      {"/r/style.css", "gzip;q=0", nullptr, false, "Accept-Encoding"},
      {"/r/style.css", "gzip", "bytes=0-9", false, "Accept-Encoding"},
      {"/r/tiny.txt", "gzip", nullptr, false, "Accept-Encoding"},
      {"/r/icon.png", "gzip", nullptr, false, "<none>"},
      {"/r/missing.css", "gzip", nullptr, false, "<none>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.acceptEncoding ? c.acceptEncoding : "-"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.acceptEncoding) headers.emplace_back("Accept-Encoding", c.acceptEncoding);
    if (c.range) headers.emplace_back("Range", c.range);
    const Response w = get(c.path, headers);
    EXPECT_EQ(header(w, "Content-Encoding"), c.gzip ? "gzip" : "<none>");
    if (w.status == 404) {
      EXPECT_STREQ(c.vary, "<none>");
      continue;
    }
    EXPECT_EQ(header(w, "Vary"), c.vary);
    const std::string file = read(std::string(c.path).substr(1));
    if (c.gzip) {
      EXPECT_LT(w.body.size(), file.size() / 3);
      EXPECT_EQ(testing_support::Gunzip(w.body), file);
    } else if (c.range) {
      EXPECT_EQ(w.status, 206);
      EXPECT_EQ(w.body, file.substr(0, 10));
    } else {
      EXPECT_EQ(w.body, file);
    }
  }
}

// The gzip follows the file: a changed file is compressed anew, never
// answered with what was kept of the old one.
TEST_F(CompressedFilesTest, AChangedFileIsCompressedAnew) {
  const Response before = get("/r/style.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(testing_support::Gunzip(before.body), read("r/style.css"));
  std::string changed = read("r/style.css");
  changed[0] = '#';
  changed += "/* and longer */\n";
  write("r/style.css", changed);
  const Response after = get("/r/style.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(testing_support::Gunzip(after.body), changed);
}

// Threads asking at once for files being compressed for the first time
// each get the whole gzip of the file they asked for.
TEST_F(CompressedFilesTest, ThreadsAtOnceGetTheirOwnFiles) {
  write("r/other.css", read("r/style.css") + "/* another file */\n");
  const std::string files[] = {"r/style.css", "r/other.css"};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string& name = files[(t + i) % 2];
        const Response w = get("/" + name, {{"Accept-Encoding", "gzip"}});
        if (testing_support::Gunzip(w.body) != read(name)) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kelo::net
