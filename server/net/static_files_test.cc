/*
 * Runs the static file handler against real files in a temporary directory, without a router in
 * front of it. The fixture gives each file it writes the same fixed modification time, so date
 * headers can be compared exactly and a change cannot be noticed by that time alone. The tests
 * cover path lookup, conditional requests, byte ranges, and files too large to be held in memory.
 * Two of them change a file under a live handler, once step by step against a new handler and once
 * while several threads read.
 */
#include "server/net/static_files.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "server/net/http_date.h"
#include "tests/support/temp_dir.h"

namespace kelo::net {
namespace {

constexpr std::time_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

class StaticFilesTest : public ::testing::Test {
 protected:
  // The tree holds deliberate decoys. "pub/a/b.png" and "pub/b.png" would be served if part of
  // "/r/a/b.png" were dropped, and "secret.txt" lies beside the root, where no request should
  // reach it.
  StaticFilesTest() {
    write("pub/r/style.css", "body{}");
    write("pub/favicon.ico", "ICO");
    write("pub/r/a/b.png", "r-a-b");
    write("pub/a/b.png", "a-b");
    write("pub/b.png", "b");
    write("pub/r/dir/index.html", "<p>index</p>");
    write("pub/r/Font.WOFF2", "font");
    write("pub/r/noext", "raw");
    write("secret.txt", "secret");
    std::filesystem::create_directories(dir_.path() / "pub/r/empty");
    // The root is given with its trailing slash, so each lookup also relies on the handler
    // trimming it.
    handler_ = StaticFileHandler(dir_.Sub("pub/"));
  }

  void write(const std::string& name, const std::string& content) {
    std::filesystem::path path = dir_.path() / name;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the data is written out
    // before the time is set. Writing it later would move the modification time again.
    std::ofstream(path) << content;
    timeval times[2] = {{kModified, 0}, {kModified, 0}};
    ::utimes(path.c_str(), times);
  }

  // Calls the handler directly, so redirects and 404s seen through it are the file handler's own.
  Response get(const std::string& path, std::string ifModifiedSince = "",
               std::string method = "GET") {
    Request request;
    request.method = std::move(method);
    request.path = path;
    if (!ifModifiedSince.empty())
      request.headers.emplace_back("If-Modified-Since", ifModifiedSince);
    Response response;
    handler_(response, request);
    return response;
  }

  // Borrows the header lookup of Request by copying the response's headers into one. A missing
  // header gives an empty string, which the range test uses to check for absence.
  static std::string header(const Response& response, const std::string& name) {
    Request lookup;
    lookup.headers = response.headers;
    return std::string(lookup.Header(name));
  }

