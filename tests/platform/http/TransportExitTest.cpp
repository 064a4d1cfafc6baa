// The HTTP transport on the process's way out: no transfer may still do TLS work while the process exits.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "TransferOutcome.h"
#include "platform/http/CurlTransport.h"
#include "platform/http/UrlErrors.h"
#include "support/ChildProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/Wait.h"

namespace {

using namespace platform::http;
using testsupport::HttpResponse;
using testsupport::LoopbackHttpServer;

TEST(TransportExit, AProcessEndingWithHttpsTransfersInFlightExitsCleanly) {
  LoopbackHttpServer server(LoopbackHttpServer::Scheme::Https);
  server.respond("/answered", HttpResponse::text(200, "answered"));
  server.respond("/held", HttpResponse::text(200, "too late").heldUntilReleased());
  // The fault was a race with the TLS library's exit handler; a few runs give it room to show.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    auto result = testsupport::runProcess({HTTP_EXIT_CHILD, server.origin(), server.caCertificatePath(), "16"});
    EXPECT_FALSE(result.signal) << result.describe();
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_NE(result.out.find("exiting with 16 transfers in flight"), std::string::npos) << result.describe();
  }
  EXPECT_EQ(server.requests().front().path, "/answered");
}

TEST(TransportExit, StoppingForExitCancelsTransfersAndRefusesNewOnes) {
  LoopbackHttpServer server(LoopbackHttpServer::Scheme::Https);
  server.respond("/held", HttpResponse::text(200, "too late").heldUntilReleased());
  CurlTransport::Options options;
  options.caFile = server.caCertificatePath();
  CurlTransport first(options), second(options);
  TransferOutcome held, other;
  HttpRequest request;
  request.url = server.url("/held");
  request.timeoutSeconds = 60;
  ASSERT_TRUE(first.start(request, held.completion()));
  ASSERT_TRUE(second.start(request, other.completion()));
  ASSERT_TRUE(server.waitForRequests(2));

  CurlTransport::stopEveryTransport();
  // Both completions ran before the stop returned.
  ASSERT_EQ(held.calls(), 1u);
  ASSERT_EQ(other.calls(), 1u);
  for (auto* outcome : {&held, &other}) {
    auto result = outcome->wait();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kURLErrorCancelled);
  }
  // Neither a stopped transport nor one made afterwards (by a static destructor, say) starts anything.
  TransferOutcome late;
  EXPECT_FALSE(first.start(request, late.completion()));
  CurlTransport third(options);
  EXPECT_FALSE(third.start(request, late.completion()));
  EXPECT_EQ(late.calls(), 0u);
  server.releaseHeld();
}

// A transport's thread that has finished still runs per-thread destructors as it ends (the TLS library
// keeps one), and the process's exit handlers that follow the stop free what those destructors use. So the
// stop returns only once the threads have ended. A destructor of the test's own, set on the transport's
// thread by a completion, looks whether the stop returned before it ran; it gives the stop two seconds to
// do so, which is how long the test takes.
std::atomic<bool> stopReturned{false};
std::atomic<int> destructorSawStopReturned{-1};

TEST(TransportExit, StoppingForExitReturnsOnlyOnceTheThreadsHaveEnded) {
  static pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key,
                               [](void*) {
                                 testsupport::waitUntil([] { return stopReturned.load(); }, 2);
                                 destructorSawStopReturned = stopReturned.load() ? 1 : 0;
                               }),
            0);
  LoopbackHttpServer server;
  server.respond("/answered", HttpResponse::text(200, "answered"));
  CurlTransport transport;
  std::atomic<bool> completed{false};
  HttpRequest request;
  request.url = server.url("/answered");
  request.timeoutSeconds = 60;
  ASSERT_TRUE(transport.start(request, [&](HttpResult) {
    pthread_setspecific(key, &key);
    completed = true;
  }));
  ASSERT_TRUE(testsupport::waitUntil([&] { return completed.load(); }));

  CurlTransport::stopEveryTransport();
  stopReturned = true;
  ASSERT_TRUE(testsupport::waitUntil([] { return destructorSawStopReturned.load() >= 0; }));
  EXPECT_EQ(destructorSawStopReturned.load(), 0);
}

}  // namespace
