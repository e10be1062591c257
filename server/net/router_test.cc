/*
 * Drives the router through its public calls and checks what comes back: the chosen handler, a
 * redirect, a refusal or a failure. Most handlers here write a marker into the body or count their
 * calls, so a test can tell which route ran, or that none did. Tables of requests cover matching,
 * redirects and methods, and the method table goes through both the blocking and the asynchronous
 * form. The later tests build small routers of their own where the shared table would hide the
 * case.
 */
#include "server/net/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelo::net {
namespace {

// The name is captured by value, since the handler lives on in the router after this call returns.
Handler named(std::string name) {
  return [name](Response& response, const Request&) { response.body = name; };
}

// Gives each test a fresh router with the same five routes. They are registered with the default
// method set, so the table refuses no method here and the tests see matching and redirects alone.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The service's table, plus a deeper subtree for longest-match cases.
    router_.Handle("/", named("index"));
    router_.Handle("/rlg", named("rlg"));
    router_.Handle("/r/", named("static"));
    router_.Handle("/favicon.ico", named("favicon"));
    router_.Handle("/r/deep/", named("deep"));
  }

  Response serve(std::string method, std::string path, std::string query = "") {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.rawQuery = std::move(query);
    Response response;
    // The blocking form, so the response is complete on return and an exception from a handler
    // would reach the test.
    router_.Serve(response, request);
    return response;
  }

  Router router_;
};

