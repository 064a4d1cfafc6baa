/*
 * Checks LoopbackHttpServer through a real libcurl client. It covers scripted answers of each kind
 * (queued for a path, queued for any path, a path's standing answer, a handler, and the 404
 * fallback) and the request log. It also covers bodies sent with a length, 100-continue or chunked
 * framing, gzip bodies, cut, dropped, delayed and held answers, and HTTPS with a throw-away CA
 * file. Client keeps one curl handle across requests, so the connection counts show whether
 * keep-alive held.
 */
#include "support/LoopbackHttpServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/Gzip.h"
#include "support/Wait.h"

using testsupport::HttpResponse;
using testsupport::LoopbackHttpServer;

namespace {

// status stays 0 when no status line arrived, as curl reports for a connection closed without an
// answer; headers gathers the raw header lines, status line included.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

struct Post {
  std::string body;
  std::vector<std::string> headers;
};

// This is the shared curl write and header callback; returning less than size * count would make
// curl abort the transfer.
size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One client handle, reused between requests so that keep-alive is exercised.
class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }

  Reply get(const std::string& url, const std::string& caPath = "", long timeoutMs = 30000) {
    return perform(url, nullptr, caPath, timeoutMs);
  }
  Reply post(const std::string& url, const Post& post) { return perform(url, &post, "", 30000); }

 private:
  // curl_easy_reset clears the previous request's options but keeps the handle's connection cache,
  // so a get after a post still reuses the open connection.
  Reply perform(const std::string& url, const Post* post, const std::string& caPath, long timeoutMs) {
    Reply reply;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeoutMs);
    // No signals are used for time-outs, since requests also run on std::async threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    if (!caPath.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, caPath.c_str());
    curl_slist* headers = nullptr;
    if (post) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, post->body.data());
      // An explicit size lets binary bodies, such as gzip data with zero bytes inside, go out
      // whole instead of stopping at the first NUL.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->body.size()));
      for (const auto& h : post->headers) headers = curl_slist_append(headers, h.c_str());
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    }
    reply.code = curl_easy_perform(curl_);
    // This is read even after a failed transfer, and Reply.status is then 0.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    return reply;
  }

  CURL* curl_;
};

}  // namespace

TEST(LoopbackHttpServer, AnswersInScriptedOrderOnOneKeptAliveConnection) {
  LoopbackHttpServer server;
  server.enqueue("/a", HttpResponse::text(201, "first"));
  server.respond("/a", HttpResponse::json(200, R"({"standing":true})").withHeader("ETag", "\"v1\""));
  server.enqueue(HttpResponse::text(503, "busy"));
  server.setHandler([](const testsupport::HttpRequest& r) { return HttpResponse::text(200, "echo " + r.query); });

  Client client;
  const struct {
    std::string target;
    long status;
    std::string body;
  } cases[] = {
      {"/a?x=1", 201, "first"},             // queued for the path
      {"/b", 503, "busy"},                  // queued for any path
      {"/a", 200, R"({"standing":true})"},  // the path's standing answer, every time
      {"/a", 200, R"({"standing":true})"},
      {"/other?k=v", 200, "echo k=v"},  // the handler
  };
  for (const auto& c : cases) {
    const Reply reply = client.get(server.url(c.target));
    ASSERT_EQ(reply.code, CURLE_OK) << c.target;
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  // The standing answer for /a keeps its ETag header on every reply.
  EXPECT_NE(client.get(server.url("/a")).headers.find("ETag: \"v1\""), std::string::npos);

  server.setHandler(nullptr);
  // With no handler and nothing scripted for the path, the answer is 404.
  EXPECT_EQ(client.get(server.url("/nothing")).status, 404);

  const auto log = server.requests();
  // The seven entries are the five table requests, the ETag check and the 404 request.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/a");
  EXPECT_EQ(log[0].query, "x=1");
  EXPECT_EQ(log[0].target, "/a?x=1");
  // curl sends the Host header from the URL, so this shows that url() uses the numeric loopback
  // address and the bound port.
  EXPECT_EQ(log[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  // Every request, the 503 and 404 included, went over the first connection.
  EXPECT_EQ(server.connectionsAccepted(), 1);
  for (const auto& r : log) EXPECT_EQ(r.connection, 1);
}

TEST(LoopbackHttpServer, LogsRequestBodiesWhateverTheirFraming) {
  LoopbackHttpServer server;
  server.respond("/upload", HttpResponse::text(204, ""));
  const std::string big(3 * 1024 * 1024, 'x');  // large enough for curl to ask for 100-continue
  const std::string payload = "{\"events\":[1,2,3]}";
  const struct {
    Post post;
    std::string expectedBody;
  } cases[] = {
      {{payload, {"Content-Type: application/json", "X-Api-Key: k1"}}, payload},
      {{big, {}}, big},
      {{payload, {"Transfer-Encoding: chunked"}}, payload},
  };
  Client client;
  for (const auto& c : cases) {
    const Reply reply = client.post(server.url("/upload"), c.post);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 204);
  }
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].method, "POST");
    // Sizes are compared on their own and the bodies through EXPECT_TRUE, so a mismatch of the 3
    // MiB body prints lengths instead of the whole text.
    EXPECT_EQ(log[i].body.size(), cases[i].expectedBody.size()) << i;
    EXPECT_TRUE(log[i].body == cases[i].expectedBody) << i;
  }
  EXPECT_EQ(log[0].header("x-api-key"), "k1");
  // The Expect header curl adds for the big body is logged as sent; lookups ignore case, as the
  // lower-case x-api-key lookup above shows.
  EXPECT_EQ(log[1].header("Expect"), "100-continue");
  EXPECT_EQ(log[2].header("Transfer-Encoding"), "chunked");
}

