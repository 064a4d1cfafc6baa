#pragma once
// The base of the crash reporter's network operations: it refuses to run without a valid data
// collection token and makes requests carrying the common headers.
#include <string>

#include "crash-reporter/settings/DZRFABAsyncOperation.h"
#include "platform/http/HttpMessage.h"

// The fixed developer token the settings service expects in every request.
inline constexpr const char* kDZRDeveloperToken = "c4a19e7b20d5f386e1b94c07a2d8f35e6b1c90d4";
inline constexpr double kDZRDefaultNetworkTimeoutSeconds = 10.0;

class DZRNetworkOperation : public DZRFABAsyncOperation {
 public:
  // Throws PreconditionFailure when the app ID is empty.
  DZRNetworkOperation(std::string className, std::string duzevaAppID);

  // tokenIsValid: what the data collection token answers to isValid; without it nothing runs.
  void startWithToken(bool tokenIsValid);

  platform::http::HttpRequest mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const std::string& url) const;
  platform::http::HttpRequest mutableRequestWithDefaultHTTPHeadersForURL(const std::string& url,
                                                                         double timeoutSeconds) const;
  static std::string userAgentString();
  static std::string localeIdentifier();

  const std::string& duzevaAppID() const { return duzevaAppID_; }

 private:
  const std::string duzevaAppID_;
};

// Throws PreconditionFailure "Invalid parameter not satisfying: <name>" when the value is empty.
void DZRRequireParameter(bool given, const char* name);
