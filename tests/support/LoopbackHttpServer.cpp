#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "support/ChildProcess.h"
#include "support/Gzip.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace testsupport {
namespace {

// A head larger than this, or a body larger than kMaxBodyBytes, ends the connection without any
// response.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 512 * 1024 * 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits the list at commas, trims spaces and compares case-insensitively, so "keep-alive, Close"
// contains "close"; an empty list is checked as a single empty item.
bool containsToken(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (equalsIgnoringCase(item, token)) return true;
    start = end + 1;
  }
  return false;
}

// The first header whose name matches, in any case, wins.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// Any status not listed here gets the phrase "Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Turns the untyped pointer back into the OpenSSL context.
SSL_CTX* ctx(void* p) { return static_cast<SSL_CTX*>(p); }

// Drains this thread's OpenSSL error queue into text, one error per line.
std::string openSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    text += buffer;
    text += '\n';
  }
  return text;
}

}  // namespace

// ---- requests and responses ----------------------------------------------------------------------------

std::optional<std::string> HttpRequest::header(std::string_view name) const { return findHeader(headers, name); }

// Empty when the body is not valid gzip.
std::optional<std::string> HttpRequest::gunzippedBody() const { return gunzip(body); }

// Content-Type is the only header set here; Content-Length is added when the response is written.
HttpResponse HttpResponse::text(int status, std::string body, std::string contentType) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

HttpResponse HttpResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// The connection is closed without any response being written.
HttpResponse HttpResponse::dropped() {
  HttpResponse r;
  r.behaviour = Behaviour::Drop;
  return r;
}

// Like the other builders below, this changes the response in place and returns it so the calls
// can be chained.
HttpResponse& HttpResponse::withHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

HttpResponse& HttpResponse::delayedBy(double seconds) {
  delaySeconds = seconds;
  return *this;
}

HttpResponse& HttpResponse::heldUntilReleased() {
  held = true;
  return *this;
}

HttpResponse& HttpResponse::closingAfterHeaders() {
  behaviour = Behaviour::CloseAfterHeaders;
  return *this;
}

HttpResponse& HttpResponse::closingConnection() {
  closeConnection = true;
  return *this;
}

// ---- one connection --------------------------------------------------------------------------------------

struct LoopbackHttpServer::Connection {
  int id = 0;
  int fd = -1;  // guarded by the server's mutex once the thread runs
  SSL* ssl = nullptr;
  std::string pending;  // bytes read beyond the current request
  std::thread thread;

