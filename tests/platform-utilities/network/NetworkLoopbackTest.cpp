// The network client end to end: real transfers to a server on 127.0.0.1 that inflates what it gets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "NetworkTestSupport.h"
#include "platform-utilities/DUUNetwork.h"
#include "platform/files/Files.h"
#include "platform/http/CurlTransport.h"
#include "platform/http/UrlErrors.h"
#include "platform/reachability/HostReachability.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempXdg.h"

namespace {

using namespace nettest;
using platform::dispatch::Queue;
using testsupport::HttpResponse;
using testsupport::LoopbackHttpServer;
namespace http = platform::http;

// Reachability is forced to "reachable" before the client is built. TempXdg keeps the client's
// files in a temporary tree, every handler runs on one serial queue, and TearDown clears the
// shared transport in case a test installed its own.
class NetworkLoopback : public testing::Test {
 protected:
  void SetUp() override {
    platform::reachability::setInjectedFlags(platform::reachability::kFlagReachable);
    network_ = DUUNetwork::initWithReachabilityHost("127.0.0.1");
    ASSERT_TRUE(network_);
  }
  void TearDown() override { http::HttpTransport::setShared(nullptr); }

  // This is where a background upload stages its body file.
  std::filesystem::path tempFolder() const {
    return platform::files::applicationSupportDirectory() / "DUU/Network/DUUNetworkTemporaryDirectory";
  }

