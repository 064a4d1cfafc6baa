// Many threads start, cancel and chain transfers through one curl transport at once, against the loopback
// server: starts send from the caller's thread while the transport's thread sleeps, wakes and completes.
// The transport's idle poll is made an hour long, so a wake-up that gets lost shows as a transfer that
// never ends, not as one that ends a second late.
#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/CurlTransport.h"
#include "TransferOutcome.h"
#include "platform/http/UrlErrors.h"
#include "support/LoopbackHttpServer.h"
#include "support/Wait.h"

namespace {

using namespace platform::http;
using testsupport::HttpResponse;
using testsupport::LoopbackHttpServer;

constexpr int kThreads = 8;
constexpr int kPerThread = 50;
constexpr auto kBackstop = std::chrono::seconds(120);

// What each request is for. Held answers wait until the test releases them; a cancelled held request
// can end only through its cancel.
enum class Kind { Quick, Held, HeldCancelled, QuickCancelled, Chaining, Chained };

Kind kindOf(int index) {
  static constexpr std::array kinds = {Kind::Quick, Kind::Held, Kind::HeldCancelled, Kind::QuickCancelled,
                                       Kind::Chaining};
  return kinds[static_cast<std::size_t>(index) % kinds.size()];
}

std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

struct Completed {
  Kind kind;
  std::string thread;  // the completing thread's name
  std::thread::id threadId;
  HttpResult result;
};

// Every completion by the key its request was started with.
class Ledger {
 public:
  void record(const std::string& key, Kind kind, HttpResult result) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex_);
    completions_[key].push_back({kind, name, std::this_thread::get_id(), std::move(result)});
    ++total_;
    changed_.notify_all();
  }

  // True once `predicate` holds over the completions; false at the backstop.
  template <class Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBackstop, [&] { return predicate(completions_); });
  }

  std::map<std::string, std::vector<Completed>> snapshot() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Completed>> completions_;
  std::size_t total_ = 0;
};

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.method = "GET";
  request.timeoutSeconds = 300;  // longer than the backstop: no request ends by its time-out
  return request;
}

std::size_t countOf(const std::map<std::string, std::vector<Completed>>& completions, Kind kind) {
  std::size_t count = 0;
  for (const auto& [key, calls] : completions) {
    for (const auto& call : calls) count += call.kind == kind;
  }
  return count;
}

