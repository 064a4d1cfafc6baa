// The crash reporter's HTTP client: classification of answers, the retry rule with its back-off on the
// simulation clock against a real HTTPS server, the URL builder and the asynchronous operation's states.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "crash-reporter/settings/DZRFABAsyncOperation.h"
#include "crash-reporter/settings/DZRFABNetworkClient.h"
#include "crash-reporter/settings/DZRNetworkResponseHandler.h"
#include "crash-reporter/settings/DZRURLBuilder.h"
#include "crash-reporter/settings/SettingsTestSupport.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/files/Files.h"
#include "platform/http/UrlErrors.h"

using platform::Error;
using platform::http::HttpRequest;
using platform::http::HttpResponse;
using testsupport::LoopbackHttpServer;
namespace dispatch = platform::dispatch;

namespace {

HttpResponse response(long status, platform::http::HttpHeaders headers = {}) {
  HttpResponse r;
  r.statusCode = status;
  r.headers = std::move(headers);
  return r;
}

// Asks for JSON in UTF-8. The handler checks the response's Content-Type against these two
// headers.
HttpRequest acceptingJson() {
  HttpRequest request;
  request.url = "https://settings.test/x";
  request.headers.set("Accept-Charset", "utf-8");
  request.headers.set("Accept", "application/json");
  return request;
}

struct Outcome {
  bool called = false;
  bool retry = false;
  std::optional<Error> error;
};

// Records the handler's verdict. called stays false unless the callback runs before
// handleCompletedResponse returns, which the tests assert.
Outcome classify(const std::optional<HttpResponse>& r, const HttpRequest& request, std::optional<Error> error = {}) {
  Outcome out;
  DZRNetworkResponseHandler::handleCompletedResponse(r, request, error, [&](bool retry, std::optional<Error> e) {
    out.called = true;
    out.retry = retry;
    out.error = std::move(e);
  });
  return out;
}

}  // namespace

// Each status and Content-Type pair goes through the handler. Only 200 and 204 with an accepted
// JSON type pass; the type match ignores case, and the charset must equal Accept-Charset. 408, 500
// to 599, 420 and 429 are retried, the last two with a different type. The other failures are
// final, and 404 and 431 get their own code and type.
TEST(DZRNetworkResponseHandler, StatusesAndContentTypesClassify) {
  struct Case {
    long status;
    std::string contentType;  // "" : none
    bool retry;
    std::optional<std::int64_t> code;
    std::int64_t type;
  };
  const std::vector<Case> cases = {
      {200, "application/json", false, std::nullopt, 0},
      {204, "application/JSON; charset=UTF-8", false, std::nullopt, 0},
      {304, "application/json; charset=latin1", false, -4, 1},  // charset differs from Accept-Charset
      {200, "text/html; charset=utf-8", false, -4, 1},
      {200, "", false, -4, 1},
      {200, "application/json;charset=utf-8", false, -4, 1},  // not the "; charset=" form
      {203, "application/json", false, -4, 1},
      {302, "application/json", false, -4, 1},
      {100, "application/json", false, -4, 1},
      {600, "application/json", false, -4, 1},
      {404, "text/html", false, -5, 2},
      {431, "", false, -5, 2},
      {418, "", false, -4, 1},
      {408, "", true, -1, 3},
      {500, "", true, -1, 3},
      {599, "", true, -1, 3},
      {420, "", true, -1, 4},
      {429, "", true, -1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The request id header is copied into the error's user info.
    platform::http::HttpHeaders headers{{"X-Request-Id", "req-7"}};
    if (!c.contentType.empty()) headers.set("Content-Type", c.contentType);
    const auto out = classify(response(c.status, headers), acceptingJson());
    ASSERT_TRUE(out.called);
    EXPECT_EQ(out.retry, c.retry);
    if (!c.code) {
      EXPECT_FALSE(out.error);
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->domain, "DZRNetworkError");
    EXPECT_EQ(out.error->code, *c.code);
    const auto& info = out.error->userInfo;
    EXPECT_EQ(info.at("type"), platform::Value(c.type));
    EXPECT_EQ(info.at("status_code"), platform::Value(static_cast<std::int64_t>(c.status)));
    EXPECT_EQ(info.at("request_id"), platform::Value("req-7"));
    // content_type echoes the header as sent, or is the empty string when there was none.
    EXPECT_EQ(info.at("content_type"), platform::Value(c.contentType));
  }
  // A request without "Accept" takes any content type; no response at all is a failure of status 0.
  EXPECT_FALSE(classify(response(200), HttpRequest{}).error);
  // No response at all gives a final failure, reported with status 0 and an empty request id.
  const auto none = classify(std::nullopt, HttpRequest{});
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->code, -4);
  EXPECT_EQ(none.error->userInfo.at("status_code"), platform::Value(0));
  EXPECT_EQ(none.error->userInfo.at("request_id"), platform::Value(""));
}

