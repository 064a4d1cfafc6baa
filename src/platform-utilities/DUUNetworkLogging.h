#pragma once
// What the network client and its URL sessions share: the logger protocol their lines go through, the
// network log levels and message codes, and the network error domain.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// The logger's numbers (DUULogger.h).
enum DUUNetworkLogLevel : std::int64_t {
  kDUUNetworkLogLevelError = 3,
  kDUUNetworkLogLevelWarning = 4,
  kDUUNetworkLogLevelInfo = 6,
  kDUUNetworkLogLevelDebug = 7,
};

enum DUUNetworkMessageCode : std::int64_t {
  // The network client.
  kDUUNetworkMessageCodeNetwork000 = 900000,  // "Uploading data. Host"
  kDUUNetworkMessageCodeNetwork001 = 900001,  // "Downloading data. Host"
  kDUUNetworkMessageCodeNetwork002 = 900002,  // "Failed to create network request. Code, error"
  kDUUNetworkMessageCodeNetwork003 = 900003,  // "Failed to retrieve background session ..."
  // The URL sessions.
  kDUUNetworkMessageCodeURLSession000 = 901000,
  kDUUNetworkMessageCodeURLSession001 = 901001,
  kDUUNetworkMessageCodeURLSession002 = 901002,
  kDUUNetworkMessageCodeURLSession004 = 901004,
  kDUUNetworkMessageCodeURLSession005 = 901005,
  kDUUNetworkMessageCodeURLSession006 = 901006,
  kDUUNetworkMessageCodeURLSession007 = 901007,
  kDUUNetworkMessageCodeURLSession008 = 901008,
  kDUUNetworkMessageCodeURLSession009 = 901009,
  kDUUNetworkMessageCodeURLSession010 = 901010,
  kDUUNetworkMessageCodeURLSession011 = 901011,
  kDUUNetworkMessageCodeURLSession012 = 901012,
  kDUUNetworkMessageCodeURLSession013 = 901013,
  kDUUNetworkMessageCodeURLSession014 = 901014,
  kDUUNetworkMessageCodeURLSession015 = 901015,
  kDUUNetworkMessageCodeURLSession016 = 901016,
  kDUUNetworkMessageCodeURLSession017 = 901017,
  kDUUNetworkMessageCodeURLSession019 = 901019,
};

inline constexpr const char* kDUUNetworkErrorDomain = "com.duu.network.ErrorDomain";
inline constexpr const char* kDUUNetworkErrorContext = "Context";

enum DUUNetworkErrorCode : std::int64_t {
  kDUUNetworkErrorCodeUnknown = 0,
  kDUUNetworkErrorCodeInvalidURL = 1,
  kDUUNetworkErrorCodeNetworkSessionFailed = 2,
  kDUUNetworkErrorCodeInvalidPayload = 3,
  kDUUNetworkErrorCodeInvalidRequest = 4,
  kDUUNetworkErrorCodeEmptyResponse = 5,
};

// An error of the network domain with its "Context" sentence.
platform::Error DUUNetworkError(std::int64_t code, std::string context);

// A context of a log line: any value; null stands for a missing object and prints as "(nil)".
using DUUNetworkLogContext = platform::Value;

// Receives the log lines of the network layer. The one-context and no-context forms exist so that a
// receiver can tell them apart; by default they go to the contexts form.
class DUUNetworkLoggerDelegate {
 public:
  virtual ~DUUNetworkLoggerDelegate() = default;
  virtual void DUUNetwork_logWithLevel(std::int64_t level, std::int64_t messageCode, const std::string& message,
                                       const std::vector<DUUNetworkLogContext>& contexts) = 0;
  // A null context gives no context.
  virtual void DUUNetwork_logWithLevel(std::int64_t level, std::int64_t messageCode, const std::string& message,
                                       const DUUNetworkLogContext& context) {
    DUUNetwork_logWithLevel(level, messageCode, message,
                            context.isNull() ? std::vector<DUUNetworkLogContext>{} : std::vector{context});
  }
  virtual void DUUNetwork_logWithLevel(std::int64_t level, std::int64_t messageCode, const std::string& message) {
    DUUNetwork_logWithLevel(level, messageCode, message, std::vector<DUUNetworkLogContext>{});
  }
};

// An error as a log context: its description.
inline DUUNetworkLogContext DUUNetworkLogContextOf(const std::optional<platform::Error>& error) {
  return error ? DUUNetworkLogContext(error->description()) : DUUNetworkLogContext();
}