TEST(CurlTransportStress, ConcurrentStartsCancelsAndChainedStartsEachCompleteOnceOnTheTransportThread) {
  LoopbackHttpServer server;
  server.respond("/quick", HttpResponse::text(200, "quick"));
  server.respond("/held", HttpResponse::text(200, "held").heldUntilReleased());

  CurlTransport::Options options;
  options.idlePoll = std::chrono::hours(1);
  auto transport = std::make_unique<CurlTransport>(options);
  Ledger ledger;
  std::atomic<int> refusedStarts{0};

  auto start = [&](const std::string& key, Kind kind) -> std::optional<TransferId> {
    const bool held = kind == Kind::Held || kind == Kind::HeldCancelled;
    const std::string url = server.url(std::string(held ? "/held" : "/quick") + "?key=" + key);
    CurlTransport* chainThrough = kind == Kind::Chaining ? transport.get() : nullptr;
    auto id = transport->start(get(url), [&, key, kind, chainThrough, url](HttpResult result) {
      ledger.record(key, kind, std::move(result));
      if (chainThrough) {
        // Started from the transport's own thread, inside a completion.
        const std::string next = key + "-next";
        if (!chainThrough->start(get(server.url("/quick?key=" + next)), [&ledger, next](HttpResult chained) {
              ledger.record(next, Kind::Chained, std::move(chained));
            })) {
          ++refusedStarts;
        }
      }
    });
    if (!id) ++refusedStarts;
    return id;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Kind kind = kindOf(i + t);
        auto id = start(std::to_string(t) + "." + std::to_string(i), kind);
        if (id && (kind == Kind::HeldCancelled || kind == Kind::QuickCancelled)) transport->cancel(*id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(refusedStarts.load(), 0);

  std::size_t expected[6] = {};
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) ++expected[static_cast<int>(kindOf(i + t))];
  }
  expected[static_cast<int>(Kind::Chained)] = expected[static_cast<int>(Kind::Chaining)];
  auto reached = [&](Kind kind) {
    return [&, kind](const auto& completions) { return countOf(completions, kind) >= expected[static_cast<int>(kind)]; };
  };

  // The cancelled held requests can end only by their cancels, which were all made by now.
  ASSERT_TRUE(ledger.waitFor(reached(Kind::HeldCancelled)));
  // Every held request the transport still runs reached the server before the release lets them go.
  std::set<std::string> heldKeys;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      if (kindOf(i + t) == Kind::Held) heldKeys.insert(std::to_string(t) + "." + std::to_string(i));
    }
  }
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        std::set<std::string> arrived;
        for (const auto& request : server.requests()) {
          if (request.path == "/held") arrived.insert(request.query.substr(std::strlen("key=")));
        }
        return std::includes(arrived.begin(), arrived.end(), heldKeys.begin(), heldKeys.end());
      },
      std::chrono::duration<double>(kBackstop).count()));
  server.releaseHeld();
  for (Kind kind : {Kind::Quick, Kind::Held, Kind::QuickCancelled, Kind::Chaining, Kind::Chained}) {
    ASSERT_TRUE(ledger.waitFor(reached(kind))) << "kind " << static_cast<int>(kind) << ": "
                                               << countOf(ledger.snapshot(), kind) << " completions";
  }
  transport.reset();  // joins the thread: no completion can come after this
  EXPECT_EQ(refusedStarts.load(), 0);

  const auto completions = ledger.snapshot();
  std::set<std::thread::id> completingThreads;
  std::size_t total = 0;
  for (const auto& [key, calls] : completions) {
    SCOPED_TRACE(key);
    ASSERT_EQ(calls.size(), 1u);
    const Completed& call = calls.front();
    ++total;
    completingThreads.insert(call.threadId);
    EXPECT_EQ(call.thread, "http-transport");
    switch (call.kind) {
      case Kind::HeldCancelled:
        ASSERT_TRUE(call.result.error);
        EXPECT_EQ(call.result.error->code, kURLErrorCancelled);
        break;
      case Kind::QuickCancelled:
        // The cancel races the answer: either outcome, but only one of them.
        if (call.result.error) {
          EXPECT_EQ(call.result.error->code, kURLErrorCancelled);
        } else {
          EXPECT_EQ(text(call.result.body), "quick");
        }
        break;
      default:
        ASSERT_FALSE(call.result.error) << call.result.error->description();
        EXPECT_EQ(call.result.response->statusCode, 200);
        EXPECT_EQ(text(call.result.body), call.kind == Kind::Held ? "held" : "quick");
        break;
    }
  }
  EXPECT_EQ(total, std::size_t{kThreads * kPerThread} + expected[static_cast<int>(Kind::Chained)]);
  EXPECT_EQ(completingThreads.size(), 1u);
}

// The other side of the lockless sleep: a start that sends its request at once on a kept-alive connection
// gives the sleeping thread no socket to wake for, only a new time-out to keep, and the start itself must
// wake it. Several rounds, each while the thread sleeps after the round before.
TEST(CurlTransportStress, ATimeOutSetByAStartWhileTheThreadSleepsIsKept) {
  LoopbackHttpServer server;
  server.respond("/quick", HttpResponse::text(200, "quick"));
  server.respond("/silent", HttpResponse::text(200, "never").heldUntilReleased());
  CurlTransport::Options options;
  options.idlePoll = std::chrono::hours(1);
  CurlTransport transport(options);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TransferOutcome warm, silent;
    ASSERT_TRUE(transport.start(get(server.url("/quick")), warm.completion()));
    ASSERT_FALSE(warm.wait().error);
    HttpRequest request = get(server.url("/silent"));
    request.timeoutSeconds = 0.5;
    ASSERT_TRUE(transport.start(request, silent.completion()));
    const HttpResult result = silent.wait();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kURLErrorTimedOut) << result.error->description();
  }
  // Each round's silent request went out on the connection its warm one had opened.
  EXPECT_EQ(server.connectionsAccepted(), 3);
}

}  // namespace
