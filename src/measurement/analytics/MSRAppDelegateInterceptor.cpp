/*
 * Makes the single shared interceptor, registering its runtime class on first use, and installs
 * the application-delegate proxy once per process. The proxy is created before the interceptor is
 * registered with it.
 */
#include "measurement/analytics/MSRAppDelegateInterceptor.h"

#include <mutex>

#include "platform-utilities/DUUAppDelegateSwizzler.h"
#include "platform/runtime/Runtime.h"

std::shared_ptr<MSRAppDelegateInterceptor> MSRAppDelegateInterceptor::sharedInstance() {
  // The shared pointer is heap-allocated and never freed, so it outlives static destruction.
  static auto* shared = [] {
    auto definition = platform::runtime::classDefinition<MSRAppDelegateInterceptor>(kMSRAppDelegateInterceptorClassName);
    definition.protocols = {kDUUApplicationDelegateProtocol};
    platform::runtime::registerClass(std::move(definition));
    return new std::shared_ptr<MSRAppDelegateInterceptor>(std::make_shared<MSRAppDelegateInterceptor>());
  }();
  return *shared;
}

void MSRCreateAppDelegateProxy() {
  static std::once_flag once;
  std::call_once(once, [] {
    DUUAppDelegateSwizzler::proxyOriginalDelegate();
    DUUAppDelegateSwizzler::registerAppDelegateInterceptor(MSRAppDelegateInterceptor::sharedInstance());
  });
}
