// The curl transport against a real HTTP(S) server on 127.0.0.1.
#include "platform/http/CurlTransport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "TransferOutcome.h"
#include "platform/http/UrlErrors.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

namespace {

using namespace platform::http;
using testsupport::HttpResponse;
using testsupport::LoopbackHttpServer;

// Copies a body byte for byte into a string so results can be compared with literals.
std::string text(const Data& data) { return std::string(data.begin(), data.end()); }
Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

// Sets a 30 s timeout so a transfer that hangs ends with an error instead of blocking the test;
// tests that need another timeout overwrite the field.
HttpRequest request(std::string url, std::string method = "GET") {
  HttpRequest r;
  r.url = std::move(url);
  r.method = std::move(method);
  r.timeoutSeconds = 30;
  return r;
}

// Blocks on the first completion; a refused start is recorded as a failure, and since no
// completion then comes, wait() throws after its 60 s limit.
HttpResult run(HttpTransport& transport, HttpRequest r, TransferOutcome& outcome) {
  auto id = transport.start(std::move(r), outcome.completion());
  EXPECT_TRUE(id);
  return outcome.wait();
}

// A port nothing listens on: bound, never listened to, closed.
std::uint16_t closedPort() {
  // sin_port stays zero from the value-initialisation, so bind lets the kernel choose a free port,
  // and getsockname writes the chosen port back into address.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  // The port is read back in network byte order and converted to host order here.
  return ntohs(address.sin_port);
}

// A host name that cannot resolve without any lookup leaving the machine: a label longer than DNS
// allows is refused by the resolver itself.
std::string unresolvableHost() { return std::string(70, 'a') + ".invalid"; }

// One transport carries a GET, a POST with an in-memory body and a POST with a file body, and the
// server's log is checked afterwards.
TEST(CurlTransport, SendsRequestsAsGivenAndHandsBackTheAnswer) {
  LoopbackHttpServer server;
  server.respond("/get", HttpResponse::text(200, "fetched").withHeader("X-Answer", "42"));
  server.respond("/post", HttpResponse::text(201, "stored"));
  TransferOutcome getOutcome, postOutcome, fileOutcome;
  testsupport::TempDir dir;
  const std::string big(100 * 1024, 'z');  // large enough that curl would ask for 100-continue
  std::ofstream(dir.file("body")) << "from a file";
  {
    // The transport lives only in this block, so it is destroyed before the server's recorded
    // requests are read.
    CurlTransport transport;
    auto get = request(server.url("/get?q=1"));
    get.headers.set("X-Caller", "yes");
    HttpResult got = run(transport, get, getOutcome);
    // The streamed message is evaluated only when the assertion fails, that is only when error is
    // set, so dereferencing it is fine.
    ASSERT_FALSE(got.error) << got.error->description();
    EXPECT_EQ(got.response->statusCode, 200);
    EXPECT_EQ(got.response->headers.get("x-answer"), "42");
    // 7 is the byte count of "fetched".
    EXPECT_EQ(got.response->expectedContentLength(), 7);
    EXPECT_EQ(text(got.body), "fetched");

    auto post = request(server.url("/post"), "POST");
    post.headers.set("Content-Type", "application/octet-stream");
    post.headers.set("Content-Length", "3");  // wrong on purpose: the transport sends the real length
    post.body = bytes(big);
    HttpResult posted = run(transport, post, postOutcome);
    ASSERT_FALSE(posted.error) << posted.error->description();
    EXPECT_EQ(posted.response->statusCode, 201);

    auto fromFile = request(server.url("/post"), "POST");
    // The body comes from the file written above: "from a file", 11 bytes, hence the
    // Content-Length of 11 checked below.
    fromFile.bodyFile = dir.file("body");
    ASSERT_FALSE(run(transport, fromFile, fileOutcome).error);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/get?q=1");
  EXPECT_EQ(requests[0].header("X-Caller"), "yes");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, big);
  // The length sent is 100 * 1024 = 102400, not the 3 the caller set.
  EXPECT_EQ(requests[1].header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(requests[1].header("Content-Type"), "application/octet-stream");
  // With no Expect header, the body was sent without waiting for a 100 Continue.
  EXPECT_FALSE(requests[1].header("Expect"));
  EXPECT_EQ(requests[2].body, "from a file");
  EXPECT_EQ(requests[2].header("Content-Length"), "11");
  // One connection served all three.
  EXPECT_EQ(server.connectionsAccepted(), 1);
  // Each wait above returned, so each outcome was called at least once; a sum of 3 means each was
  // called exactly once.
  EXPECT_EQ(getOutcome.calls() + postOutcome.calls() + fileOutcome.calls(), 3u);
}

TEST(CurlTransport, RedirectsAndErrorStatusesAreAnswersNotFollowed) {
  LoopbackHttpServer server;
  // Each redirect status gets its own path with the same relative Location.
  for (int status : {301, 302, 303, 307, 308}) {
    server.respond("/r" + std::to_string(status),
                   HttpResponse::text(status, "moved").withHeader("Location", "/target"));
  }
  server.respond("/broken", HttpResponse::text(500, "server says no"));
  CurlTransport transport;
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    TransferOutcome outcome;
    HttpResult result = run(transport, request(server.url("/r" + std::to_string(status))), outcome);
    ASSERT_FALSE(result.error) << result.error->description();
    EXPECT_EQ(result.response->statusCode, status);
    // The relative Location "/target" comes back resolved against the request's URL.
    EXPECT_EQ(result.response->redirectUrl, server.url("/target"));
    EXPECT_EQ(text(result.body), "moved");
  }
  TransferOutcome outcome;
  HttpResult broken = run(transport, request(server.url("/broken")), outcome);
  ASSERT_FALSE(broken.error);
  EXPECT_EQ(broken.response->statusCode, 500);
  // A 500 sends no Location, so no redirect URL is set.
  EXPECT_FALSE(broken.response->redirectUrl);
  EXPECT_EQ(text(broken.body), "server says no");
  // The server never saw /target, so no redirect was followed.
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/target");
}

TEST(CurlTransport, TransportFailuresBecomeUrlErrorsReportedOnce) {
  LoopbackHttpServer server;
  server.respond("/cut", HttpResponse::text(200, std::string(1000, 'x')).closingAfterHeaders());
  server.respond("/dropped", HttpResponse::dropped());
  server.respond("/silent", HttpResponse::text(200, "late").heldUntilReleased());
  server.respond("/big", HttpResponse::text(200, std::string(4096, 'b')));
  struct Case {
    std::string name;
    std::string url;
    double timeout;
    // The URL error code the case must produce.
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"body cut off after the headers", server.url("/cut"), 30, kURLErrorNetworkConnectionLost},
      {"connection closed without an answer", server.url("/dropped"), 30, kURLErrorNetworkConnectionLost},
      {"server never answers", server.url("/silent"), 1, kURLErrorTimedOut},
      {"closed port", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", 30, kURLErrorCannotConnectToHost},
      {"unresolvable host", "http://" + unresolvableHost() + "/", 30, kURLErrorCannotFindHost},
      {"body above the cap", server.url("/big"), 30, kURLErrorDataLengthExceedsMaximum},
      {"scheme other than http(s)", "ftp://127.0.0.1/file", 30, kURLErrorUnsupportedURL},
  };
  // One outcome per case, kept outside the transport's block so the counts can be checked after
  // its thread is joined.
  std::vector<TransferOutcome> outcomes(cases.size());
  {
    CurlTransport::Options options;
    // 1024 is above the 1000-byte body of /cut but below the 4096 bytes of /big, so only /big
    // fails with DataLengthExceedsMaximum.
    options.maxResponseBytes = 1024;
    CurlTransport transport(options);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      auto r = request(cases[i].url);
      // Only the silent server gets 1 s, so the timeout case ends quickly while the others keep 30
      // s.
      r.timeoutSeconds = cases[i].timeout;
      HttpResult result = run(transport, r, outcomes[i]);
      // A failed transfer carries an error and no response at all.
      EXPECT_FALSE(result.response);
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->domain, kURLErrorDomain);
      EXPECT_EQ(result.error->code, cases[i].code) << result.error->description();
      // The error names the failing URL exactly as it was requested.
      EXPECT_EQ(result.error->userInfo.at(kURLErrorFailingURLStringKey), platform::Value(cases[i].url));
    }
  }  // the transport's thread is joined: every completion that was ever coming has come
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcomes[i].calls(), 1u) << cases[i].name;
    // Even a transfer that fails while it starts (the scheme) completes on the transport's thread, never
    // inside the caller's start.
    EXPECT_FALSE(outcomes[i].calledOn(std::this_thread::get_id())) << cases[i].name;
  }
}

