// A loopback HTTP server whose answers a test writes byte by byte: statuses
// and headers of its choice, pauses, a body cut short or reset, a connection
// that never answers. For the cases a well-behaved server (nginx) will not
// play.
#ifndef TESTS_SUPPORT_SCRIPTED_SERVER_H_
#define TESTS_SUPPORT_SCRIPTED_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// One request as it arrived.
struct ScriptedRequest {
  std::string target;                          // "/dir/page?query"
  std::map<std::string, std::string> headers;  // names in lower case
  std::chrono::steady_clock::time_point arrived;
};

// Thread-safety: the server is made and destroyed by one thread; its
// handler runs on a thread per connection, and Requests/Active may be
// called from any thread.
class ScriptedServer {
 public:
  // The connection of one request, handed to the handler.
  class Reply {
   public:
    // Writes all of `bytes`; false once the peer is gone or the server stops.
    bool Send(std::string_view bytes);
    // Waits; false when the server stops first.
    bool Pause(std::chrono::milliseconds time);
    // Holds the connection open, silent, until the server stops.
    void Stall();
    // Ends the connection with a TCP reset instead of an orderly close.
    void Reset();

   private:
    friend class ScriptedServer;
    Reply(ScriptedServer* server, int fd) : server_(server), fd_(fd) {}
    ScriptedServer* server_;
    int fd_;
  };
  using Handler = std::function<void(const ScriptedRequest&, Reply&)>;

  // Listens on a free port of 127.0.0.1; throws std::runtime_error if it
  // cannot. Each request gets `handler`, then the connection is closed.
  explicit ScriptedServer(Handler handler);
  // Wakes stalled and pausing handlers, closes every connection and joins.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;

  // Every request so far, in the order they arrived.
  std::vector<ScriptedRequest> Requests() const;
  // The most requests that were answered at the same time.
  int MostAtOnce() const { return mostAtOnce_.load(); }

  // "HTTP/1.1 <status> X\r\nContent-Length: <n>\r\nConnection: close\r\n"
  // + `headers` (each ending in CR LF) + CR LF + body.
  static std::string Response(int status, std::string_view body, std::string_view headers = "");

 private:
  void acceptLoop();
  void serve(int fd);
  bool waitStop(std::chrono::milliseconds time);  // true when stopping

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;                  // guarded by mu_
  std::vector<std::thread> workers_;       // guarded by mu_
  std::vector<ScriptedRequest> requests_;  // guarded by mu_
  std::atomic<int> active_{0};
  std::atomic<int> mostAtOnce_{0};
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_SCRIPTED_SERVER_H_
