#pragma once
// What the network tests share: a handler that records what it was called with (and on which queue),
// a logger delegate that records lines, and addresses that fail in known ways without leaving the
// machine.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform-utilities/DUUNetwork.h"

namespace nettest {

using platform::Value;

inline std::string text(const Value::Data& data) { return std::string(data.begin(), data.end()); }
inline Value::Data bytes(const std::string& text) { return Value::Data(text.begin(), text.end()); }

struct Call {
  DUUNetwork::HTTPResponse response;
  DUUNetwork::ResponseData data;
  std::optional<platform::Error> error;
  bool onExpectedQueue = false;
};

// Collects the calls of one request's handler.
class Handled {
 public:
  DUUNetwork::CompletionHandler handler(platform::dispatch::Queue expected) {
    return [this, expected](const DUUNetwork::HTTPResponse& response, const DUUNetwork::ResponseData& data,
                            const std::optional<platform::Error>& error) {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{response, data, error, expected.isCurrent()});
      changed_.notify_all();
    };
  }
  // The first call; waits on a condition variable, so the handler's queue must run on its own.
  Call wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !calls_.empty(); })) {
      throw std::runtime_error("the handler was not called within 60 s");
    }
    return calls_.front();
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::vector<Call> all() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

struct LogLine {
  std::int64_t level;
  std::int64_t code;
  std::string message;
  std::vector<Value> contexts;
  int form;  // contexts passed as 0: none, 1: one, 2: a list
};

class RecordingLogger final : public DUUNetworkLoggerDelegate {
 public:
  void DUUNetwork_logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                               const std::vector<DUUNetworkLogContext>& contexts) override {
    record({level, code, message, contexts, 2});
  }
  void DUUNetwork_logWithLevel(std::int64_t level, std::int64_t code, const std::string& message,
                               const DUUNetworkLogContext& context) override {
    record({level, code, message, {context}, 1});
  }
  void DUUNetwork_logWithLevel(std::int64_t level, std::int64_t code, const std::string& message) override {
    record({level, code, message, {}, 0});
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(std::int64_t code) const {
    for (const auto& line : lines()) {
      if (line.code == code) return true;
    }
    return false;
  }

 private:
  void record(LogLine line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// A port nothing listens on: bound, never listened to, closed.
inline std::uint16_t closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A host name that cannot resolve, with no lookup leaving the machine: a label longer than DNS allows
// is refused by the resolver itself.
inline std::string unresolvableHost() { return std::string(70, 'a').append(".invalid"); }

}  // namespace nettest