TEST(LoopbackHttpServer, GunzipsGzipBodies) {
  LoopbackHttpServer server;
  server.respond("/batch", HttpResponse::text(200, "ok"));
  const std::string plain = "a measurement batch, repeated; a measurement batch, repeated";
  Client client;
  ASSERT_EQ(client.post(server.url("/batch"), {testsupport::gzipCompress(plain), {"Content-Encoding: gzip"}}).code,
            CURLE_OK);
  ASSERT_EQ(client.post(server.url("/batch"), {plain, {}}).code, CURLE_OK);
  const auto log = server.requests();
  // Only the body sent as gzip data inflates; the plain one is not gzip, so it gives nullopt.
  EXPECT_EQ(log[0].gunzippedBody(), plain);
  EXPECT_EQ(log[1].gunzippedBody(), std::nullopt);
}

TEST(LoopbackHttpServer, BrokenAnswersReachTheClientAsTransferErrors) {
  LoopbackHttpServer server;
  server.respond("/cut", HttpResponse::text(200, "never sent in full").closingAfterHeaders());
  server.respond("/drop", HttpResponse::dropped());
  server.respond("/late", HttpResponse::text(200, "late").delayedBy(0.3));
  Client client;
  // The headers promise a length the cut body never reaches, hence a partial file; the dropped
  // request gets no bytes at all.
  EXPECT_EQ(client.get(server.url("/cut")).code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(client.get(server.url("/drop")).code, CURLE_GOT_NOTHING);

  const auto start = std::chrono::steady_clock::now();
  const Reply late = client.get(server.url("/late"));
  EXPECT_EQ(late.body, "late");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Both broken answers were still logged as requests.
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST(LoopbackHttpServer, HeldAnswersWaitForReleaseAndNeverBlockShutdown) {
  auto server = std::make_unique<LoopbackHttpServer>();
  server->respond("/hold", HttpResponse::text(200, "released").heldUntilReleased());

  auto pending = std::async(std::launch::async, [&] { return Client().get(server->url("/hold")); });
  // Waiting for the held count avoids racing the async client's arrival.
  ASSERT_TRUE(testsupport::waitUntil([&] { return server->heldCount() == 1; }));
  EXPECT_EQ(server->requestCount(), 1u);  // logged on arrival, before any answer
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  server->releaseHeld();
  EXPECT_EQ(pending.get().body, "released");

  // One client gives up on a held answer, another is still waiting when the server stops.
  const std::string url = server->url("/hold");
  // This client gives up after 200 ms; the next wait for two held answers shows the server still
  // holds the abandoned one.
  EXPECT_EQ(Client().get(url, "", 200).code, CURLE_OPERATION_TIMEDOUT);
  auto abandoned = std::async(std::launch::async, [url] { return Client().get(url); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return server->heldCount() == 2; }));
  // Destroying the server with two answers held must not wait for a release; the client still
  // waiting sees the connection close with nothing sent.
  server.reset();
  EXPECT_EQ(abandoned.get().code, CURLE_GOT_NOTHING);
}

// A test that saw a request arrive and then releases must not find it held for good, whenever the
// server's thread gets to the hold: here the release comes while the answer is still being chosen.
TEST(LoopbackHttpServer, ARequestSeenBeforeTheReleaseIsReleasedByIt) {
  LoopbackHttpServer server;
  std::promise<void> released;
  std::shared_future<void> releasedSeen = released.get_future().share();
  // The handler blocks until the promise is set, so releaseHeld runs after the request is logged
  // but before its held answer exists.
  server.setHandler([releasedSeen](const testsupport::HttpRequest&) {
    releasedSeen.wait();
    return HttpResponse::text(200, "released").heldUntilReleased();
  });
  auto pending = std::async(std::launch::async, [&] { return Client().get(server.url("/late-hold")); });
  ASSERT_TRUE(server.waitForRequests(1));
  server.releaseHeld();
  released.set_value();
  EXPECT_EQ(pending.get().body, "released");  // held for good, it ends at the client's time-out instead

  // A request that arrives after the release is held again.
  auto later = std::async(std::launch::async, [&] { return Client().get(server.url("/late-hold")); });
  // A release does not carry over to requests that come after it.
  ASSERT_TRUE(testsupport::waitUntil([&] { return server.heldCount() == 1; }));
  server.releaseHeld();
  EXPECT_EQ(later.get().body, "released");
}

TEST(LoopbackHttpServer, HttpsWithAThrowAwayCertificate) {
  LoopbackHttpServer server(LoopbackHttpServer::Scheme::Https);
  server.respond("/secure", HttpResponse::text(200, "over tls"));
  ASSERT_FALSE(server.caCertificatePath().empty());
  EXPECT_EQ(server.origin().rfind("https://127.0.0.1:", 0), 0u);

  Client client;
  // Without CAINFO, curl checks against its default store, which does not hold the throw-away CA.
  EXPECT_EQ(client.get(server.url("/secure")).code, CURLE_PEER_FAILED_VERIFICATION);  // not trusted by default
  for (int i = 0; i < 2; ++i) {
    const Reply reply = client.get(server.url("/secure"), server.caCertificatePath());
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, "over tls");
  }
  // The refused handshake never carried an HTTP request, so only two are logged.
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.connectionsAccepted(), 2);  // the refused handshake, then one kept-alive connection
}
