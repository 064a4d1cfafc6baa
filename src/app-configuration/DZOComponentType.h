#pragma once
// The typed lookup other libraries fetch their collaborators with:
//   auto interop = DZOComponentType<RIZOderozuriInterop>::instanceForProtocol(*app->container());
// An instance of another type registered under the same protocol name is never handed out as the
// asked type: the lookup logs "I-COR000030" and answers nothing.
#include <memory>
#include <string>

#include "app-configuration/DZOComponentContainer.h"

void DZOLogInstanceDoesNotConform(const std::string& protocolName);

template <class Interface>
class DZOComponentType {
 public:
  static std::shared_ptr<Interface> instanceForProtocol(DZOComponentContainer& container) {
    auto instance = container.instanceForProtocol(DZOProtocol::of<Interface>());
    auto typed = std::dynamic_pointer_cast<Interface>(instance);
    if (instance && !typed) DZOLogInstanceDoesNotConform(Interface::kProtocolName);
    return typed;
  }
};
