#pragma once
// The measurement side's place among the application delegate's interceptors: one shared object of the
// runtime class "MSRAppDelegateInterceptor", adopting the application-delegate protocol and answering
// none of its messages. Registering it is what makes the application-delegate proxy exist.
#include <memory>

#include "platform/runtime/Object.h"

inline constexpr const char* kMSRAppDelegateInterceptorClassName = "MSRAppDelegateInterceptor";

class MSRAppDelegateInterceptor : public platform::runtime::Object {
 public:
  // Made once; registers the runtime class on first use.
  static std::shared_ptr<MSRAppDelegateInterceptor> sharedInstance();
};

// Once per process, on the main thread: proxies the application's delegate, then registers the shared
// interceptor with the proxy.
void MSRCreateAppDelegateProxy();
