#include "platform/http/CurlTransport.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/UrlErrors.h"

namespace platform::http {

namespace {

constexpr double kDefaultTimeoutSeconds = 60;
// curl takes the time-out in milliseconds as a long; longer ones are cut to this (about 24 days).
constexpr double kMaxTimeoutMilliseconds = 2147483647;
// Finished handles kept for the next transfers: making a handle costs more than resetting one, and a
// reset keeps nothing of the last transfer but its connection and DNS caches.
constexpr std::size_t kMaxIdleHandles = 8;
// How long the exit waits for one transport to wind down (cancelled completions, closing connections).
constexpr auto kExitWait = std::chrono::seconds(10);

void stopEveryTransportAtExit() { CurlTransport::stopEveryTransport(); }

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The TLS library registered its own exit handler while curl initialised it. Exit handlers run in the
    // reverse order of registration, so this one runs first: no transfer may still be doing TLS work on
    // the transport's thread when that library frees its locks.
    std::atexit(stopEveryTransportAtExit);
  });
}

struct Transfer {
  TransferId id = 0;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string url;
  Data requestBody;  // what CURLOPT_POSTFIELDS points into
  std::FILE* bodyFile = nullptr;
  HttpTransport::Completion completion;

  HttpHeaders responseHeaders;
  Data responseBody;
  std::size_t maxResponseBytes = 0;
  bool exceededCap = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
    if (bodyFile) std::fclose(bodyFile);
  }
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line = trim(std::string_view(data, length));
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->responseHeaders = HttpHeaders();  // a new response begins (after 100 Continue, for one)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    transfer->responseHeaders.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return length;
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer->responseBody.size() + length > transfer->maxResponseBytes) {
    transfer->exceededCap = true;
    return 0;  // curl ends the transfer with a write error
  }
  transfer->responseBody.insert(transfer->responseBody.end(), data, data + length);
  return length;
}

std::size_t onReadBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* file = static_cast<std::FILE*>(user);
  const std::size_t read = std::fread(buffer, 1, size * count, file);
  if (read == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
  return read;
}

int onSeekBody(void* user, curl_off_t offset, int origin) {
  return fseeko(static_cast<std::FILE*>(user), offset, origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// A write to a peer that closed raises SIGPIPE; with CURLOPT_NOSIGNAL curl leaves it to us. The
// transport's thread blocks it for good; a caller's thread, where a transfer starts, blocks it while curl
// works and swallows one that curl's writes raised meanwhile.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalHeld() {
    // A thread that held it already keeps whatever is pending; one that did not had nothing pending.
    if (sigismember(&previous_, SIGPIPE) == 1) return;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool append(curl_slist** list, const char* field) {
  curl_slist* longer = curl_slist_append(*list, field);
  if (!longer) return false;
  *list = longer;
  return true;
}

// The request's fields for the wire (none: an empty list). curl computes Content-Length itself, and
// "Expect:" (empty) stops it from adding "Expect: 100-continue" to larger bodies, which would cost a
// round trip.
bool buildHeaderList(const HttpHeaders& headers, bool sendsBody, curl_slist** list) {
  for (const auto& [name, value] : headers.fields()) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) return false;
    if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Expect")) continue;
    // "Name;" is curl's way of sending a field with an empty value.
    const std::string field = value.empty() ? name + ";" : name + ": " + value;
    if (!append(list, field.c_str())) return false;
  }
  return !sendsBody || append(list, "Expect:");
}

