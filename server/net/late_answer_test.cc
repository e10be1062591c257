// A connection's answer may come from a thread the listener does not own,
// after the listener has gone: these run under ASan and TSan, where a touch
// of the freed server or route table shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/net/fcgi_server.h"
#include "server/net/http_server.h"
#include "server/net/test_client.h"
#include "tests/support/fcgi_request.h"

namespace kelo::net {
namespace {

using testing::RawConnection;

// Holds the replies of "/park" until the test lets go of them.
struct Parked {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Reply> replies;
};

enum class Late { kAnswer, kFailure, kDropped };

struct LateCase {
  const char* name;
  Late late;
  bool destroyServer;  // the server is gone, not only halted, when the answer comes
};

constexpr LateCase kLateCases[] = {
    {"AnswerAfterTheServerIsGone", Late::kAnswer, true},
    {"FailureAfterTheServerIsGone", Late::kFailure, true},
    {"ReplyDroppedAfterTheServerIsGone", Late::kDropped, true},
    {"AnswerAfterHalt", Late::kAnswer, false},
    {"FailureAfterHalt", Late::kFailure, false},
};

// `park` is one request for "/park" in the listener's protocol, on a
// connection kept for the next.
template <class Server>
void checkLateAnswers(const std::string& address, const std::string& park) {
  for (const LateCase& c : kLateCases) {
    SCOPED_TRACE(c.name);
    Parked parked;
    std::atomic<int> observed{0};  // answers the table's observer was told of after the end
    std::atomic<bool> ended{false};
    std::optional<Router> router;
    router.emplace();
    router->HandleAsync("/park", [&parked](const Request&, Reply reply) {
      std::lock_guard<std::mutex> lock(parked.mutex);
      parked.replies.push_back(std::move(reply));
      parked.arrived.notify_all();
    });
    router->Observe([&](const Request&, int, int, std::chrono::steady_clock::duration) {
      if (ended) ++observed;
    });

    std::unique_ptr<Server> server;
    ASSERT_TRUE(Server::Listen(address, &server, 2).ok());
    std::thread serving([&] { (void)server->Serve(*router); });
    // Two requests, so that the connection the answer is for may be one
    // whose hang-up watch is not the last hold on it (pipelined bytes).
    RawConnection waiting(server->port());
    waiting.Send(park + park);
    RawConnection alone(server->port());
    alone.Send(park);
    {
      std::unique_lock<std::mutex> lock(parked.mutex);
      ASSERT_TRUE(parked.arrived.wait_for(lock, std::chrono::seconds(20),
                                          [&] { return parked.replies.size() == 2; }));
    }

    server->Stop(std::chrono::milliseconds(1));
    server->Halt();
    ended = true;
    server->Shutdown();
    serving.join();
    if (c.destroyServer) {
      server.reset();
      router.reset();
    }

    std::vector<Reply> replies;
    {
      std::lock_guard<std::mutex> lock(parked.mutex);
      replies.swap(parked.replies);
    }
    // From threads of their own, as a queued lyric answers.
    std::vector<std::thread> answering;
    for (Reply& reply : replies) {
      answering.emplace_back([reply = std::move(reply), late = c.late]() mutable {
        if (late == Late::kAnswer) {
          Response response;
          response.body = "too late";
          reply(std::move(response), {});
        } else if (late == Late::kFailure) {
          reply(Response(), base::Error::New("gave up"));
        }
        reply = nullptr;
      });
    }
    for (std::thread& thread : answering) thread.join();

    // Nobody is answered: the connections closed at the halt.
    EXPECT_EQ(waiting.ReadAll().find("too late"), std::string::npos);
    EXPECT_EQ(alone.ReadAll().find("too late"), std::string::npos);
    if (server) {
      EXPECT_EQ(observed, 0);
      server.reset();
    }
  }
}

TEST(LateAnswerTest, AnHttpAnswerAfterTheServersEndTouchesNothingOfIt) {
  checkLateAnswers<HttpServer>("127.0.0.1:0", "GET /park HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(LateAnswerTest, AFastCgiAnswerAfterTheServersEndTouchesNothingOfIt) {
  checkLateAnswers<FcgiServer>("tcp://127.0.0.1:0",
                               testing_support::FcgiRequest("/park", /*keep=*/true));
}

}  // namespace
}  // namespace kelo::net
