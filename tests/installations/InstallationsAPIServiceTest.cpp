// The installations service protocol against a real HTTPS server on 127.0.0.1: the exact requests, each
// class of answer, the one retry of a 500, escaping of identifiers in paths, and logs without secrets.
#include <gtest/gtest.h>

#include "InstallationsTestSupport.h"
#include "app-configuration/heartbeats/DZOHeartbeatLogger.h"
#include "installations/DZOInstallationsErrorUtil.h"
#include "installations/DZOInstallationsServerResponse.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/clock/Clock.h"
#include "platform/foundation/ValueJson.h"
#include "platform/http/UrlErrors.h"
#include "platform/resources/Bundle.h"

namespace {

using namespace installationstest;
using platform::Value;
using testsupport::HttpResponse;

// Parses a received body for comparison; on a parse failure it records a non-fatal failure naming
// the body and returns a default Value, so the equality check that follows fails instead of the
// test stopping.
Value jsonOf(const std::string& body) {
  auto parsed = platform::parseJson(body);
  EXPECT_TRUE(parsed.ok()) << body;
  return parsed.ok() ? *parsed : Value();
}

// The position of each named header among the received ones, in the order given; -1 when absent.
std::vector<int> headerPositions(const testsupport::HttpRequest& request, std::vector<std::string> names) {
  std::vector<int> positions;
  for (const auto& name : names) {
    // The inner loop keeps overwriting found, so a repeated header yields the index of its last
    // occurrence; names match without regard to case. For example, headers [Content-Type,
    // X-Duzeva-Api-Key] and names {"x-duzeva-api-key", "Accept"} give {1, -1}.
    int found = -1;
    for (std::size_t i = 0; i < request.headers.size(); ++i) {
      if (platform::http::equalsIgnoringCase(request.headers[i].first, name)) found = static_cast<int>(i);
    }
    positions.push_back(found);
  }
  return positions;
}

// Runs register, refresh and delete in that order against one server, each answer queued under the
// exact target its request must hit, then checks every request's method, target, JSON body and
// headers.
TEST(InstallationsAPIService, SendsTheThreeRequestsExactlyAsTheServiceExpectsThem) {
  ServiceFixture fixture;
  auto service = fixture.makeService();
  const std::string path = fixture.installationsPath();
  fixture.server.enqueue(path, HttpResponse::json(200, registerAnswer()));
  // The FID in these targets is the one sent in the register body, so refresh and delete address
  // the installation that register produced.
  fixture.server.enqueue(path + "cAbCdEfGhIjKlMnOpQrStU/authTokens:generate", HttpResponse::json(200, tokenAnswer("t2")));
  fixture.server.enqueue(path + "cAbCdEfGhIjKlMnOpQrStU/", HttpResponse::json(200, "{}"));

  DZOInstallationsItem item = unregisteredItem();
  item.IIDDefaultToken = "legacy-token";
  auto registered = await(service->registerInstallation(item));
  ASSERT_TRUE(registered.ok()) << registered.error().description();
  // Each call is given the previous call's result, so refresh authorizes with the refresh token
  // that register returned, and delete with the record that refresh returned.
  auto refreshed = await(service->refreshAuthTokenForInstallation(*registered));
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().description();
  auto deleted = await(service->deleteInstallation(*refreshed));
  ASSERT_TRUE(deleted.ok()) << deleted.error().description();

  const auto requests = fixture.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string bundleID = platform::resources::Bundle::main().bundleIdentifier();
  struct Expected {
    std::string method, target;
    Value body;
    // nullopt here means the header must be absent from that request, not merely empty.
    std::optional<std::string> authorization, migration;
  };
  // Register carries no Authorization but the migration token; refresh and delete authorize with
  // the scheme prefix followed by the refresh token; delete sends an empty JSON object as its
  // body.
  const std::vector<Expected> expected = {
      {"POST", path,
       Value::dictionary({{"fid", "cAbCdEfGhIjKlMnOpQrStU"}, {"authVersion", "DZI_v2"}, {"appId", kAppID},
                          {"sdkVersion", "i:9.6.0"}}),
       std::nullopt, "legacy-token"},
      {"POST", path + "cAbCdEfGhIjKlMnOpQrStU/authTokens:generate",
       Value::dictionary({{"installation", Value::dictionary({{"sdkVersion", "i:9.6.0"}})}}),
       std::string("DZI_v2 ") + kRefreshToken, std::nullopt},
      {"DELETE", path + "cAbCdEfGhIjKlMnOpQrStU/", Value(Value::Dict{}), std::string("DZI_v2 ") + kRefreshToken,
       std::nullopt},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(r.method, expected[i].method);
    EXPECT_EQ(r.target, expected[i].target);
    // Bodies are compared as parsed JSON, so key order and whitespace in the sent text do not
    // matter.
    EXPECT_EQ(jsonOf(r.body), expected[i].body) << r.body;
    EXPECT_EQ(r.header("X-Duzeva-Api-Key"), kAPIKey);
    EXPECT_EQ(r.header("X-Ios-Bundle-Identifier"), bundleID);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), expected[i].authorization);
    EXPECT_EQ(r.header("x-duzeva-install-iid-migration-auth"), expected[i].migration);
    // The service was made without a heartbeat logger, so no client header may appear.
    EXPECT_EQ(r.header("X-dazozova-client"), std::nullopt);  // no heartbeats to send
    auto order = headerPositions(r, {"X-Duzeva-Api-Key", "X-Ios-Bundle-Identifier", "Content-Type"});
    // Only the relative order of the three common headers is checked; other headers may sit
    // between them.
    EXPECT_TRUE(order[0] < order[1] && order[1] < order[2]);
  }

  EXPECT_EQ(registered->registrationStatus, DZOInstallationsStatusRegistered);
  EXPECT_EQ(registered->IIDDefaultToken, std::nullopt);
  EXPECT_EQ(refreshed->authToken.token, "t2");
  EXPECT_EQ(refreshed->refreshToken, kRefreshToken);
  EXPECT_EQ(deleted->dazozovaInstallationID, "cAbCdEfGhIjKlMnOpQrStU");
}