Error errorForCurl(CURLcode code, const Transfer& transfer) {
  const std::string detail = transfer.errorBuffer[0] ? transfer.errorBuffer : curl_easy_strerror(code);
  std::int64_t urlCode = kURLErrorUnknown;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      urlCode = kURLErrorTimedOut;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      urlCode = kURLErrorCannotFindHost;
      break;
    case CURLE_COULDNT_CONNECT:
      urlCode = kURLErrorCannotConnectToHost;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      urlCode = kURLErrorNetworkConnectionLost;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      urlCode = kURLErrorServerCertificateUntrusted;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      urlCode = kURLErrorSecureConnectionFailed;
      break;
    case CURLE_SSL_CERTPROBLEM:
      urlCode = kURLErrorClientCertificateRejected;
      break;
    case CURLE_URL_MALFORMAT:
      urlCode = kURLErrorBadURL;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      urlCode = kURLErrorUnsupportedURL;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      urlCode = kURLErrorHTTPTooManyRedirects;
      break;
    case CURLE_FILESIZE_EXCEEDED:
      urlCode = kURLErrorDataLengthExceedsMaximum;
      break;
    case CURLE_WRITE_ERROR:
      urlCode = transfer.exceededCap ? kURLErrorDataLengthExceedsMaximum : kURLErrorUnknown;
      break;
    default:
      break;
  }
  return urlError(urlCode, detail, transfer.url, static_cast<int>(code));
}

HttpResult resultOf(CURLcode code, Transfer& transfer) {
  HttpResult result;
  if (code != CURLE_OK) {
    result.error = errorForCurl(code, transfer);
    return result;
  }
  HttpResponse response;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &response.statusCode);
  char* effective = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective ? effective : transfer.url;
  char* redirect = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect && *redirect) response.redirectUrl = redirect;
  response.headers = std::move(transfer.responseHeaders);
  result.response = std::move(response);
  result.body = std::move(transfer.responseBody);
  return result;
}

HttpResult cancelledResult(const Transfer& transfer) {
  HttpResult result;
  result.error = urlError(kURLErrorCancelled, "cancelled", transfer.url);
  return result;
}

}  // namespace

// Starting a transfer runs on the caller's thread: it hands the handle to curl and lets curl send the
// request at once, so that a request does not wait for the transport's thread to wake up. The thread
// waits for the sockets curl names (and for its own wake-up descriptor) and carries the transfers on from
// there; completions run on it alone. Every curl call on the multi handle is made under the mutex.
struct CurlTransport::State {
  using Clock = std::chrono::steady_clock;
  struct Finished {
    std::unique_ptr<Transfer> transfer;
    HttpResult result;
  };

  Options options;
  std::atomic<TransferId> nextId{1};
  int pollFd = -1;  // epoll: the sockets curl asks for, and wakeFd
  int wakeFd = -1;  // eventfd

  std::mutex mutex;
  CURLM* multi = nullptr;
  std::map<TransferId, std::unique_ptr<Transfer>> running;
  std::vector<TransferId> toCancel;
  std::vector<Finished> finishedTransfers;  // ended outside the thread; their completions are the thread's
  std::vector<CURL*> idleHandles;
  // When curl wants to be called for its time-outs (kNever: no time-out), written under the mutex; and
  // until when the thread sleeps (kAwake while it works). Both are read without the mutex, so that the
  // thread can go to sleep while a caller starts a transfer: whichever of the two writes last sees the
  // other's value, and either the thread sleeps no longer than the timer or the caller wakes it.
  static constexpr std::int64_t kNever = INT64_MAX;
  static constexpr std::int64_t kAwake = INT64_MIN;
  std::atomic<std::int64_t> timerDue{kNever};  // steady-clock nanoseconds
  std::atomic<std::int64_t> sleepingUntil{kAwake};
  bool stopping = false;

  std::thread thread;  // under mutex: whoever takes it (the transport's destructor, or the exit) ends it
  std::thread::id threadId;  // under mutex
  bool finished = false;  // under mutex: the thread has cancelled everything and cleaned up
  std::condition_variable finishedChanged;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  bool open();
  CURL* takeHandle();
  // Frees the transfer (closing its body file, keeping its handle for a later transfer) before its
  // completion runs, so that the completion may remove the file.
  void complete(std::unique_ptr<Transfer> transfer, HttpResult result);
  void run();
  void wake();
  // Under the mutex: lets curl act on a socket (or on its time-outs), then moves what ended to `out`.
  void act(curl_socket_t socket, int events, std::vector<Finished>& out);
  // Under the mutex: whether the thread must wake up to keep curl's next time-out.
  bool threadSleepsPastTimer() const { return timerDue.load() < sleepingUntil.load(); }
  static std::int64_t now() { return Clock::now().time_since_epoch().count(); }
  void requestStop();
  // Unless called on the transport's own thread; false when the thread did not finish in time.
  bool waitUntilFinished(std::chrono::steady_clock::duration limit);
  // The thread, for joining or detaching; an empty one when it was taken already.
  std::thread takeThread();
};

