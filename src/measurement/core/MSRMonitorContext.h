#pragma once
// One context value of a monitor log call. Message texts are fixed; what varies travels here, and only a
// privacy-preserving encoding of it ever leaves the device.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// An exception caught by the engine, as the monitor shows it.
struct MSRMonitorException {
  std::string name;
  std::string reason;
  std::vector<std::string> callStackSymbols;
  std::string description() const { return reason.empty() ? name : name + ": " + reason; }
};

class MSRMonitorContext {
 public:
  struct Null {};
  // Values of kinds the encoding does not know (data, dates, containers, booleans count as numbers).
  struct Other {
    platform::Value value;
  };
  using Storage = std::variant<Null, std::string, std::int64_t, double, platform::Error, MSRMonitorException, Other>;

  MSRMonitorContext() = default;
  MSRMonitorContext(std::nullptr_t) {}
  MSRMonitorContext(const char* text) : v_(std::string(text ? text : "")) {
    if (!text) v_ = Null{};
  }
  MSRMonitorContext(std::string text) : v_(std::move(text)) {}
  MSRMonitorContext(std::string_view text) : v_(std::string(text)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  MSRMonitorContext(I number) : v_(static_cast<std::int64_t>(number)) {}
  MSRMonitorContext(double number) : v_(number) {}
  MSRMonitorContext(platform::Error error) : v_(std::move(error)) {}
  MSRMonitorContext(MSRMonitorException exception) : v_(std::move(exception)) {}
  MSRMonitorContext(const platform::Value& value);

  const Storage& storage() const { return v_; }
  bool isNull() const { return std::holds_alternative<Null>(v_); }

 private:
  Storage v_;
};