// One service and server serve every case in turn: each case queues a single answer and registers
// a fresh unregistered record, so answers are consumed in order and a case cannot see another's
// answer.
TEST(InstallationsAPIService, RegisterAnswersTable) {
  ServiceFixture fixture;
  auto service = fixture.makeService();
  struct Case {
    const char* name;
    HttpResponse answer;
    std::string fid;     // of the result; empty: the call fails
    std::string reason;  // the failure reason, or "" to skip
  };
  const std::vector<Case> cases = {
      {"kept FID", HttpResponse::json(200, registerAnswer()), "cAbCdEfGhIjKlMnOpQrStU", ""},
      {"service FID", HttpResponse::json(201, registerAnswer("fNewFid")), "fNewFid", ""},
      {"empty service FID", HttpResponse::json(200, registerAnswer("")), "cAbCdEfGhIjKlMnOpQrStU", ""},
      {"not JSON", HttpResponse::text(200, "<html>"), "", "Failed to serialize JSON data."},
      {"not an object", HttpResponse::json(200, "[1]"), "", "Failed to serialize JSON data."},
      {"no refresh token", HttpResponse::json(200, R"({"authToken":{"token":"t","expiresIn":"1s"}})"), "",
       "A required response field with name refreshToken is missing"},
      {"auth token not an object", HttpResponse::json(200, R"({"refreshToken":"r","authToken":"t"})"), "",
       "A required response field with name authToken is missing"},
      {"no token", HttpResponse::json(200, R"({"refreshToken":"r","authToken":{"expiresIn":"1s"}})"), "",
       "A required response field with name authToken.token is missing"},
      {"no expiry", HttpResponse::json(200, R"({"refreshToken":"r","authToken":{"token":"t"}})"), "",
       "A required response field with name authToken.expiresIn is missing"},
      {"bad expiry", HttpResponse::json(200, registerAnswer("", "1h")), "",
       "A response field with name authToken.expiresIn has an unexpected value"},
      {"client error", HttpResponse::json(400, R"({"error":"bad"})"), "", ""},
  };
  for (const Case& c : cases) {
    fixture.server.enqueue(fixture.installationsPath(), c.answer);
    // The wall-clock bracket pins the expiry: it must fall 604800 seconds after some moment during
    // the call, so it is computed from the answer's expiresIn at receipt and not taken from a
    // fixed clock.
    const double before = platform::clock::wallTime();
    auto result = await(service->registerInstallation(unregisteredItem()));
    const double after = platform::clock::wallTime();
    if (!c.fid.empty()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().description();
      EXPECT_EQ(result->dazozovaInstallationID, c.fid) << c.name;
      EXPECT_EQ(result->refreshToken, kRefreshToken);
      EXPECT_GE(*result->authToken.expirationDate, before + 604800);
      EXPECT_LE(*result->authToken.expirationDate, after + 604800);
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().domain, kDZOInstallationsErrorDomain) << c.name;
    EXPECT_EQ(result.error().code, 0) << c.name;
    if (!c.reason.empty()) {
      EXPECT_EQ(DZOInstallationsFailureReason(result.error()), c.reason) << c.name;
    }
  }
  // A non-2xx answer carries its response: status, URL and body.
  fixture.server.enqueue(fixture.installationsPath(), HttpResponse::json(403, R"({"error":"denied"})"));
  auto denied = await(service->registerInstallation(unregisteredItem()));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(DZOInstallationsHTTPError::HTTPStatusCode(denied.error()), 403);
  // The reason joins URL, status code and raw body with " \n - " separators, body unchanged.
  EXPECT_EQ(DZOInstallationsFailureReason(denied.error()),
            "The server responded with an error: \n - URL: " + fixture.server.url(fixture.installationsPath()) +
                " \n - HTTP status code: 403 \n - Response body: {\"error\":\"denied\"}");
  // An invalid record never reaches the service.
  const std::size_t sent = fixture.server.requestCount();
  // A record built from only those two arguments is refused locally; the unchanged request count
  // proves nothing was sent.
  EXPECT_FALSE(await(service->registerInstallation(DZOInstallationsItem(kAppID, "app"))).ok());
  EXPECT_EQ(fixture.server.requestCount(), sent);
}