namespace {

// curl keeps a mark on the sockets already in the epoll set (its per-socket pointer), which it forgets
// when it removes the socket.
int onSocket(CURL*, curl_socket_t socket, int what, void* user, void* mark) {
  auto* state = static_cast<CurlTransport::State*>(user);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(state->pollFd, EPOLL_CTL_DEL, socket, nullptr);
    return 0;
  }
  epoll_event event{};
  event.data.fd = socket;
  if (what & CURL_POLL_IN) event.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) event.events |= EPOLLOUT;
  if (mark && epoll_ctl(state->pollFd, EPOLL_CTL_MOD, socket, &event) == 0) return 0;
  if (epoll_ctl(state->pollFd, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST) {
    epoll_ctl(state->pollFd, EPOLL_CTL_MOD, socket, &event);
  }
  curl_multi_assign(state->multi, socket, state);
  return 0;
}

int onTimer(CURLM*, long milliseconds, void* user) {
  auto* state = static_cast<CurlTransport::State*>(user);
  using State = CurlTransport::State;
  state->timerDue = milliseconds < 0 ? State::kNever : State::now() + std::int64_t{milliseconds} * 1'000'000;
  return 0;
}

}  // namespace

CurlTransport::State::~State() {
  if (pollFd >= 0) close(pollFd);
  if (wakeFd >= 0) close(wakeFd);
}

bool CurlTransport::State::open() {
  pollFd = epoll_create1(EPOLL_CLOEXEC);
  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pollFd < 0 || wakeFd < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wakeFd;
  if (epoll_ctl(pollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) return false;
  multi = curl_multi_init();
  if (!multi) return false;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  return true;
}

void CurlTransport::State::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
}

void CurlTransport::State::act(curl_socket_t socket, int events, std::vector<Finished>& out) {
  int stillRunning = 0;
  curl_multi_socket_action(multi, socket, events, &stillRunning);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
    const CURLcode code = message->data.result;  // read before the handle is removed
    CURL* easy = message->easy_handle;
    curl_multi_remove_handle(multi, easy);
    if (!raw) continue;
    auto node = running.extract(raw->id);
    if (node.empty()) continue;
    HttpResult result = resultOf(code, *node.mapped());
    out.push_back({std::move(node.mapped()), std::move(result)});
  }
}

namespace {

// Every transport's state, so that the process can stop them all on its way out. Never destroyed: the
// exit handler may run after static destruction began.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<CurlTransport::State>> states;
  bool exiting = false;  // a transport made after the stop is born stopped
};

Registry& registry() {
  static auto* shared = new Registry;
  return *shared;
}

// Before the state's thread starts.
void enroll(const std::shared_ptr<CurlTransport::State>& state) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.states, [](const auto& weak) { return weak.expired(); });
  r.states.push_back(state);
  if (r.exiting) {
    std::lock_guard stateLock(state->mutex);
    state->stopping = true;
  }
}

}  // namespace