  // Returns the byte count, 0 on an orderly end (end of stream on TCP, close_notify on TLS) and -1
  // on any other failure.
  long readSome(char* buffer, std::size_t size) {
    if (ssl) {
      const int n = SSL_read(ssl, buffer, static_cast<int>(size));
      return n > 0 ? n : (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      const ssize_t n = recv(fd, buffer, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  // Loops over partial writes; MSG_NOSIGNAL turns a send to a vanished peer into an error instead
  // of SIGPIPE.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      long n;
      if (ssl) {
        n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      } else {
        n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Makes at least `count` bytes available in `pending`.
  bool fill(std::size_t count) {
    // Returns false as soon as the peer ends or a read fails, leaving whatever arrived in pending.
    char buffer[16384];
    while (pending.size() < count) {
      const long n = readSome(buffer, sizeof buffer);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one more byte at least each round until a CRLF shows up, giving up past kMaxHeadBytes;
  // the line is returned without its CRLF.
  std::optional<std::string> line() {
    std::size_t end;
    while ((end = pending.find("\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHeadBytes || !fill(pending.size() + 1)) return std::nullopt;
    }
    std::string text = pending.substr(0, end);
    pending.erase(0, end + 2);
    return text;
  }

  // Leaves any bytes after this request in pending, where the next call starts, so pipelined
  // requests are read in order.
  std::optional<HttpRequest> readRequest() {
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHeadBytes || !fill(pending.size() + 1)) return std::nullopt;
    }
    const std::string head = pending.substr(0, headEnd);
    pending.erase(0, headEnd + 4);

    HttpRequest request;
    request.connection = id;
    std::size_t lineEnd = head.find("\r\n");
    // Splits at the first and the last space: "GET /a?b=1 HTTP/1.1" gives method GET, target
    // /a?b=1, version HTTP/1.1, path /a and query b=1.
    const std::string requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.rfind(' ');
    // A request line with fewer than two spaces is rejected, which ends the connection.
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = requestLine.substr(sp2 + 1);
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);

    // Walks the lines after the request line; a line without a colon is skipped.
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string field = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const auto colon = field.find(':');
      if (colon == std::string::npos) continue;
      std::string value = field.substr(colon + 1);
      // An all-blank value ends up empty, since find_first_not_of then gives npos and the whole
      // value is erased.
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      request.headers.emplace_back(field.substr(0, colon), std::move(value));
    }

    // The interim answer goes out before the body is read, so a client waiting for it goes on to
    // send the body.
    if (auto expect = request.header("Expect"); expect && equalsIgnoringCase(*expect, "100-continue")) {
      if (!writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
    }
    // Each chunk is a hexadecimal size line, the data and a CRLF, until a size of 0.
    if (auto encoding = request.header("Transfer-Encoding"); encoding && containsToken(*encoding, "chunked")) {
      for (;;) {
        auto sizeLine = line();
        if (!sizeLine) return std::nullopt;
        // strtoull stops at the first non-hex character, so "1a;ext=1" reads as 26 and chunk
        // extensions are ignored.
        const std::size_t size = std::strtoull(sizeLine->c_str(), nullptr, 16);
        if (size == 0) break;
        if (request.body.size() + size > kMaxBodyBytes || !fill(size + 2)) return std::nullopt;
        request.body.append(pending, 0, size);
        // The CRLF after the data is dropped without being checked.
        pending.erase(0, size + 2);
      }
      for (;;) {  // trailers up to the empty line
        auto trailer = line();
        if (!trailer) return std::nullopt;
        if (trailer->empty()) break;
      }
    } else if (auto length = request.header("Content-Length")) {
      const std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
      if (size > kMaxBodyBytes || !fill(size)) return std::nullopt;
      request.body = pending.substr(0, size);
      pending.erase(0, size);
    }
    return request;
  }
};

// ---- the server --------------------------------------------------------------------------------------------

LoopbackHttpServer::LoopbackHttpServer(Scheme scheme) : LoopbackHttpServer(scheme, Listening{}) {}

LoopbackHttpServer::LoopbackHttpServer(Scheme scheme, Listening listening) : scheme_(scheme) {
  if (scheme_ == Scheme::Https) {
    std::string keyPath = listening.keyPath;
    certificatePath_ = listening.certificatePath;
    if (certificatePath_.empty() || keyPath.empty()) {
      // Held in a member so the generated files stay while the server lives.
      certificateDir_ = std::make_unique<TempDir>("loopback-tls");
      certificatePath_ = certificateDir_->file("certificate.pem");
      keyPath = certificateDir_->file("key.pem");
      const auto made = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", keyPath,
                                    "-out", certificatePath_});
      if (!made.exitedWith(0)) throw std::runtime_error("openssl req failed: " + made.describe());
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, certificatePath_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(context);
      throw std::runtime_error("TLS set-up failed: " + openSslErrors());
    }
    tls_ = context;
  }

  // Port 0 in the options lets the kernel pick a free port, which getsockname reads back below.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listening.port);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, SOMAXCONN) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wakeFds_, O_CLOEXEC) != 0) {
    // errno is read before close can overwrite it; tls_ is still null for plain HTTP, and
    // SSL_CTX_free ignores null.
    const std::string reason = std::strerror(errno);
    if (listenFd_ >= 0) close(listenFd_);
    SSL_CTX_free(ctx(tls_));
    throw std::runtime_error("loopback server cannot listen: " + reason);
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: stopping_ is set under the lock, so sleeps and holds wake and give up; the
// wake pipe ends the accept poll; once the accept thread is joined no connection can be added, so
// connections_ can be walked without the lock; shutdown makes blocked reads return, so each
// connection thread can be joined.
LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  const char wake = 1;
  (void)!write(wakeFds_[1], &wake, 1);
  acceptThread_.join();
  {
    std::lock_guard lock(mutex_);
    for (const auto& connection : connections_) {
      if (connection->fd >= 0) shutdown(connection->fd, SHUT_RDWR);
    }
  }
  for (const auto& connection : connections_) connection->thread.join();
  close(listenFd_);
  close(wakeFds_[0]);
  close(wakeFds_[1]);
  SSL_CTX_free(ctx(tls_));
}

std::string LoopbackHttpServer::origin() const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackHttpServer::url(std::string_view target) const { return origin() + std::string(target); }

// Any event on the wake pipe ends the loop; only a readable listening socket leads to accept.
void LoopbackHttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<Connection>();
    // Ids start at 1 and are numbered on this thread alone.
    connection->id = ++connectionsAccepted_;
    connection->fd = fd;
    std::lock_guard lock(mutex_);
    // Checked under the lock, so a connection accepted after the destructor began is closed here
    // instead of being served.
    if (stopping_) {
      close(fd);
      return;
    }
    connections_.push_back(connection);
    connection->thread = std::thread([this, connection] { serve(connection); });
  }
}

void LoopbackHttpServer::serve(const std::shared_ptr<Connection>& connection) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // TLS writes to a peer that went away raise it

  bool orderlyClose = true;
  // A failed handshake serves no request and sends no TLS close alert.
  if (tls_) {
    connection->ssl = SSL_new(ctx(tls_));
    SSL_set_fd(connection->ssl, connection->fd);
    if (SSL_accept(connection->ssl) != 1) orderlyClose = false;
  }
  while (orderlyClose) {
    auto request = connection->readRequest();
    if (!request) break;
    // HTTP/1.0 requests always close the connection here, even with keep-alive.
    const bool clientCloses = request->version == "HTTP/1.0" ||
                              containsToken(request->header("Connection").value_or(""), "close");
    // A request is held against the releases that come after it was logged: one that a test saw arrive
    // before it called releaseHeld() is let go by that release, however late its thread gets to the hold.
    std::uint64_t arrivedBefore = 0;
    {
      std::lock_guard lock(mutex_);
      log_.push_back(*request);
      arrivedBefore = releaseGeneration_;
    }
    changed_.notify_all();

    // Chosen after the request was logged, so a test that waits for the request sees it before the
    // answer goes out.
    HttpResponse response = answerFor(*request);
    // Stopping during the delay or the hold ends the connection without an answer.
    if (response.delaySeconds > 0 && !sleepUnlessStopped(response.delaySeconds)) {
      orderlyClose = false;
      break;
    }
    if (response.held && !waitForRelease(arrivedBefore)) {
      orderlyClose = false;
      break;
    }
    if (response.behaviour == HttpResponse::Behaviour::Drop) {
      orderlyClose = false;
      break;
    }

    const bool closeAfter = clientCloses || response.closeConnection ||
                            response.behaviour == HttpResponse::Behaviour::CloseAfterHeaders;
    // 1xx, 204 and 304 answers carry no body and get no Content-Length.
    const bool bodyless = response.status / 100 == 1 || response.status == 204 || response.status == 304;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    // A body "hi" gets "Content-Length: 2" unless the scripted headers already give a length or a
    // transfer coding.
    if (!bodyless && !findHeader(response.headers, "Content-Length") &&
        !findHeader(response.headers, "Transfer-Encoding")) {
      head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    if (closeAfter && !findHeader(response.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    // Only the head is written, then the connection closes without a TLS close alert.
    if (response.behaviour == HttpResponse::Behaviour::CloseAfterHeaders) {
      connection->writeAll(head);
      orderlyClose = false;
      break;
    }
    // A HEAD answer keeps the Content-Length of the body it would have sent, but not the body.
    if (request->method != "HEAD" && !bodyless) head += response.body;
    if (!connection->writeAll(head) || closeAfter) break;
  }

  // Closing under the lock means the destructor's shutdown pass sees either the open descriptor or
  // -1, never a number already closed and perhaps reused.
  std::lock_guard lock(mutex_);
  if (connection->ssl) {
    if (orderlyClose) SSL_shutdown(connection->ssl);
    SSL_free(connection->ssl);
    connection->ssl = nullptr;
  }
  close(connection->fd);
  connection->fd = -1;
}

// Each queued response answers one request only; a standing response is copied and answers every
// request for its path.
HttpResponse LoopbackHttpServer::answerFor(const HttpRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (auto it = queuedByPath_.find(request.path); it != queuedByPath_.end() && !it->second.empty()) {
      HttpResponse response = std::move(it->second.front());
      it->second.pop_front();
      return response;
    }
    if (!queued_.empty()) {
      HttpResponse response = std::move(queued_.front());
      queued_.pop_front();
      return response;
    }
    if (auto it = standing_.find(request.path); it != standing_.end()) return it->second;
    handler = handler_;
  }
  // The handler runs after the lock is released, so it may call back into the server without
  // deadlocking on mutex_.
  if (handler) return handler(request);
  return HttpResponse::text(404, "no answer scripted for " + request.path + "\n");
}

// held_ counts the requests parked here, for heldCount; the wait ends once releaseHeld has moved
// the generation past the one seen at logging, and answers false when the server stops instead.
bool LoopbackHttpServer::waitForRelease(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  ++held_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return stopping_ || releaseGeneration_ != generation; });
  --held_;
  return !stopping_;
}

// wait_for returns the predicate, so this answers false exactly when stopping cut the sleep short.
bool LoopbackHttpServer::sleepUnlessStopped(double seconds) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping_; });
}

void LoopbackHttpServer::enqueue(std::string path, HttpResponse response) {
  std::lock_guard lock(mutex_);
  queuedByPath_[std::move(path)].push_back(std::move(response));
}

void LoopbackHttpServer::enqueue(HttpResponse response) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(response));
}

// Replaces any standing response for the same path.
void LoopbackHttpServer::respond(std::string path, HttpResponse response) {
  std::lock_guard lock(mutex_);
  standing_[std::move(path)] = std::move(response);
}

void LoopbackHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Every request logged before this call is let go; one logged afterwards waits for the next
// release.
void LoopbackHttpServer::releaseHeld() {
  {
    std::lock_guard lock(mutex_);
    ++releaseGeneration_;
  }
  changed_.notify_all();
}

std::size_t LoopbackHttpServer::heldCount() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t LoopbackHttpServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

// Counts every request logged since the server started, on all connections.
bool LoopbackHttpServer::waitForRequests(std::size_t count, double timeoutSeconds) const {
  return waitUntil([&] { return requestCount() >= count; }, timeoutSeconds);
}

}  // namespace testsupport