  testsupport::TempXdg xdg_;
  LoopbackHttpServer server_;
  Queue queue_ = Queue::serial("test.network.handlers");
  std::shared_ptr<DUUNetwork> network_;
};

TEST_F(NetworkLoopback, GetSendsTheCallersHeadersAndPostSendsGzipWithItsOwn) {
  server_.respond("/config", HttpResponse::text(200, "config bytes"));
  server_.respond("/upload", HttpResponse::text(204, ""));
  Handled got;
  DUUNetwork::Headers headers{{"If-None-Match", "\"etag\""}, {"X-Api-Key", "k"}};
  // The false here is the flag the background test sets to true, which makes the upload stage its
  // body in a file. The handler checks that it runs on queue_.
  ASSERT_TRUE(network_->getURL(server_.url("/config"), headers, queue_, false, got.handler(queue_)));
  Call get = got.wait();
  ASSERT_FALSE(get.error) << get.error->description();
  EXPECT_EQ(get.response->statusCode, 200);
  EXPECT_EQ(text(*get.data), "config bytes");
  EXPECT_TRUE(get.onExpectedQueue);

  struct Case {
    std::string name;
    std::string payload;
    std::optional<DUUNetwork::Headers> headers;
  };
  const std::vector<Case> cases = {
      {"empty payload", "", std::nullopt},
      {"large payload", std::string(100 * 1024, 'p'), std::nullopt},
      {"caller headers of the same names lose", "batch",
       DUUNetwork::Headers{{"content-type", "x"}, {"CONTENT-ENCODING", "identity"}, {"X-Extra", "kept"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handled posted;
    ASSERT_TRUE(network_->postURL(server_.url("/upload"), c.headers, bytes(c.payload), queue_, false,
                                  posted.handler(queue_)));
    Call call = posted.wait();
    ASSERT_FALSE(call.error) << call.error->description();
    EXPECT_EQ(call.response->statusCode, 204);
    // A 204 with no body gives a null data, not an empty one.
    EXPECT_FALSE(call.data);  // an upload answered with no body has no data
  }

  auto requests = server_.requests();
  // One GET and three POSTs, in the order they were sent.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("If-None-Match"), "\"etag\"");
  EXPECT_EQ(requests[0].header("X-Api-Key"), "k");
  EXPECT_FALSE(requests[0].header("Content-Encoding"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& r = requests[i + 1];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    // Content-Length matches the compressed body actually sent, and no Expect header is added.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_FALSE(r.header("Expect"));
    // An empty payload goes out as an empty body, not as a gzip stream of nothing.
    if (cases[i].payload.empty()) {
      EXPECT_TRUE(r.body.empty());
    } else {
      EXPECT_EQ(r.gunzippedBody(), cases[i].payload);
    }
  }
  // requests[3] is the third POST, the one that carried the caller's headers.
  EXPECT_EQ(requests[3].header("X-Extra"), "kept");
  EXPECT_FALSE(network_->hasUploadInProgress());
}

TEST_F(NetworkLoopback, RedirectsFollowTheSessionRuleAndErrorStatusesAreAnswers) {
  for (int status : {300, 301, 302, 303, 307, 308}) {
    server_.respond("/r" + std::to_string(status),
                    HttpResponse::text(status, "redirect body").withHeader("Location", "/landing"));
  }
  server_.respond("/landing", HttpResponse::text(200, "landed"));
  server_.respond("/broken", HttpResponse::text(500, "internal trouble"));

  struct Case {
    int status;
    long answered;
    std::optional<std::string> landingMethod;
  };
  // 300, 301, 302 and 307 are answered as they are, with their own body. 303 is followed as a GET
  // with an empty body, and 308 is followed as a POST that sends the payload again.
  const std::vector<Case> cases = {
      {300, 300, std::nullopt}, {301, 301, std::nullopt}, {302, 302, std::nullopt},
      {307, 307, std::nullopt}, {303, 200, "GET"},        {308, 200, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::size_t before = server_.requestCount();
    Handled handled;
    ASSERT_TRUE(network_->postURL(server_.url("/r" + std::to_string(c.status)), bytes("payload"), queue_, false,
                                  handled.handler(queue_)));
    Call call = handled.wait();
    ASSERT_FALSE(call.error) << call.error->description();
    EXPECT_EQ(call.response->statusCode, c.answered);
    auto requests = server_.requests();
    // Counting from `before`, a followed redirect adds two requests (the original and /landing),
    // and an unfollowed one adds one.
    ASSERT_EQ(requests.size() - before, c.landingMethod ? 2u : 1u);
    if (c.landingMethod) {
      EXPECT_EQ(requests.back().path, "/landing");
      EXPECT_EQ(requests.back().method, *c.landingMethod);
      if (*c.landingMethod == "POST") {
        EXPECT_EQ(requests.back().gunzippedBody(), "payload");
      } else {
        EXPECT_TRUE(requests.back().body.empty());
      }
    } else {
      EXPECT_EQ(text(*call.data), "redirect body");
    }
  }

  // An error status on a GET is an ordinary answer with data, not an error.
  Handled broken;
  ASSERT_TRUE(network_->getURL(server_.url("/broken"), std::nullopt, queue_, false, broken.handler(queue_)));
  Call call = broken.wait();
  EXPECT_FALSE(call.error);
  EXPECT_EQ(call.response->statusCode, 500);
  EXPECT_EQ(text(*call.data), "internal trouble");
}

TEST_F(NetworkLoopback, TransportFailuresReachTheHandlerOnceWithTheirUrlError) {
  server_.respond("/cut", HttpResponse::text(200, std::string(5000, 'c')).closingAfterHeaders());
  server_.respond("/silent", HttpResponse::text(200, "late").heldUntilReleased());
  auto logger = std::make_shared<RecordingLogger>();
  network_->setLoggerDelegate(logger);
  // A one-second timeout makes the held /silent request fail quickly with timed-out.
  network_->setTimeoutInterval(1);

  struct Case {
    std::string name;
    std::string url;
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"server closes after the headers", server_.url("/cut"), http::kURLErrorNetworkConnectionLost},
      {"server never answers", server_.url("/silent"), http::kURLErrorTimedOut},
      {"closed port", "http://127.0.0.1:" + std::to_string(closedPort()) + "/x", http::kURLErrorCannotConnectToHost},
      {"unresolvable host", "http://" + unresolvableHost() + "/x", http::kURLErrorCannotFindHost},
  };
  // Every Handled stays alive to the end, so calls() can show that no handler ran twice.
  std::vector<Handled> handled(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(network_->getURL(cases[i].url, std::nullopt, queue_, false, handled[i].handler(queue_)));
    Call call = handled[i].wait();
    EXPECT_FALSE(call.response);
    EXPECT_FALSE(call.data);
    ASSERT_TRUE(call.error);
    EXPECT_EQ(call.error->domain, http::kURLErrorDomain);
    EXPECT_EQ(call.error->code, cases[i].code) << call.error->description();
  }
  // On a serial queue an empty sync returns only after every block queued before it has run, so a
  // late second handler call would already be counted.
  queue_.sync([] {});  // anything still queued for the handlers has run
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(handled[i].calls(), 1u) << cases[i].name;
  EXPECT_FALSE(network_->hasUploadInProgress());
  EXPECT_TRUE(logger->has(kDUUNetworkMessageCodeURLSession017));
}

TEST_F(NetworkLoopback, TlsServerIsRefusedWithoutItsCaAndAcceptedWithIt) {
  LoopbackHttpServer secure(LoopbackHttpServer::Scheme::Https);
  secure.respond("/secure", HttpResponse::text(200, "over tls"));
  auto logger = std::make_shared<RecordingLogger>();
  network_->setLoggerDelegate(logger);

  Handled refused;
  ASSERT_TRUE(network_->getURL(secure.url("/secure"), std::nullopt, queue_, false, refused.handler(queue_)));
  Call call = refused.wait();
  ASSERT_TRUE(call.error);
  EXPECT_EQ(call.error->code, http::kURLErrorServerCertificateUntrusted);
  // The handshake's certificate check is the request's trust challenge: received, failed, cancelled, each
  // line naming the request's URL.
  std::vector<std::pair<std::int64_t, std::vector<Value>>> trustLines;
  // Only codes 006 to 008 are kept, which are the trust-challenge messages.
  for (const auto& line : logger->lines()) {
    if (line.code >= kDUUNetworkMessageCodeURLSession006 && line.code <= kDUUNetworkMessageCodeURLSession008) {
      trustLines.emplace_back(line.code, line.contexts);
    }
  }
  const Value url(secure.url("/secure"));
  // The order is received (006), then failed (008, with the error code and the URL), then
  // cancelled (007).
  EXPECT_EQ(trustLines, (std::vector<std::pair<std::int64_t, std::vector<Value>>>{
                            {kDUUNetworkMessageCodeURLSession006, {url}},
                            {kDUUNetworkMessageCodeURLSession008, {Value(call.error->code), url}},
                            {kDUUNetworkMessageCodeURLSession007, {url}}}));

  // A transport that trusts the server's CA becomes the shared transport, and the same client now
  // succeeds. TearDown puts the shared transport back.
  http::CurlTransport::Options options;
  options.caFile = secure.caCertificatePath();
  http::HttpTransport::setShared(std::make_shared<http::CurlTransport>(options));
  Handled accepted;
  ASSERT_TRUE(network_->getURL(secure.url("/secure"), std::nullopt, queue_, false, accepted.handler(queue_)));
  call = accepted.wait();
  ASSERT_FALSE(call.error) << call.error->description();
  EXPECT_EQ(text(*call.data), "over tls");
}

TEST_F(NetworkLoopback, BackgroundUploadGoesThroughAPrivateTemporaryFileThatIsRemoved) {
  server_.respond("/upload", HttpResponse::text(200, "ok").heldUntilReleased());
  Handled handled;
  auto sessionID = network_->postURL(server_.url("/upload"), bytes("background payload"), queue_, true,
                                     handled.handler(queue_));
  ASSERT_TRUE(sessionID);
  // The returned ID begins with the background-upload prefix, and the staged file is named after
  // it.
  EXPECT_EQ(sessionID->rfind("com.duu.network.background-upload-", 0), 0u);
  // The response is held, so the upload is still in progress while its staged file is checked.
  ASSERT_TRUE(server_.waitForRequests(1));
  EXPECT_TRUE(network_->hasUploadInProgress());

  const auto file = tempFolder() / ("DUUUpload_temp_" + *sessionID);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
  // The staged file is readable only by its owner (0600), and its folder only by its owner (0700).
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(tempFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  server_.releaseHeld();
  Call call = handled.wait();
  ASSERT_FALSE(call.error);
  // Once the held response is released and the handler has run, the staged file is gone.
  EXPECT_FALSE(platform::files::fileExists(file));
  EXPECT_FALSE(network_->hasUploadInProgress());
  EXPECT_EQ(server_.requests()[0].gunzippedBody(), "background payload");
}

TEST_F(NetworkLoopback, UnusableTemporaryFolderFallsBackToAnUploadFromMemory) {
  // A file where the folder should be: the folder cannot be made.
  ASSERT_TRUE(platform::files::writeFileAtomically(tempFolder(), "in the way"));
  auto logger = std::make_shared<RecordingLogger>();
  network_->setLoggerDelegate(logger);
  server_.respond("/upload", HttpResponse::text(200, "ok"));
  Handled handled;
  ASSERT_TRUE(network_->postURL(server_.url("/upload"), bytes("still sent"), queue_, true, handled.handler(queue_)));
  ASSERT_FALSE(handled.wait().error);
  EXPECT_EQ(server_.requests().at(0).gunzippedBody(), "still sent");
  EXPECT_TRUE(logger->has(kDUUNetworkMessageCodeURLSession015));
}

TEST_F(NetworkLoopback, DroppingTheClientCancelsWhatItHasInFlight) {
  server_.respond("/held", HttpResponse::text(200, "never").heldUntilReleased());
  Handled handled;
  ASSERT_TRUE(network_->getURL(server_.url("/held"), std::nullopt, queue_, false, handled.handler(queue_)));
  ASSERT_TRUE(server_.waitForRequests(1));
  // This drops the fixture's reference to the client while its request is held. The handler then
  // gets one cancelled error.
  network_.reset();
  Call call = handled.wait();
  ASSERT_TRUE(call.error);
  EXPECT_EQ(call.error->code, http::kURLErrorCancelled);
  // The empty sync lets any second call that was already queued run first, so calls() == 1 shows
  // there is none.
  queue_.sync([] {});
  EXPECT_EQ(handled.calls(), 1u);
}

}  // namespace
