// Redirect rules over the scripted transport, in virtual time.
#include "platform/http/Redirects.h"

#include <gtest/gtest.h>

#include "platform/dispatch/Simulation.h"
#include "platform/http/FakeTransport.h"
#include "platform/http/UrlErrors.h"

namespace {

using namespace platform::http;
namespace dispatch = platform::dispatch;

// The body and Content-Type belong to the POST; X-Key must survive every followed redirect.
HttpRequest post(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.method = "POST";
  r.body = {1, 2, 3};
  r.headers.set("Content-Type", "application/x-protobuf");
  r.headers.set("X-Key", "k");
  return r;
}

TEST(Redirects, FollowingRequestKeepsOrDropsTheBodyByStatus) {
  struct Case {
    long status;
    std::string target;
    std::optional<std::string> method;  // empty: not followed
  };
  // 301, 302 and 303 turn the POST into a GET; 307 and 308 keep it; a 308 from https to http and a
  // 304 are not followed.
  const std::vector<Case> cases = {
      {301, "https://b.test/x", "GET"},  {302, "https://b.test/x", "GET"},  {303, "https://b.test/x", "GET"},
      {307, "https://b.test/x", "POST"}, {308, "https://b.test/x", "POST"}, {308, "http://b.test/x", std::nullopt},
      {304, "https://b.test/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.target);
    HttpResponse response;
    response.statusCode = c.status;
    response.redirectUrl = c.target;
    // The response holds only a status and a redirect URL; the rule decides from these and the
    // sent request.
    auto next = followingRequest(post("https://a.test/upload"), response);
    ASSERT_EQ(next.has_value(), c.method.has_value());
    if (!next) continue;
    EXPECT_EQ(next->url, c.target);
    EXPECT_EQ(next->method, *c.method);
    // The body and Content-Type are kept together, and only when the method stays POST.
    const bool keepsBody = *c.method == "POST";
    EXPECT_EQ(next->body.empty(), !keepsBody);
    EXPECT_EQ(next->headers.contains("Content-Type"), keepsBody);
    EXPECT_EQ(next->headers.get("X-Key"), "k");
  }
}

TEST(Redirects, ChainsEndAtTheRuleOrAtTheHopLimit) {
  // The simulation runs callbacks in virtual time; runUntilIdle drives each chain to its end.
  dispatch::Simulation simulation;
  auto transport = std::make_shared<FakeTransport>();
  auto follow = [](const HttpRequest& sent, const HttpResponse& r) { return followingRequest(sent, r); };

  // Replies are consumed in order: 303 and 302 are followed, and the 200 ends the chain.
  transport->enqueue(FakeTransport::Reply::redirect(303, "https://a.test/second"));
  transport->enqueue(FakeTransport::Reply::redirect(302, "https://a.test/third"));
  transport->enqueue(FakeTransport::Reply::status(200, "done"));
  std::vector<HttpResult> results;
  auto collect = [&](HttpResult r) { results.push_back(std::move(r)); };
  ASSERT_TRUE(RedirectingTransfer::start(transport, post("https://a.test/first"), follow, collect));
  simulation.runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].response->statusCode, 200);
  ASSERT_EQ(transport->requests().size(), 3u);
  // The request sent after the 303 has become a GET.
  EXPECT_EQ(transport->requests()[1].method, "GET");

  // A rule that refuses hands back the redirect itself.
  transport->enqueue(FakeTransport::Reply::redirect(307, "https://a.test/elsewhere"));
  // This rule follows nothing, so the 307 itself comes back as the answer.
  ASSERT_TRUE(RedirectingTransfer::start(transport, post("https://a.test/first"),
                                         [](const HttpRequest&, const HttpResponse&) { return std::optional<HttpRequest>(); },
                                         collect));
  simulation.runUntilIdle();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].response->statusCode, 307);

  // A loop ends after the limit with an error, having sent the first request and kMaxRedirects more.
  const std::size_t before = transport->requests().size();
  // For a limit of N, N + 1 replies of 308 answer the first request and N follows; the next hop
  // would exceed the limit.
  for (int i = 0; i <= kMaxRedirects; ++i) transport->enqueue(FakeTransport::Reply::redirect(308, "https://a.test/loop"));
  ASSERT_TRUE(RedirectingTransfer::start(transport, post("https://a.test/loop"), follow, collect));
  simulation.runUntilIdle();
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[2].error);
  EXPECT_EQ(results[2].error->code, kURLErrorHTTPTooManyRedirects);
  EXPECT_EQ(transport->requests().size() - before, static_cast<std::size_t>(kMaxRedirects) + 1);
}

TEST(Redirects, CancelEndsTheChainOnce) {
  dispatch::Simulation simulation;
  auto transport = std::make_shared<FakeTransport>();
  // The reply is held, so the transfer is still in flight when it is cancelled.
  transport->enqueue(FakeTransport::Reply::status(200).heldUntilReleased());
  int calls = 0;
  std::optional<platform::Error> error;
  // No rule is given; the single reply is not a redirect.
  auto transfer = RedirectingTransfer::start(transport, post("https://a.test/"), nullptr, [&](HttpResult r) {
    ++calls;
    error = r.error;
  });
  ASSERT_TRUE(transfer);
  transfer->cancel();
  // Releasing the held reply after the cancel must not bring a second completion.
  transport->releaseHeld();
  simulation.runUntilIdle();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kURLErrorCancelled);
}

}  // namespace
