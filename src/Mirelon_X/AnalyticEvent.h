#pragma once
// The application's usage events and the one call through which it reports them.
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace Mirelon_X {

class AnalyticEvent {
 public:
  // What is sent for an event: its name and, when it has any, its parameters.
  struct Data {
    std::string name;
    std::optional<platform::Value::Dict> parameters;  // absent, never empty, when the event has none

    // A literal is the name of an event without parameters.
    Data(const char* literal) : name(literal) {}
    Data(std::string name, std::optional<platform::Value::Dict> parameters = std::nullopt)
        : name(std::move(name)), parameters(std::move(parameters)) {}

    // `AnalyticEvent.Data(name: "app_open", parameters: nil)`
    std::string debugDescription() const;
  };

  enum Case {
    appOpen,             // "app_open": once per launch
    openWindowByHotKey,  // "open_window_hot_key": once per press of the global shortcut
    goOn,                // "go_on": the user clicked the page's "Go on" button
  };

  constexpr AnalyticEvent(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }
  constexpr bool operator==(const AnalyticEvent&) const = default;

  Data data() const;

 private:
  Case value_;
};

// Hands the event to the analytics entry point, then writes its debug description as one line to
// standard output (also when analytics collection is off). Never fails. Main thread.
void logEvent(AnalyticEvent event);

}  // namespace Mirelon_X