  testing_support::TempDir dir_;
  Handler handler_;
};

TEST_F(StaticFilesTest, ServesTheWholePathBelowTheRoot) {
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* type;
  };
  constexpr Case kCases[] = {
      {"/r/style.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/favicon.ico", 200, "ICO", "image/x-icon"},
      {"/r/a/b.png", 200, "r-a-b", "image/png"},  // not pub/a/b.png nor pub/b.png
      {"/r/Font.WOFF2", 200, "font", "font/woff2"},
      {"/r/noext", 200, "raw", "application/octet-stream"},
      {"/r/dir/", 200, "<p>index</p>", "text/html; charset=utf-8"},
      {"/r/missing.css", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/r/empty/", 404, "404 page not found\n", "text/plain; charset=utf-8"},  // no listing
      {"/r/style.css/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      // Cleaning keeps every lookup inside the root.
      {"/r/../../secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/../secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/r/../b.png", 200, "b", "image/png"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Response response = get(c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(header(response, "Content-Type"), c.type);
  }
}

TEST_F(StaticFilesTest, EmbeddedNulNeverReachesTheFileSystem) {
  Request request;
  request.method = "GET";
  // The length is given because a plain C string would stop at the NUL: 12 characters, the NUL and
  // ".png" make 17. Without the handler's check this would open style.css and answer 200.
  request.path = std::string("/r/style.css\0.png", 17);
  Response response;
  handler_(response, request);
  EXPECT_EQ(response.status, 404);
}

// The query must survive, placed after the added slash.
TEST_F(StaticFilesTest, DirectoryWithoutSlashRedirects) {
  Request request;
  request.method = "GET";
  request.path = "/r/dir";
  request.rawQuery = "a=1";
  Response response;
  handler_(response, request);
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(header(response, "Location"), "/r/dir/?a=1");
}

// The file's own second and any later one give 304, one second earlier gives the file. A date that
// cannot be parsed is ignored, and POST is not conditional at all.
TEST_F(StaticFilesTest, ConditionalGet) {
  Response fresh = get("/r/style.css");
  EXPECT_EQ(header(fresh, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  Response same = get("/r/style.css", FormatHttpDate(kModified));
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(get("/r/style.css", FormatHttpDate(kModified + 60)).status, 304);
  EXPECT_EQ(get("/r/style.css", FormatHttpDate(kModified - 1)).status, 200);
  EXPECT_EQ(get("/r/style.css", "yesterday").status, 200);
  EXPECT_EQ(get("/r/style.css", FormatHttpDate(kModified), "POST").status, 200);
}

// A file once served is kept, yet every later answer is the one a handler
// that never saw it gives, whatever happened to the file in between.
TEST_F(StaticFilesTest, KeptFilesFollowEveryChange) {
  namespace fs = std::filesystem;
  const fs::path css = dir_.path() / "pub/r/style.css";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // Each change leaves something for a kept copy to get wrong: contents, size, the kind of file or
  // its existence. They run in turn on the same path.
  const Case kCases[] = {
      {"nothing", [] {}},
      // Same size and the old modification time put back: only the change
      // time tells.
      {"rewritten in place", [&] { write("pub/r/style.css", "body{X"); }},
      {"grown", [&] { write("pub/r/style.css", "body{color:red}"); }},
      {"replaced by rename",
       [&] {
         // Written under another name and renamed over the old file, so the path leads to a
         // different file and not to a rewritten one.
         write("pub/r/new.css", "p{}{}");
         fs::rename(dir_.path() / "pub/r/new.css", css);
       }},
      {"removed", [&] { fs::remove(css); }},
      {"now a directory",
       [&] {
         fs::remove(css);
         fs::create_directories(css);
       }},
      {"now a link to another file",
       [&] {
         fs::remove(css);
         // The link leads to "raw", yet the type still follows the requested name and stays CSS.
         fs::create_symlink(dir_.path() / "pub/r/noext", css);
       }},
      {"now a link to a directory",
       [&] {
         fs::remove(css);
         // The path now leads to a directory, so the right answer is a redirect to
         // "/r/style.css/".
         fs::create_directory_symlink(dir_.path() / "pub/r/dir", css);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left a directory or a link here. remove_all deletes a link itself
    // and not its target, so the fixture's files remain.
    fs::remove_all(css);
    write("pub/r/style.css", "body{}");
    // A new handler for each case, so nothing kept during the previous one can influence it.
    handler_ = StaticFileHandler(dir_.Sub("pub/"));
    // Gives the handler the chance to keep the old contents before the change. If this answer were
    // wrong, the comparisons after it would mean nothing.
    ASSERT_EQ(get("/r/style.css").body, "body{}");
    c.change();
    for (const std::string since : {"", "Tue, 14 Nov 2023 22:13:20 GMT"}) {
      // This handler has not seen the file before the change, so its first answer serves as the
      // reference.
      Handler fresh = StaticFileHandler(dir_.Sub("pub/"));
      Request request;
      request.method = "GET";
      request.path = "/r/style.css";
      if (!since.empty()) request.headers.emplace_back("If-Modified-Since", since);
      // The second pass asks again after both handlers have answered once, so whatever they kept
      // from the changed state is checked too.
      for (int again = 0; again < 2; ++again) {
        Response kept;
        Response expected;
        handler_(kept, request);
        fresh(expected, request);
        EXPECT_EQ(kept.status, expected.status);
        EXPECT_EQ(kept.headers, expected.headers);
        EXPECT_EQ(kept.body, expected.body);
      }
    }
  }
}

// Threads sharing the handler while the file is replaced again and again:
// each answer is one whole version of the file, never a mix or a stale one
// after the last change.
TEST_F(StaticFilesTest, KeptFilesServeManyThreadsWhileTheyChange) {
  namespace fs = std::filesystem;
  const fs::path css = dir_.path() / "pub/r/style.css";
  write("pub/r/style.css", "one{}");
  std::atomic<bool> done{false};
  // The readers count bad answers instead of asserting, and the test thread checks the total after
  // joining them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string body = get("/r/style.css").body;
        // Only the two complete versions pass. A cut or mixed body counts as wrong, and so does a
        // 404 text.
        if (body != "one{}" && body != "two{}{}") wrong.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // Written aside and renamed into place, because writing to the served path would let a reader
    // meet a half-written file. The rename swaps the file in one step, so the path is not missing
    // in between.
    write("pub/r/next.css", round % 2 == 0 ? "one{}" : "two{}{}");
    fs::rename(dir_.path() / "pub/r/next.css", css);
  }
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  // The last round is 199, an odd number, so the final contents are "two{}{}".
  EXPECT_EQ(get("/r/style.css").body, "two{}{}");
}

// The bytes a response carries, from memory or from its file.
std::string bodyOf(const Response& response) {
  if (!response.file) return response.body;
  // pread takes its offset from the FileBody and leaves the descriptor's position alone. A short
  // read shrinks the string, so missing bytes show up as a mismatch.
  std::string bytes(response.file->length, '\0');
  const ssize_t n = ::pread(response.file->fd, bytes.data(), bytes.size(),
                            static_cast<off_t>(response.file->offset));
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return bytes;
}

TEST_F(StaticFilesTest, SingleByteRangesOfKeptAndLargeFiles) {
  std::string large;
  // Counting numbers make the text vary along its length, so a range cut at the wrong offset
  // shows. The loop stops just past 256 KiB, where the handler sends from the open file instead of
  // reading it.
  for (int i = 0; large.size() <= (256 << 10); ++i) large += std::to_string(i) + ",";
  write("pub/r/large.bin", large);
  write("pub/r/small.txt", "0123456789");
  const std::string modified = FormatHttpDate(kModified);
  struct Case {
    const char* range;
    const char* ifRange;  // "" for none; "now" for a date the file does not have
    int status;
    int64_t first;    // of the part sent with 206; negative: from the end
    uint64_t length;  // 0: up to the end
  };
  // The same table serves both files. The bound 100000000 lies beyond either one, so "5-100000000"
  // is cut to the end while "100000000-" starts past it and gives 416.
  const Case kCases[] = {
      {"bytes=0-3", "", 206, 0, 4},
      {"bytes=2-", "", 206, 2, 0},
      {"bytes=-3", "", 206, -3, 0},
      {"bytes=5-100000000", "", 206, 5, 0},
      {"Bytes=1-1", "", 206, 1, 1},
      {"bytes=1-2", "mine", 206, 1, 2},
      {"bytes=1-2", "now", 200, 0, 0},
      {"bytes=0-1,3-4", "", 200, 0, 0},  // several ranges: the whole file
      {"bytes=3-1", "", 200, 0, 0},
      {"items=0-1", "", 200, 0, 0},
      {"bytes=x-1", "", 200, 0, 0},
      {"bytes=100000000-", "", 416, 0, 0},
      {"bytes=-0", "", 416, 0, 0},
  };
  for (const char* name : {"/r/small.txt", "/r/large.bin"}) {
    const std::string whole = name == std::string("/r/small.txt") ? "0123456789" : large;
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(name) + " " + c.range + " " + c.ifRange);
      Request request;
      request.method = "GET";
      request.path = name;
      request.headers.emplace_back("Range", c.range);
      if (std::string(c.ifRange) == "mine") request.headers.emplace_back("If-Range", modified);
      if (std::string(c.ifRange) == "now") {
        // A date later than the file's is still not the file's own, so the range is ignored and
        // the whole file sent.
        request.headers.emplace_back("If-Range", FormatHttpDate(kModified + 60));
      }
      Response response;
      handler_(response, request);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(header(response, "Accept-Ranges"), "bytes");
      if (c.status == 200) {
        EXPECT_EQ(bodyOf(response), whole);
        EXPECT_EQ(header(response, "Content-Range"), "");
      } else if (c.status == 416) {
        EXPECT_EQ(bodyOf(response), "");
        EXPECT_EQ(header(response, "Content-Range"), "bytes */" + std::to_string(whole.size()));
      } else {
        // Turns a negative start into an offset: for "bytes=-3" on the 10-byte file, 10 - 3 = 7.
        // The length of 0 then becomes 10 - 7 = 3, and the header must read "bytes 7-9/10".
        const uint64_t first = static_cast<uint64_t>(
            c.first < 0 ? static_cast<int64_t>(whole.size()) + c.first : c.first);
        const uint64_t length = c.length != 0 ? c.length : whole.size() - first;
        EXPECT_EQ(bodyOf(response), whole.substr(first, length));
        EXPECT_EQ(header(response, "Content-Range"), "bytes " + std::to_string(first) + "-" +
                                                         std::to_string(first + length - 1) + "/" +
                                                         std::to_string(whole.size()));
      }
    }
  }
}

TEST_F(StaticFilesTest, LargeFilesAreSentFromTheFileNeverRead) {
  // Past what the cache keeps, a file is never read into the answer: a GET
  // and a HEAD alike carry the open file and its length.
  std::string large((256 << 10) + 1, 'x');
  // 262145 bytes, one more than the largest file the handler reads into memory.
  write("pub/r/large.bin", large);
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Response response = get("/r/large.bin", "", method);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    // Stops the test here if no file is attached, since the next line dereferences it.
    ASSERT_NE(response.file, nullptr);
    EXPECT_EQ(response.file->length, large.size());
  }
  Response response = get("/r/large.bin", FormatHttpDate(kModified));
  EXPECT_EQ(response.status, 304);
  // A 304 has no body, so the opened file must not be handed on with the answer.
  EXPECT_EQ(response.file, nullptr);
}

TEST_F(StaticFilesTest, FifoIsNotServedAndDoesNotBlock) {
  // The pipe has no writer, so an ordinary blocking open for reading would wait without end. The
  // handler opens it without blocking, then finds that it is not a regular file and answers 404.
  ASSERT_EQ(::mkfifo((dir_.path() / "pub/r/pipe").c_str(), 0644), 0);
  EXPECT_EQ(get("/r/pipe").status, 404);
}

}  // namespace
}  // namespace kelo::net
