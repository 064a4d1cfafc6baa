#pragma once
// A real HTTP/1.1 server on 127.0.0.1 (ephemeral port, own threads) for tests of code that talks HTTP(S).
// Answers are scripted per path or in sequence, each with a status, headers, body and a behaviour
// (delay, hold until released, close after the headers, drop the connection). Every request is logged
// as it arrives. Connections stay open between requests (keep-alive). The HTTPS mode makes a throw-away
// self-signed certificate at start; clients trust it through caCertificatePath().
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class TempDir;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without the '?'
  std::string version;
  HttpHeaders headers;  // in the order received
  std::string body;     // chunked bodies are already joined
  int connection = 0;   // 1 for the first accepted connection, 2 for the next, ...

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // The body inflated with zlib; empty when it is not gzip.
  std::optional<std::string> gunzippedBody() const;
};

struct HttpResponse {
  enum class Behaviour {
    Answer,             // send the response
    CloseAfterHeaders,  // send the headers announcing the body's length, then close without the body
    Drop,               // close the connection without answering
  };
  int status = 200;
  HttpHeaders headers;
  std::string body;
  Behaviour behaviour = Behaviour::Answer;
  double delaySeconds = 0;  // waited before answering
  bool held = false;        // answered only after releaseHeld()
  bool closeConnection = false;

  static HttpResponse text(int status, std::string body, std::string contentType = "text/plain");
  static HttpResponse json(int status, std::string body);
  static HttpResponse dropped();

  HttpResponse& withHeader(std::string name, std::string value);
  HttpResponse& delayedBy(double seconds);
  HttpResponse& heldUntilReleased();
  HttpResponse& closingAfterHeaders();
  HttpResponse& closingConnection();
};

class LoopbackHttpServer {
 public:
  enum class Scheme { Http, Https };
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Where and as whom to listen: port 0 takes an ephemeral one; an HTTPS server given no certificate and
  // key makes its own self-signed one for 127.0.0.1.
  struct Listening {
    std::uint16_t port = 0;
    std::string certificatePath;  // PEM chain
    std::string keyPath;          // PEM private key
  };

  explicit LoopbackHttpServer(Scheme scheme = Scheme::Http);
  LoopbackHttpServer(Scheme scheme, Listening listening);
  // Stops accepting, releases held requests by closing their connections and joins every thread.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;                  // "http://127.0.0.1:<port>" or "https://..."
  std::string url(std::string_view target) const;  // origin() + target
  // The PEM certificate of the HTTPS mode, to be trusted as a CA by the client (the given one, when the server
  // was given one); empty for HTTP.
  const std::string& caCertificatePath() const { return certificatePath_; }

  // Which answer a request gets, first match wins: the next one queued for its path, the next one queued
  // for any path, the standing answer of its path, the handler, else 404.
  void enqueue(std::string path, HttpResponse response);
  void enqueue(HttpResponse response);
  void respond(std::string path, HttpResponse response);
  void setHandler(Handler handler);

  // Lets every response held now go out, and those of requests already logged that are not held yet (a
  // request seen through requests() or waitForRequests() is always released); later requests are held
  // again.
  void releaseHeld();
  std::size_t heldCount() const;

  std::vector<HttpRequest> requests() const;
  std::size_t requestCount() const;
  // True once at least count requests arrived; the idle hook runs while waiting.
  bool waitForRequests(std::size_t count, double timeoutSeconds = 30) const;
  int connectionsAccepted() const { return connectionsAccepted_.load(); }

 private:
  struct Connection;
  void acceptLoop();
  void serve(const std::shared_ptr<Connection>& connection);
  HttpResponse answerFor(const HttpRequest& request);
  // Until a release after `generation` (the one current when the request was logged), or the stop.
  bool waitForRelease(std::uint64_t generation);
  bool sleepUnlessStopped(double seconds);

  Scheme scheme_;
  std::unique_ptr<TempDir> certificateDir_;
  std::string certificatePath_;
  void* tls_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, std::deque<HttpResponse>> queuedByPath_;
  std::deque<HttpResponse> queued_;
  std::map<std::string, HttpResponse> standing_;
  Handler handler_;
  std::uint64_t releaseGeneration_ = 0;
  std::size_t held_ = 0;
  std::vector<HttpRequest> log_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::atomic<int> connectionsAccepted_{0};
  std::thread acceptThread_;
};

}  // namespace testsupport