TEST_F(RouterTest, PicksTheLongestMatchingPattern) {
  struct Case {
    const char* method;
    const char* path;
    const char* handler;
  };
  // "/r/deeper" belongs to "/r/", because "/r/deep/" with its closing slash is not a prefix of it.
  // For CONNECT the path stays "/a/../rlg", of which only "/" is a prefix, hence "index" and not
  // "rlg".
  constexpr Case kCases[] = {
      {"GET", "/", "index"},
      {"GET", "/rlg", "rlg"},
      {"GET", "/rlg/", "index"},  // "/rlg" matches only itself
      {"GET", "/rlgx", "index"},
      {"GET", "/RLG", "index"},  // case-sensitive
      {"GET", "/index.html", "index"},
      {"GET", "/x/y", "index"},
      {"GET", "/r/", "static"},
      {"GET", "/r/style.css", "static"},
      {"GET", "/r/a/b.png", "static"},
      {"GET", "/R/style.css", "index"},
      {"GET", "/r/deep/", "deep"},
      {"GET", "/r/deep/x.png", "deep"},
      {"GET", "/r/deeper", "static"},
      {"GET", "/favicon.ico", "favicon"},
      {"GET", "/favicon.ico/", "index"},
      {"POST", "/rlg", "rlg"},
      {"HEAD", "/rlg", "rlg"},
      {"DELETE", "/favicon.ico", "favicon"},
      {"BREW", "/r/x", "static"},
      // CONNECT is matched on its path as sent, never redirected.
      {"CONNECT", "/a/../rlg", "index"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response response = serve(c.method, c.path);
    // The handlers never set a status, so 200 is the default of a new Response.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.handler);
  }
}

TEST_F(RouterTest, RedirectsToTheCleanPathOrTheSubtree) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;
  };
  // The rows cover the slash redirect, the cleaning redirect and both at once. ".." above the root
  // stops at "/", the query is carried over unchanged, and a location is percent-encoded: a space
  // becomes %20, and each byte of a UTF-8 character gets its own escape.
  constexpr Case kCases[] = {
      {"GET", "/r", "", "/r/"},
      {"GET", "/r", "x=1", "/r/?x=1"},
      {"POST", "/r", "", "/r/"},
      {"GET", "/r/deep", "", "/r/deep/"},
      {"GET", "/a/../rlg", "", "/rlg"},
      {"GET", "/a/../rlg", "r=42", "/rlg?r=42"},
      {"HEAD", "/a/../rlg", "", "/rlg"},
      {"POST", "/./rlg", "", "/rlg"},
      {"GET", "//rlg", "", "/rlg"},
      {"GET", "/r//style.css", "", "/r/style.css"},
      {"GET", "/r/./x/", "", "/r/x/"},  // the trailing slash survives
      {"GET", "/r/x/.", "", "/r/x"},
      {"GET", "/./", "", "/"},
      {"GET", "/..", "", "/"},
      {"GET", "/../../etc/passwd", "", "/etc/passwd"},
      {"GET", "rlg", "", "/rlg"},  // no leading slash
      {"GET", "", "", "/"},
      {"GET", "/a/../r", "", "/r/"},  // cleaned, then sent to the subtree
      {"GET", "/sp ace/./", "", "/sp%20ace/"},
      {"GET", "/\xE6\xAD\x8C/./", "", "/%E6%AD%8C/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
    Response response = serve(c.method, c.path, c.query);
    EXPECT_EQ(response.status, 301);
    // Without the flag, a redirect that lacks a Location field would pass, as the check in the
    // loop would never run.
    bool found = false;
    for (const auto& [name, value] : response.headers) {
      if (name == "Location") {
        EXPECT_EQ(value, c.location);
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(RouterTest, RedirectBodyForGetAndHeadOnly) {
  EXPECT_NE(serve("GET", "/r").body.find("href=\"/r/\""), std::string::npos);
  EXPECT_EQ(serve("POST", "/r").body, "");
  // The listener drops a HEAD's body but keeps its length, as GET's.
  EXPECT_EQ(serve("HEAD", "/r").body, serve("GET", "/r").body);
}

TEST(RouterAsyncTest, AnswersLaterAndPassesFailuresOn) {
  Router router;
  Reply parked;
  // Keeps the reply beyond the handler's return, which lets the test choose the moment of the
  // answer.
  router.HandleAsync("/later", [&parked](const Request&, Reply reply) { parked = reply; });
  router.HandleAsync("/fails", [](const Request&, Reply) { throw std::runtime_error("no"); });
  router.Handle("/now", named("now"));
  Request request;
  request.method = "GET";

  std::vector<std::string> got;
  auto record = [&got](Response response, kelo::base::Error failure) {
    // Turns each outcome into one string, so the comparison below covers both the results and
    // their order. The failure is looked at first, because the response that comes with it is
    // empty.
    got.push_back(failure                  ? "failed: " + failure.Text()
                  : response.status == 301 ? "moved"
                                           : response.body);
  };
  request.path = "/later";
  router.ServeAsync(request, record);
  // ServeAsync has returned, yet nothing may be recorded until the parked reply is called.
  EXPECT_TRUE(got.empty());
  Response late;
  late.body = "late";
  // Runs `record` on this thread before returning, so "late" is in the list ahead of the requests
  // that follow.
  parked(late, {});
  request.path = "/fails";
  router.ServeAsync(request, record);
  request.path = "/now";
  router.ServeAsync(request, record);
  // The redirect to "/now" comes from the table, but it arrives through the same reply, as
  // "moved".
  request.path = "/./now";
  router.ServeAsync(request, record);
  EXPECT_EQ(got, (std::vector<std::string>{"late", "failed: no", "now", "moved"}));

  // The blocking form waits for an asynchronous route and raises its failure.
  std::thread answerer;
  // Adding a route after serving has begun works here only because no other thread is using the
  // router at this point.
  router.HandleAsync("/thread", [&answerer](const Request&, Reply reply) {
    // The reply is copied into the thread, since the handler's own parameter is gone once it
    // returns.
    answerer = std::thread([reply] {
      Response r;
      r.body = "from a thread";
      reply(r, {});
    });
  });
  request.path = "/thread";
  Response response;
  router.Serve(response, request);
  // Needed although Serve has its answer: the thread may still be finishing, and destroying a
  // joinable std::thread ends the program.
  answerer.join();
  EXPECT_EQ(response.body, "from a thread");
  request.path = "/fails";
  // This handler raises before any reply, so its exception leaves Serve directly, whereas
  // ServeAsync above turned it into a failure.
  EXPECT_THROW(router.Serve(response, request), std::runtime_error);
}

// A route registered with its methods sees no other: the table answers
// OPTIONS and the rest itself, over both the blocking and the
// asynchronous form, after any redirect to the clean path.
TEST(RouterMethodsTest, OnlyARoutesMethodsReachIt) {
  Router router;
  int handled = 0;
  // Shared by the blocking routes. The counter is captured by reference, so one number tells
  // whether any handler ran.
  auto count = [&handled](Response& response, const Request&) {
    ++handled;
    response.body = "handled";
  };
  router.Handle("/", count, 0, kGetHead | kPost);
  router.Handle("/r/", count, 0, kGetHead);
  router.HandleAsync(
      "/card/",
      [&handled](const Request&, Reply reply) {
        ++handled;
        reply(Response(), {});
      },
      0, kGetHead);
  // Its full method set also enters the union used for "OPTIONS *", yet that row below still lists
  // just the three known names and OPTIONS.
  router.Handle("/any", count);  // every method, OPTIONS too
  struct Case {
    const char* method;
    const char* path;
    int status;         // 0: the handler answers
    const char* allow;  // the Allow field, or null for none
  };
  // "get" and "TRACE" are refused alike, as neither is a name the table knows. "DELETE /r" would
  // be a 405 under "/r/", but the missing slash is dealt with before the method is looked at.
  constexpr Case kCases[] = {
      {"GET", "/", 0, nullptr},
      {"HEAD", "/x", 0, nullptr},
      {"POST", "/", 0, nullptr},
      {"PUT", "/", 405, "GET, HEAD, POST, OPTIONS"},
      {"DELETE", "/x", 405, "GET, HEAD, POST, OPTIONS"},
      {"TRACE", "/", 405, "GET, HEAD, POST, OPTIONS"},
      {"get", "/", 405, "GET, HEAD, POST, OPTIONS"},  // methods are case-sensitive
      {"OPTIONS", "/", 204, "GET, HEAD, POST, OPTIONS"},
      {"GET", "/r/style.css", 0, nullptr},
      {"POST", "/r/style.css", 405, "GET, HEAD, OPTIONS"},
      {"OPTIONS", "/r/style.css", 204, "GET, HEAD, OPTIONS"},
      {"PROPFIND", "/card/1.png", 405, "GET, HEAD, OPTIONS"},
      {"BREW", "/any", 0, nullptr},
      {"OPTIONS", "/any", 0, nullptr},
      {"DELETE", "/r", 301, nullptr},  // the redirect comes first
      // The server as a whole: every route's methods.
      {"OPTIONS", "*", 204, "GET, HEAD, POST, OPTIONS"},
      {"GET", "*", 400, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request request;
    request.method = c.method;
    request.path = c.path;
    for (bool async : {false, true}) {
      // The counter runs on through the whole table, so each case checks the difference: one call
      // when the handler should answer, none otherwise.
      const int before = handled;
      Response response;
      if (async) {
        // Capturing `response` by reference works because each route here replies before
        // ServeAsync returns.
        router.ServeAsync(request,
                          [&response](Response r, kelo::base::Error) { response = std::move(r); });
      } else {
        router.Serve(response, request);
      }
      EXPECT_EQ(handled - before, c.status == 0 ? 1 : 0);
      // The two kinds of handler answer differently, one with "handled" and one with an empty
      // Response, so only the table's answers are compared further.
      if (c.status == 0) continue;
      EXPECT_EQ(response.status, c.status);
      // Stands for a missing field, which keeps it distinct from an Allow field with an empty
      // value.
      std::string allow = "<none>";
      for (const auto& [name, value] : response.headers) {
        if (name == "Allow") allow = value;
      }
      EXPECT_EQ(allow, c.allow ? c.allow : "<none>");
      if (c.status == 204) EXPECT_EQ(response.body, "");
    }
  }
}

TEST(RouterNotFoundTest, UnmatchedPathIs404) {
  Router router;
  // No "/" route here: it would match every clean path, and the 404 could not occur.
  router.Handle("/rlg", named("rlg"));
  Request request;
  request.method = "GET";
  request.path = "/x";
  Response response;
  router.Serve(response, request);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "404 page not found\n");
}

TEST(RouterRegistrationTest, RejectsBadRegistrations) {
  Router router;
  // Valid on its own, so the first failure below can only come from the repeated pattern.
  router.Handle("/rlg", named("rlg"));
  EXPECT_THROW(router.Handle("/rlg", named("again")), std::invalid_argument);
  EXPECT_THROW(router.Handle("", named("empty")), std::invalid_argument);
  EXPECT_THROW(router.Handle("rlg", named("relative")), std::invalid_argument);
  // The pattern is fine here; the handler is an empty function object, which is refused at
  // registration rather than at the first request.
  EXPECT_THROW(router.Handle("/x", Handler()), std::invalid_argument);
}

TEST(RouterHandlerTest, HandlerExceptionsPassThrough) {
  Router router;
  // Raises out of a blocking handler, the counterpart of "/fails" above, whose handler is
  // asynchronous.
  router.Handle("/", [](Response&, const Request&) { throw std::runtime_error("boom"); });
  Request request;
  request.method = "GET";
  request.path = "/";
  Response response;
  EXPECT_THROW(router.Serve(response, request), std::runtime_error);
}

}  // namespace
}  // namespace kelo::net