TEST(InstallationsAPIService, OnlyA500IsTriedOnceMoreASecondLater) {
  ServiceFixture fixture;
  auto service = fixture.makeService();
  const std::string generate = fixture.installationsPath() + "cAbCdEfGhIjKlMnOpQrStU/authTokens:generate";
  const auto item = registeredItem(0);

  // A 500 followed by a 200 must succeed with the second answer, after a pause of at least one
  // second measured on the monotonic clock so wall-clock changes cannot affect the check.
  fixture.server.enqueue(generate, HttpResponse::json(500, "{}"));
  fixture.server.enqueue(generate, HttpResponse::json(200, tokenAnswer("second")));
  const double start = platform::clock::monotonicTime();
  auto retried = await(service->refreshAuthTokenForInstallation(item));
  ASSERT_TRUE(retried.ok()) << retried.error().description();
  EXPECT_EQ(retried->authToken.token, "second");
  EXPECT_GE(platform::clock::monotonicTime() - start, 1.0);
  EXPECT_EQ(fixture.server.requestCount(), 2u);

  // Two 500s in a row give the second 500 to the caller, and the count rising from 2 to 4 shows
  // exactly one retry, not more.
  fixture.server.enqueue(generate, HttpResponse::json(500, "{}"));
  fixture.server.enqueue(generate, HttpResponse::json(500, "{}"));
  auto twice = await(service->refreshAuthTokenForInstallation(item));
  EXPECT_TRUE(DZOInstallationsErrorUtil::isAPIError(twice.error(), 500));
  EXPECT_EQ(fixture.server.requestCount(), 4u);

  // A 503 is not retried: the count rises by one only.
  fixture.server.enqueue(generate, HttpResponse::json(503, "{}"));
  auto unavailable = await(service->refreshAuthTokenForInstallation(item));
  EXPECT_TRUE(DZOInstallationsErrorUtil::isAPIError(unavailable.error(), 503));
  EXPECT_EQ(fixture.server.requestCount(), 5u);

  // A transport failure reaches the caller as the transport gave it.
  DZOInstallationsAPIService unreachable(fixture.transport, kAPIKey, kProjectID, nullptr, "https://127.0.0.1:1");
  auto failed = await(unreachable.refreshAuthTokenForInstallation(item));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().domain, platform::http::kURLErrorDomain) << failed.error().description();
}

TEST(InstallationsAPIService, IdentifiersAreEscapedAsOnePathSegment) {
  ServiceFixture fixture;
  // Both identifiers contain characters that would split or end a path, so each must be
  // percent-encoded into a single segment; the handler answers every request, and the results are
  // ignored because only the targets matter.
  auto service = fixture.makeService(nullptr, "p/q r");
  fixture.server.setHandler([](const testsupport::HttpRequest&) { return HttpResponse::json(200, "{}"); });
  auto item = registeredItem(0, "../x?y#z");
  (void)await(service->deleteInstallation(item));
  item.dazozovaInstallationID = "..";
  (void)await(service->deleteInstallation(item));
  const auto requests = fixture.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Slash, space, "?" and "#" are encoded, while the dots in "..%2Fx" stay literal because that
  // segment is not a bare dot segment.
  EXPECT_EQ(requests[0].target, "/v1/projects/p%2Fq%20r/installations/..%2Fx%3Fy%23z/");
  // A FID of exactly ".." is encoded as %2E%2E so a URL resolver cannot treat it as a dot segment
  // and drop the preceding path segment.
  EXPECT_EQ(requests[1].target, "/v1/projects/p%2Fq%20r/installations/%2E%2E/");
}