TEST(CurlTransport, TlsPeersAreVerifiedAgainstTheGivenCa) {
  LoopbackHttpServer server(LoopbackHttpServer::Scheme::Https);
  server.respond("/secure", HttpResponse::text(200, "secret"));
  TransferOutcome refused, accepted;
  {
    // With default options the server's certificate is not trusted, so the handshake fails before
    // any request is sent.
    CurlTransport systemTrust;
    HttpResult result = run(systemTrust, request(server.url("/secure")), refused);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kURLErrorServerCertificateUntrusted) << result.error->description();
    EXPECT_TRUE(isSecureConnectionError(*result.error));
  }
  {
    CurlTransport::Options options;
    // Pointing caFile at the server's CA lets the same server be accepted.
    options.caFile = server.caCertificatePath();
    CurlTransport trusting(options);
    HttpResult result = run(trusting, request(server.url("/secure")), accepted);
    ASSERT_FALSE(result.error) << result.error->description();
    EXPECT_EQ(text(result.body), "secret");
  }
  EXPECT_EQ(server.requestCount(), 1u);  // the refused handshake never got to a request
}

TEST(CurlTransport, CancelAndShutdownEndTransfersWithCancelled) {
  LoopbackHttpServer server;
  server.respond("/held", HttpResponse::text(200, "never").heldUntilReleased());
  TransferOutcome cancelled, abandoned;
  {
    CurlTransport transport;
    // start is called directly rather than through run, so the id is kept for cancel.
    auto id = transport.start(request(server.url("/held")), cancelled.completion());
    ASSERT_TRUE(id);
    // Waiting until the server holds the request makes the cancel hit a transfer that is in
    // flight.
    ASSERT_TRUE(server.waitForRequests(1));
    transport.cancel(*id);
    HttpResult result = cancelled.wait();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kURLErrorCancelled);
    transport.cancel(*id);  // a second cancel of a finished transfer changes nothing

    // A second held transfer that is never released, left for the destructor to end.
    ASSERT_TRUE(transport.start(request(server.url("/held")), abandoned.completion()));
    ASSERT_TRUE(server.waitForRequests(2));
  }  // dropped with a transfer in flight
  // Destroying the transport delivered exactly one completion for the abandoned transfer.
  ASSERT_EQ(abandoned.calls(), 1u);
  EXPECT_EQ(abandoned.wait().error->code, kURLErrorCancelled);
  // Neither the second cancel nor the destruction called the cancelled transfer's completion
  // again.
  EXPECT_EQ(cancelled.calls(), 1u);
}

TEST(CurlTransport, RefusesHeaderFieldsThatWouldSplitTheRequest) {
  CurlTransport transport;
  TransferOutcome outcome;
  // Port 1 is never contacted, because start refuses these requests before any transfer begins.
  auto r = request("http://127.0.0.1:1/");
  // A CR LF inside a value would end the header line and begin a new one.
  r.headers.set("X-Bad", "value\r\nInjected: yes");
  EXPECT_FALSE(transport.start(r, outcome.completion()));
  auto missingFile = request("http://127.0.0.1:1/", "POST");
  missingFile.bodyFile = "/nonexistent/body";
  // A body file that does not exist is also refused at start.
  EXPECT_FALSE(transport.start(missingFile, outcome.completion()));
  // A refused start never calls the completion, unlike the unsupported scheme, which completes on
  // the transport's thread.
  EXPECT_EQ(outcome.calls(), 0u);
}

}  // namespace