CURL* CurlTransport::State::takeHandle() {
  {
    std::lock_guard lock(mutex);
    if (!idleHandles.empty()) {
      CURL* easy = idleHandles.back();
      idleHandles.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void CurlTransport::State::complete(std::unique_ptr<Transfer> transfer, HttpResult result) {
  auto completion = std::move(transfer->completion);
  if (CURL* easy = std::exchange(transfer->easy, nullptr)) {
    curl_easy_reset(easy);  // forgets the transfer's options, which point into the transfer
    std::lock_guard lock(mutex);
    if (multi && idleHandles.size() < kMaxIdleHandles) {
      idleHandles.push_back(easy);
      easy = nullptr;
    }
    if (easy) curl_easy_cleanup(easy);
  }
  transfer.reset();
  if (completion) completion(std::move(result));
}

void CurlTransport::State::requestStop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  if (wakeFd >= 0) wake();
}

bool CurlTransport::State::waitUntilFinished(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex);
  if (std::this_thread::get_id() == threadId) return false;
  return finishedChanged.wait_for(lock, limit, [this] { return finished; });
}

std::thread CurlTransport::State::takeThread() {
  std::lock_guard lock(mutex);
  return std::move(thread);
}

void CurlTransport::stopEveryTransport() {
  std::vector<std::shared_ptr<State>> states;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.exiting = true;
    for (const auto& weak : r.states) {
      if (auto state = weak.lock()) states.push_back(std::move(state));
    }
  }
  for (const auto& state : states) state->requestStop();
  for (const auto& state : states) {
    if (!state->waitUntilFinished(kExitWait)) continue;
    // A finished thread still runs the per-thread clean-up of the libraries it used as it ends (the TLS
    // library has one), which must be over before the process's exit handlers free those libraries' locks.
    std::thread thread = state->takeThread();
    if (thread.joinable()) thread.join();
  }
}

void CurlTransport::State::run() {
  // See PipeSignalHeld.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  pthread_setname_np(pthread_self(), "http-transport");

  constexpr int kMaxEvents = 16;
  epoll_event events[kMaxEvents];
  int ready = 0;
  std::vector<Finished> ended;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stopping || !multi) break;
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == wakeFd) {
          std::uint64_t count = 0;
          [[maybe_unused]] const ssize_t got = ::read(wakeFd, &count, sizeof count);
          continue;
        }
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        act(events[i].data.fd, flags, ended);
      }
      if (timerDue.load() <= now()) {
        timerDue = kNever;  // a one-shot timer: curl sets the next one while it acts
        act(CURL_SOCKET_TIMEOUT, 0, ended);
      }
      for (TransferId id : std::exchange(toCancel, {})) {
        auto node = running.extract(id);
        if (node.empty()) continue;
        curl_multi_remove_handle(multi, node.mapped()->easy);
        HttpResult result = cancelledResult(*node.mapped());
        ended.push_back({std::move(node.mapped()), std::move(result)});
      }
      for (auto& done : finishedTransfers) ended.push_back(std::move(done));
      finishedTransfers.clear();
    }
    // What the completions start goes out from their own start; what they cancel or what ends while it
    // starts comes through the wake-up descriptor. So the thread may sleep right after them, without
    // taking the mutex again (which a caller starting its next transfer may hold just then).
    for (auto& done : ended) complete(std::move(done.transfer), std::move(done.result));
    ended.clear();
    // An idle transport still looks up once in a while, as a safety net for a lost wake-up.
    std::int64_t until = now() + std::chrono::nanoseconds(options.idlePoll).count();
    sleepingUntil = until;  // first published, then the timer read: see the members
    until = std::min(until, timerDue.load());
    const std::int64_t waitNs = std::max<std::int64_t>(until - now(), 0);
    const std::int64_t waitMs = std::min<std::int64_t>((waitNs + 999'999) / 1'000'000, INT32_MAX);
    ready = epoll_wait(pollFd, events, kMaxEvents, static_cast<int>(waitMs));
    sleepingUntil = kAwake;
    if (ready < 0) ready = 0;  // EINTR: look again
  }

  std::vector<Finished> cancelled;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, transfer] : running) {
      if (multi) curl_multi_remove_handle(multi, transfer->easy);
      HttpResult result = cancelledResult(*transfer);
      cancelled.push_back({std::move(transfer), std::move(result)});
    }
    running.clear();
    for (auto& done : finishedTransfers) cancelled.push_back(std::move(done));
    finishedTransfers.clear();
    for (CURL* easy : idleHandles) curl_easy_cleanup(easy);
    idleHandles.clear();
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
    timerDue = kNever;
  }
  for (auto& done : cancelled) complete(std::move(done.transfer), std::move(done.result));
  std::lock_guard lock(mutex);
  finished = true;
  finishedChanged.notify_all();
}