TEST(InstallationsAPIService, HeartbeatsTravelOnceInTheClientHeader) {
  ServiceFixture fixture;
  auto heartbeats = std::make_shared<DZOHeartbeatLogger>(kAppID, [] { return std::string("agent/1"); });
  // One heartbeat is logged before the service exists, so the first request has something to send.
  heartbeats->log();
  auto service = fixture.makeService(heartbeats);
  fixture.server.setHandler([](const testsupport::HttpRequest&) { return HttpResponse::json(200, registerAnswer()); });
  ASSERT_TRUE(await(service->registerInstallation(unregisteredItem())).ok());
  ASSERT_TRUE(await(service->registerInstallation(unregisteredItem())).ok());
  const auto requests = fixture.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto header = requests[0].header("X-dazozova-client");
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->empty());
  // Once sent, the heartbeat is not repeated: the second request carries no client header.
  EXPECT_EQ(requests[1].header("X-dazozova-client"), std::nullopt);
}

TEST(InstallationsAPIService, LogsNeverShowTokensOrTheAPIKey) {
  // Debug logging and standard-error output are enabled before the capture starts, so every
  // service log line lands in it.
  DUULoggerForceDebugUnlessAppStore();
  DUULoggerAddStandardErrorOutput();
  ServiceFixture fixture;
  StandardErrorCapture capture;
  auto service = fixture.makeService();
  // Answers are queued without a target, so they are served in arrival order whatever the request
  // path.
  fixture.server.enqueue(HttpResponse::json(200, registerAnswer()));
  fixture.server.enqueue(HttpResponse::json(200, tokenAnswer("fresh-token-secret")));
  // The delete gets a 401, so the logging of a failed answer is checked too.
  fixture.server.enqueue(HttpResponse::json(401, R"({"error":"unauthenticated"})"));
  DZOInstallationsItem item = unregisteredItem();
  item.IIDDefaultToken = "legacy-token-secret";
  auto registered = await(service->registerInstallation(item));
  ASSERT_TRUE(registered.ok());
  ASSERT_TRUE(await(service->refreshAuthTokenForInstallation(*registered)).ok());
  EXPECT_FALSE(await(service->deleteInstallation(*registered)).ok());

  int logged = 0, redacted = 0;
  for (const auto& line : capture.lines()) {
    // Only lines carrying this message code are counted and searched for secrets.
    if (line.find("I-DZI00100") == std::string::npos) continue;
    ++logged;
    if (line.find("<redacted>") != std::string::npos) ++redacted;
    // Every counted line must be free of each token the exchange used and of the API key, whether
    // sent or received.
    for (const std::string secret : {kRefreshToken, kAuthToken, kAPIKey, "fresh-token-secret", "legacy-token-secret"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  EXPECT_GE(logged, 9);    // sent, received and parsed for each request
  EXPECT_GE(redacted, 5);  // the headers of every request, the bodies of both token answers
}

// An expiresIn value is digits with at most one trailing "s"; signs, spaces, fractions, other
// units and empty text yield nullopt. 999999999999999999 (18 digits) fits in int64, while
// 9999999999999999999 exceeds 9223372036854775807 and so is rejected.
TEST(InstallationsServerResponse, ExpiresInTable) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  for (const Case& c : std::vector<Case>{{"3600s", 3600},
                                         {"3600", 3600},
                                         {"0s", 0},
                                         {"604800s", 604800},
                                         {"999999999999999999s", 999999999999999999},
                                         {"9999999999999999999s", std::nullopt},
                                         {"", std::nullopt},
                                         {"s", std::nullopt},
                                         {"1h", std::nullopt},
                                         {"-5s", std::nullopt},
                                         {" 5s", std::nullopt},
                                         {"5ss", std::nullopt},
                                         {"1.5s", std::nullopt}}) {
    // The text is quoted in the message so the empty and leading-space cases stay visible.
    EXPECT_EQ(DZOInstallationsParseExpiresIn(c.text), c.seconds) << '"' << c.text << '"';
  }
}

}  // namespace