// Transport errors pass through unchanged; the handler decides only the retry flag. Within the URL
// error domain, the four codes listed first are retried and the rest are not. The error from
// another domain is not retried.
TEST(DZRNetworkResponseHandler, TransportErrorsRetryUnlessFinal) {
  struct Case {
    std::string domain;
    std::int64_t code;
    bool retry;
  };
  const std::vector<Case> cases = {
      {platform::http::kURLErrorDomain, -1001, true},  {platform::http::kURLErrorDomain, -1004, true},
      {platform::http::kURLErrorDomain, -1005, true},  {platform::http::kURLErrorDomain, -1003, true},
      {platform::http::kURLErrorDomain, -999, false},  {platform::http::kURLErrorDomain, -1000, false},
      {platform::http::kURLErrorDomain, -1202, false}, {platform::http::kURLErrorDomain, -1103, false},
      {"NSPOSIXErrorDomain", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Error error(c.domain, c.code);
    const auto out = classify(std::nullopt, HttpRequest{}, error);
    EXPECT_EQ(out.retry, c.retry);
    EXPECT_EQ(out.error, error);  // handed on unchanged
  }
}

TEST(DZRNetworkResponseHandler, RetryAfterValues) {
  // The simulation fixes the virtual wall clock, so the date cases compute the same interval on
  // every run.
  dispatch::Simulation sim(1'700'000'000.0);
  struct Case {
    std::optional<std::string> header;
    double seconds;
  };
  // A missing header, a negative number, nan and a number too large for a double give the default
  // of 2 seconds. Text that is not a number, an empty value, a wrong month name and a zone other
  // than GMT give 0. Plain numbers, fractions included, are taken as given.
  const std::vector<Case> cases = {
      {std::nullopt, 2.0}, {"5", 5.0},   {"0.5", 0.5}, {"-3", 2.0}, {"soon", 0.0}, {"nan", 2.0},
      {"1e400", 2.0},      {"", 0.0},
      // An HTTP date 90 s after the (virtual) wall clock; a past date is negative, hence the default.
      {"Tue, 14 Nov 2023 22:14:50 GMT", 90.0},
      {"Tue, 14 Nov 2023 22:12:00 GMT", 2.0},
      {"Tue, 14 Foo 2023 22:14:50 GMT", 0.0},
      {"Tue, 14 Nov 2023 22:14:50 UTC", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    platform::http::HttpHeaders headers;
    if (c.header) headers.set("Retry-After", *c.header);
    EXPECT_DOUBLE_EQ(DZRNetworkResponseHandler::retryValueForResponse(response(503, headers)), c.seconds);
  }
}

// The injected random value sets the jitter: 0 multiplies the delay by 0.9, a value just under 1
// by about 1.1, and 0.5 leaves it unchanged.
TEST(DZRFABNetworkClient, DelayIsExponentialWithJitterAndBounded) {
  double random = 0;
  auto client = DZRFABNetworkClient::make(std::nullopt, settings_test::clientConfiguration(
                                                             std::make_shared<platform::http::CurlTransport>(),
                                                             [&] { return random; }));
  ASSERT_TRUE(client);
  platform::http::HttpHeaders five{{"Retry-After", "5"}};
  random = 0;
  // Traced values: Retry-After 5 gives 5 at both attempt 0 and attempt 1. With the jitter neutral,
  // attempt 2 gives 25, and no response at attempt 3 gives 8.
  EXPECT_NEAR(client->computeDelayForResponse(response(503, five), 0), 5 * 0.9, 1e-6);
  random = 0.999999;
  EXPECT_NEAR(client->computeDelayForResponse(response(503, five), 1), 5 * 1.1, 1e-5);
  random = 0.5;
  EXPECT_NEAR(client->computeDelayForResponse(std::nullopt, 3), 8.0, 1e-6);  // 2^3
  EXPECT_NEAR(client->computeDelayForResponse(response(503, five), 2), 25.0, 1e-6);
  platform::http::HttpHeaders huge{{"Retry-After", "1e300"}};
  // A Retry-After of 1e300 is clamped to exactly the maximum, not merely brought near it.
  EXPECT_EQ(client->computeDelayForResponse(response(503, huge), 5), DZRNetworkResponseHandler::kMaximumRetryDelaySeconds);
}

namespace {

// One scripted exchange: the answers the server gives, in order; the retry limit; the back-off
// expected before each retry; the final error code, or none for success; and the number of
// requests the server must see.
struct RetryCase {
  std::string name;
  std::vector<testsupport::HttpResponse> answers;
  std::uint64_t limit;
  std::vector<double> delays;  // expected back-off before each retry (jitter fixed at 1.0)
  std::optional<std::int64_t> errorCode;
  std::size_t requests;
  double timeoutSeconds = 30;  // a safety net, except where the case is about the time-out itself
};

}  // namespace

// Each retry must wait exactly its back-off on the virtual clock: a moment before, the retry is still
// pending; at it, the next request goes out.
TEST(DZRFABNetworkClient, RetriesWithBackOffOnTheSimulationClock) {
  using testsupport::HttpResponse;
  // heldUntilReleased answers only on releaseHeld, so with the 0.5-second time-out of that case
  // each request times out.
  auto ok = HttpResponse::json(200, R"({"a":1})");
  auto unavailable = HttpResponse::text(503, "busy");
  auto unavailableFor5 = HttpResponse::text(503, "busy").withHeader("Retry-After", "5");
  auto limitedFor5 = HttpResponse::text(429, "slow down").withHeader("Retry-After", "5");
  auto timedOut = HttpResponse::json(200, "{}").heldUntilReleased();
  const std::vector<RetryCase> cases = {
      {"503 with Retry-After 5", {unavailableFor5, ok}, 1, {5.0}, std::nullopt, 2},
      {"429 with Retry-After 5", {limitedFor5, ok}, 1, {5.0}, std::nullopt, 2},
      {"503 without Retry-After", {unavailable, ok}, 1, {2.0}, std::nullopt, 2},
      {"second try backs off further", {unavailableFor5, unavailableFor5, ok}, 2, {5.0, 5.0}, std::nullopt, 3},
      {"limit 1 reached", {unavailable, unavailable}, 1, {2.0}, -6, 2},
      {"limit 0 gives one attempt", {unavailable}, 0, {}, -6, 1},
      {"time-outs are retried", {timedOut, timedOut}, 1, {2.0}, -6, 2, 0.5},
      {"a dropped connection is retried", {HttpResponse::dropped(), ok}, 1, {2.0}, std::nullopt, 2},
      {"404 ends at once", {HttpResponse::text(404, "no")}, 1, {}, -5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch::Simulation sim;
    LoopbackHttpServer server(LoopbackHttpServer::Scheme::Https);
    for (const auto& answer : c.answers) server.enqueue("/settings", answer);
    auto client = DZRFABNetworkClient::make(
        std::nullopt, settings_test::clientConfiguration(settings_test::transportTrusting(server), [] { return 0.5; }));
    HttpRequest request;
    // An escaped query; every retried request must reach the server with the same target.
    request.url = server.url("/settings?instance=a%20b");
    request.headers.set("Accept", "application/json");
    request.timeoutSeconds = c.timeoutSeconds;

    bool done = false;
    std::optional<std::filesystem::path> file;
    std::string body;
    std::optional<Error> error;
    // The download completion receives the temporary file, a middle argument ignored here, and the
    // error.
    client->startDownloadTaskWithRequest(request, c.limit, [&](auto f, auto, auto e) {
      done = true;
      file = f;
      if (f) body = platform::files::readFile(*f).value();
      error = e;
    });
    for (double delay : c.delays) {
      // The only timer is the back-off, and it exists once the answer was handled. The clock never moves
      // past a deadline while a request is on its way, so the next answer, however fast, is handled at
      // the virtual moment its request went out.
      ASSERT_TRUE(settings_test::pumpUntil(sim, [&] { return sim.pendingTimers() == 1; }));
      const double answered = sim.now();
      const std::size_t sent = server.requestCount();
      // A millisecond short of the deadline, the timer must still be pending and no new request
      // may have been sent.
      sim.advance(delay - 0.001);
      EXPECT_EQ(sim.pendingTimers(), 1u);
      EXPECT_EQ(server.requestCount(), sent);
      // Firing the timer moves the clock exactly to its deadline, measured from when the answer
      // was handled.
      ASSERT_TRUE(sim.runNextTimer());
      EXPECT_NEAR(sim.now() - answered, delay, 1e-6);
      // The retried request then travels in real time, so the test waits for the server to count
      // it.
      ASSERT_TRUE(server.waitForRequests(sent + 1));
    }
    ASSERT_TRUE(settings_test::pumpUntil(sim, [&] { return done; }));
    EXPECT_EQ(server.requestCount(), c.requests);
    for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/settings?instance=a%20b");
    if (c.errorCode) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, *c.errorCode);
      EXPECT_FALSE(file);
      // The -6 error carries the retry limit and the request URL in its user info.
      if (*c.errorCode == -6) {
        EXPECT_EQ(error->userInfo.at("retryLimit"), platform::Value(c.limit));
        EXPECT_EQ(error->userInfo.at(platform::http::kURLErrorFailingURLStringKey), platform::Value(request.url));
      }
    } else {
      EXPECT_FALSE(error) << error->description();
      ASSERT_TRUE(file);
      EXPECT_EQ(body, R"({"a":1})");
      // The downloaded file is removed once the completion has returned, so the body had to be
      // read inside the completion.
      EXPECT_FALSE(std::filesystem::exists(*file));  // removed once the completion returned
    }
    // Releases any held answers before this case's server goes away.
    server.releaseHeld();
  }
}

// invalidateAndCancel cancels the running task, which ends with the cancelled error and is not
// retried, although three retries were allowed. A task started afterwards fails at once with
// DZRNetworkError -3, sends no request and leaves no timer.
TEST(DZRFABNetworkClient, InvalidatedClientStartsNoTask) {
  dispatch::Simulation sim;
  LoopbackHttpServer server(LoopbackHttpServer::Scheme::Https);
  server.respond("/slow", testsupport::HttpResponse::json(200, "{}").heldUntilReleased());
  auto client = DZRFABNetworkClient::make(std::nullopt, settings_test::clientConfiguration(settings_test::transportTrusting(server)));
  std::vector<std::optional<Error>> errors;
  HttpRequest request;
  request.url = server.url("/slow");
  client->startDataTaskWithRequest(request, 3, [&](auto, auto, auto e) { errors.push_back(e); });
  ASSERT_TRUE(server.waitForRequests(1));
  client->invalidateAndCancel();
  // The running task ends cancelled, and cancellation is not retried.
  ASSERT_TRUE(settings_test::pumpUntil(sim, [&] { return errors.size() == 1; }));
  ASSERT_TRUE(errors[0]);
  EXPECT_EQ(errors[0]->code, platform::http::kURLErrorCancelled);
  client->startDataTaskWithRequest(request, 3, [&](auto, auto, auto e) { errors.push_back(e); });
  ASSERT_TRUE(settings_test::pumpUntil(sim, [&] { return errors.size() == 2; }));
  ASSERT_TRUE(errors[1]);
  EXPECT_TRUE(errors[1]->is("DZRNetworkError", -3));
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(sim.pendingTimers(), 0u);
  server.releaseHeld();
}

// appendComponent appends its text as given. escapeAndAppendComponent and appendValue
// percent-encode slash, question mark, hash, ampersand, equals, space and parentheses. A missing
// value adds nothing and is not counted, so three parameters remain; numbers are written as plain
// text.
TEST(DZRURLBuilder, EscapesComponentsAndValues) {
  auto builder = DZRURLBuilder::URLWithBase("https://h.test");
  builder.appendComponent("/spi/");
  builder.escapeAndAppendComponent("a/b?c#d&e=f g");
  builder.appendValue(platform::Value("1.0 (2)&x=y"), "build_version");
  builder.appendValue(std::nullopt, "skipped");
  builder.appendValue(platform::Value(4), "source");
  builder.appendValue(platform::Value(2.5), "rate");
  EXPECT_EQ(builder.URL(),
            "https://h.test/spi/a%2Fb%3Fc%23d%26e%3Df%20g?build_version=1.0%20%282%29%26x%3Dy&source=4&rate=2.5");
  EXPECT_EQ(builder.queryParams(), 3u);

  settings_test::logToStandardError();
  StandardErrorCapture capture;
  auto empty = DZRURLBuilder::URLWithBase("https://h.test/s");
  // An empty value is still appended, as build_version=, but a warning is logged.
  empty.appendValue(platform::Value(""), "build_version");
  EXPECT_EQ(empty.URL(), "https://h.test/s?build_version=");
  EXPECT_TRUE(settings_test::anyLineContains(capture.lines(), "URLBuilder parameter component must not be empty"));

  // A base that is empty, has no scheme, has no host, has a space in the path or starts with a
  // digit yields no URL at all.
  for (const char* bad : {"", "no-scheme/x", "https://", "https:///path", "https://h.test/a b", "1http://h"}) {
    EXPECT_FALSE(DZRURLBuilder::URLWithBase(bad).URL()) << bad;
  }
}

namespace {

// Counts calls of main and makes finishWithError public, so the test can end the operation itself.
class RecordingOperation final : public DZRFABAsyncOperation {
 public:
  RecordingOperation() : DZRFABAsyncOperation("RecordingOperation") {}
  int mains = 0;
  using DZRFABAsyncOperation::finishWithError;

 protected:
  void main() override { ++mains; }
};

}  // namespace

TEST(DZRFABAsyncOperation, StatesAndAnnouncements) {
  RecordingOperation operation;
  // The lock name is built from a fixed prefix and the name given to the constructor.
  EXPECT_EQ(operation.lockName(), "com.duzeva.dazozova.dazuvazorir.RecordingOperation-lock");
  std::vector<std::string> changes;
  operation.setObserver([&](std::string_view key, bool did) {
    changes.push_back(std::string(did ? "did " : "will ") + std::string(key));
  });
  std::optional<Error> completed;
  operation.setAsyncCompletion([&](std::optional<Error> e) { completed = e; });
  EXPECT_FALSE(operation.isExecuting() || operation.isFinished());
  operation.start();
  EXPECT_EQ(operation.mains, 1);
  EXPECT_TRUE(operation.isExecuting());
  EXPECT_FALSE(operation.isFinished());
  operation.finishWithError(Error("d", 3));
  EXPECT_FALSE(operation.isExecuting());
  EXPECT_TRUE(operation.isFinished());
  EXPECT_EQ(completed, Error("d", 3));
  // start announces isExecuting once, with will and then did. Finishing announces isExecuting
  // again and then isFinished, so observers see executing end before finished begins.
  EXPECT_EQ(changes, (std::vector<std::string>{"will isExecuting", "did isExecuting", "will isExecuting",
                                               "did isExecuting", "will isFinished", "did isFinished"}));

  RecordingOperation cancelled;
  // Cancelled before start: start skips main and marks the operation finished without it ever
  // executing.
  cancelled.cancel();
  cancelled.start();
  EXPECT_EQ(cancelled.mains, 0);
  EXPECT_TRUE(cancelled.isFinished());
  EXPECT_FALSE(cancelled.isExecuting());
}
