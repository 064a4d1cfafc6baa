#pragma once
// A scripted transport for deterministic tests: it records every request and answers with queued
// replies through a dispatch queue, so that on the simulation backend delays and time-outs pass in
// virtual time. A reply slower than the request's time-out ends with kURLErrorTimedOut at the time-out.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/http/HttpTransport.h"

namespace platform::http {

class FakeTransport final : public HttpTransport {
 public:
  struct Reply {
    HttpResult result;
    double delaySeconds = 0;
    bool held = false;  // answered only at releaseHeld()

    static Reply status(long statusCode, std::string body = {}, HttpHeaders headers = {});
    static Reply failure(Error error);
    // A redirect response pointing at the absolute URL target.
    static Reply redirect(long statusCode, std::string target);
    Reply& after(double seconds);
    Reply& heldUntilReleased();
  };

  explicit FakeTransport(dispatch::Queue completionQueue = dispatch::Queue::global());

  // Replies go out in the order queued; with none queued a request gets 200 with an empty body.
  void enqueue(Reply reply);
  // While set, start() refuses every transfer.
  void setRefusesTransfers(bool refuses);
  void releaseHeld();

  std::vector<HttpRequest> requests() const;
  // Transfers started whose completion has not run yet.
  std::size_t inFlight() const;

  std::optional<TransferId> start(HttpRequest request, Completion completion) override;
  void cancel(TransferId id) override;

 private:
  struct Pending {
    Completion completion;
    HttpResult result;
    bool held = false;
    std::string url;
  };
  void deliver(TransferId id, std::optional<HttpResult> replacement = std::nullopt);

  dispatch::Queue queue_;
  mutable std::mutex mutex_;
  std::vector<Reply> replies_;
  std::vector<HttpRequest> requests_;
  std::map<TransferId, Pending> pending_;
  TransferId nextId_ = 1;
  bool refuses_ = false;
  // Completions hold the state weakly through this token, so a dropped transport drops them.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace platform::http
