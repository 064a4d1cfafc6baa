// A data task as a promise, against the loopback server.
#include <gtest/gtest.h>

#include "NetworkTestSupport.h"
#include "platform-utilities/DUUURLSession+Promises.h"
#include "platform/http/UrlErrors.h"
#include "support/LoopbackHttpServer.h"

namespace {

using namespace nettest;
using platform::http::HttpRequest;
using platform::http::HttpTransport;
using testsupport::HttpResponse;

// Builds a plain request with a 30-second timeout, long enough that only real failures end a call
// early.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeoutSeconds = 30;
  return r;
}

TEST(DataTaskPromise, AnyStatusFulfilsAndOnlyTransportFailuresReject) {
  // The promise layer's default queue is bound to a manually run loop, which DZPPromiseAwait is
  // left to drive while it waits.
  platform::dispatch::bindMainQueueToManualLoop();  // the promise layer's default queue
  testsupport::LoopbackHttpServer server;
  server.respond("/broken", HttpResponse::text(500, "body of the 500"));
  server.respond("/moved", HttpResponse::text(301, "").withHeader("Location", "/broken"));
  auto session = HttpTransport::shared();

  // A 500 status still fulfils the promise, carrying the response and its body.
  auto answered = DZPPromiseAwait(duu_dataTaskPromiseWithRequest(session, get(server.url("/broken"))));
  ASSERT_TRUE(answered.ok()) << answered.error().description();
  EXPECT_EQ(answered->HTTPResponse().statusCode, 500);
  EXPECT_EQ(text(*answered->HTTPBody()), "body of the 500");

  // A default session follows redirects.
  auto followed = DZPPromiseAwait(duu_dataTaskPromiseWithRequest(session, get(server.url("/moved"))));
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->HTTPResponse().statusCode, 500);

  struct Case {
    std::string url;
    std::int64_t code;
  };
  // Each transport failure rejects with an error in the URL error domain: a closed local port
  // gives cannot-connect, and an unresolvable host gives cannot-find-host.
  for (const Case& c : {Case{"http://127.0.0.1:" + std::to_string(closedPort()) + "/", platform::http::kURLErrorCannotConnectToHost},
                        Case{"http://" + unresolvableHost() + "/", platform::http::kURLErrorCannotFindHost}}) {
    auto failed = DZPPromiseAwait(duu_dataTaskPromiseWithRequest(session, get(c.url)));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().domain, platform::http::kURLErrorDomain);
    EXPECT_EQ(failed.error().code, c.code) << failed.error().description();
  }
}

}  // namespace
