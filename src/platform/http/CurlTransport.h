#pragma once
// The production transport: libcurl's multi interface driven by one thread of its own, which waits for the
// answers and runs the completions; a start sends its request from the caller's thread. Every transfer
// verifies TLS peers (against the system's certificates, or a CA file given here), follows no
// redirects, has a time-out, never sends "Expect: 100-continue", and refuses response bodies above a
// size cap. Connections are kept alive and reused between transfers.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/http/HttpTransport.h"

namespace platform::http {

class CurlTransport final : public HttpTransport {
 public:
  struct Options {
    // Trust only the certificates in this PEM file (tests with a self-signed server); empty: the
    // system's certificate store.
    std::optional<std::filesystem::path> caFile;
    // Bodies (after content decoding) above this size end the transfer with kURLErrorDataLengthExceedsMaximum.
    std::size_t maxResponseBytes = std::size_t{32} << 20;
    // How often an idle transport's thread looks up anyway, a safety net for a lost wake-up. Tests that
    // must see every wake-up arrive make it long, so that a lost one shows as a transfer that never ends.
    std::chrono::milliseconds idlePoll{1000};
  };

  CurlTransport();
  explicit CurlTransport(Options options);
  // Cancels what is still running (those completions run, with "cancelled") and joins the thread.
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // A header field whose name or value holds a line break is refused (empty answer), as is a body file
  // that cannot be opened. A time-out of 0 or less, or one that is not a finite number, means 60 s.
  std::optional<TransferId> start(HttpRequest request, Completion completion) override;
  void cancel(TransferId id) override;

  // Stops every transport of the process for its exit: running transfers end (their completions run
  // with "cancelled", on the transports' threads), connections close, and later starts are refused.
  // Returns once the transports' threads have ended, their per-thread clean-up included. It also runs by
  // itself at exit, before the TLS library's exit handler; mains call it before returning, so that no
  // transfer is still running while static objects are destroyed.
  static void stopEveryTransport();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
