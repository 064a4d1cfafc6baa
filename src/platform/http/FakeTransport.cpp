/*
 * Plays scripted replies in place of a network. start() takes the next queued Reply (or a 200 with
 * an empty body), records the request and files a Pending entry under a fresh id, then schedules
 * deliver() on the queue after the reply's delay, while held replies wait for releaseHeld().
 * deliver() takes the entry out under the mutex and runs the completion outside it, so whichever
 * of reply, time-out or cancel comes first answers and later ones find nothing. Each scheduled
 * task checks the alive_ token before touching the transport.
 */
#include "platform/http/FakeTransport.h"

#include <algorithm>

#include "platform/http/UrlErrors.h"

namespace platform::http {

FakeTransport::Reply FakeTransport::Reply::status(long statusCode, std::string body, HttpHeaders headers) {
  Reply reply;
  HttpResponse response;
  response.statusCode = statusCode;
  response.headers = std::move(headers);
  reply.result.response = std::move(response);
  reply.result.body.assign(body.begin(), body.end());
  return reply;
}

FakeTransport::Reply FakeTransport::Reply::failure(Error error) {
  Reply reply;
  reply.result.error = std::move(error);
  return reply;
}

FakeTransport::Reply FakeTransport::Reply::redirect(long statusCode, std::string target) {
  // Both the Location header and redirectUrl carry target as given; nothing resolves it against a
  // base here.
  Reply reply = status(statusCode, {}, {{"Location", target}});
  reply.result.response->redirectUrl = std::move(target);
  return reply;
}

FakeTransport::Reply& FakeTransport::Reply::after(double seconds) {
  delaySeconds = seconds;
  return *this;
}

FakeTransport::Reply& FakeTransport::Reply::heldUntilReleased() {
  held = true;
  return *this;
}

FakeTransport::FakeTransport(dispatch::Queue completionQueue) : queue_(std::move(completionQueue)) {}

void FakeTransport::enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void FakeTransport::setRefusesTransfers(bool refuses) {
  std::lock_guard lock(mutex_);
  refuses_ = refuses;
}

std::vector<HttpRequest> FakeTransport::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeTransport::inFlight() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::optional<TransferId> FakeTransport::start(HttpRequest request, Completion completion) {
  std::lock_guard lock(mutex_);
  if (refuses_) return std::nullopt;
  Reply reply = replies_.empty() ? Reply::status(200) : std::move(replies_.front());
  if (!replies_.empty()) replies_.erase(replies_.begin());
  // A reply scripted without a url takes the request's URL, since HttpResponse::url names what
  // answered.
  if (reply.result.response && reply.result.response->url.empty()) reply.result.response->url = request.url;

  // A time-out not above 0, NaN included because its comparison is false, counts as 60 s; e.g. a
  // reply after(90) against timeoutSeconds 30 is replaced by a timed-out error delivered at 30 s,
  // while a held reply never times out.
  const double timeout = request.timeoutSeconds > 0 ? request.timeoutSeconds : 60;
  const bool timesOut = reply.held ? false : reply.delaySeconds >= timeout;
  std::optional<HttpResult> replacement;
  if (timesOut) {
    replacement = HttpResult{};
    replacement->error = urlError(kURLErrorTimedOut, "The request timed out.", request.url);
  }
  const TransferId id = nextId_++;
  pending_.emplace(id, Pending{std::move(completion), std::move(reply.result), reply.held, request.url});
  requests_.push_back(std::move(request));
  if (!reply.held) {
    std::weak_ptr<int> alive = alive_;
    queue_.after(timesOut ? timeout : reply.delaySeconds, [this, alive, id, replacement]() mutable {
      if (alive.lock()) deliver(id, std::move(replacement));
    });
  }
  return id;
}

void FakeTransport::releaseHeld() {
  std::vector<TransferId> held;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, pending] : pending_) {
      if (pending.held) {
        // Clearing held keeps a second releaseHeld() from scheduling the same id again; the entry
        // stays in pending_ until deliver() runs, so inFlight() still counts it.
        pending.held = false;
        held.push_back(id);
      }
    }
  }
  std::weak_ptr<int> alive = alive_;
  for (TransferId id : held) {
    queue_.async([this, alive, id] {
      if (alive.lock()) deliver(id);
    });
  }
}

void FakeTransport::cancel(TransferId id) {
  std::string url;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    url = it->second.url;
  }
  HttpResult cancelled;
  cancelled.error = urlError(kURLErrorCancelled, "cancelled", url);
  std::weak_ptr<int> alive = alive_;
  // The cancel is answered on the queue like any reply; if the scripted answer was delivered
  // first, this delivery finds no entry and does nothing.
  queue_.async([this, alive, id, cancelled]() mutable {
    if (alive.lock()) deliver(id, std::move(cancelled));
  });
}

void FakeTransport::deliver(TransferId id, std::optional<HttpResult> replacement) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    auto node = pending_.extract(id);
    if (node.empty()) return;  // already answered (a cancel racing the reply)
    pending = std::move(node.mapped());
  }
  // The completion runs after mutex_ is released, so it may start or cancel transfers on this
  // transport.
  if (pending.completion) pending.completion(replacement ? std::move(*replacement) : std::move(pending.result));
}

}  // namespace platform::http