CurlTransport::CurlTransport() : CurlTransport(Options{}) {}

CurlTransport::CurlTransport(Options options) : state_(std::make_shared<State>()) {
  initialiseCurlOnce();
  state_->options = std::move(options);
  // A transport that cannot get its descriptors or its multi handle refuses every start.
  if (!state_->open()) state_->stopping = true;
  // The thread shares the state, so that it can finish even when the transport is dropped from one of
  // its own completions.
  enroll(state_);
  std::lock_guard lock(state_->mutex);
  state_->thread = std::thread([state = state_] { state->run(); });
  state_->threadId = state_->thread.get_id();
}

CurlTransport::~CurlTransport() {
  state_->requestStop();
  std::thread thread = state_->takeThread();
  if (!thread.joinable()) {
    state_->waitUntilFinished(kExitWait);  // the exit has taken the thread to join it
  } else if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

std::optional<TransferId> CurlTransport::start(HttpRequest request, Completion completion) {
  auto transfer = std::make_unique<Transfer>();
  transfer->id = state_->nextId.fetch_add(1);
  transfer->url = request.url;
  transfer->completion = std::move(completion);
  transfer->maxResponseBytes = state_->options.maxResponseBytes;
  transfer->easy = state_->takeHandle();
  const bool sendsBody = request.bodyFile || !request.body.empty() || request.method == "POST";
  if (!transfer->easy || !buildHeaderList(request.headers, sendsBody, &transfer->headerList)) return std::nullopt;

  CURL* easy = transfer->easy;
  // An infinite time-out would convert to no time-out at all.
  const double timeout = request.timeoutSeconds > 0 && std::isfinite(request.timeoutSeconds) ? request.timeoutSeconds
                                                                                              : kDefaultTimeoutSeconds;
  const long timeoutMs = static_cast<long>(std::min(timeout * 1000, kMaxTimeoutMilliseconds));
  curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (state_->options.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, state_->options.caFile->c_str());
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(state_->options.maxResponseBytes));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

  if (request.method == "GET" && !request.bodyFile && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.bodyFile) {
      transfer->bodyFile = std::fopen(request.bodyFile->c_str(), "rbe");
      struct stat info {};
      if (!transfer->bodyFile || fstat(fileno(transfer->bodyFile), &info) != 0) return std::nullopt;
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onReadBody);
      curl_easy_setopt(easy, CURLOPT_READDATA, transfer->bodyFile);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &onSeekBody);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, transfer->bodyFile);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    } else {
      transfer->requestBody = std::move(request.body);
      static const char kEmpty[] = "";
      const char* bytes = transfer->requestBody.empty() ? kEmpty : reinterpret_cast<const char*>(transfer->requestBody.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->requestBody.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes);
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const TransferId id = transfer->id;
  State& state = *state_;
  bool wakeThread = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.stopping || !state.multi || curl_multi_add_handle(state.multi, easy) != CURLM_OK) {
      return std::nullopt;  // the transfer goes outside the lock: its completion's captures may do anything
    }
    state.running.emplace(id, std::move(transfer));
    // curl asked to be called at once for the new handle: the request goes out from here.
    PipeSignalHeld held;
    state.act(CURL_SOCKET_TIMEOUT, 0, state.finishedTransfers);
    wakeThread = !state.finishedTransfers.empty() || state.threadSleepsPastTimer();
  }
  if (wakeThread) state.wake();
  return id;
}

void CurlTransport::cancel(TransferId id) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->toCancel.push_back(id);
  }
  state_->wake();
}

}  // namespace platform::http
