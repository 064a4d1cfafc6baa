// Modules the engine lends event-editing programs beside the event itself: "internal.remoteConfig"
// (settings by key), "internal.appMetadata" (platform and app facts) and "internal.logger" (lines into the
// diagnostics monitor). The engine registers them on its MSRPEventEditing with setModuleCreator; the monitor
// is reached through a sink so that this library stays below the measurement core.
#pragma once

#include "measurement/script-runtime/MSRPNativeFunctions.h"
#include "platform/foundation/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// "getValue"(key, default): the setting's text, or the default when the key has no setting.
class MSRPKeyValueStoreGetValue final : public MSRPNativeFunctionValue {
 public:
  using GetValueBlock = std::function<std::optional<std::string>(const std::string& key)>;
  explicit MSRPKeyValueStoreGetValue(GetValueBlock getValueBlock);
  MSRPValuePtr invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) override;

 private:
  GetValueBlock getValueBlock_;
};

// The module itself is a function (calling it answers undefined) with the property "getValue".
class MSRPKeyValueStore final : public MSRPNativeFunctionValue {
 public:
  MSRPKeyValueStore(std::u16string functionName, MSRPKeyValueStoreGetValue::GetValueBlock getValueBlock);
  MSRPValuePtr invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, MSRPError&) override {
    return MSRPUndefined();
  }
};

// Calling the module answers the block's object as a script value (none is the null value).
class MSRPObjectProvider final : public MSRPNativeFunctionValue {
 public:
  using ObjectProviderBlock = std::function<std::optional<platform::Value>()>;
  MSRPObjectProvider(std::u16string name, ObjectProviderBlock objectProviderBlock);
  MSRPValuePtr invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) override;

 private:
  ObjectProviderBlock objectProviderBlock_;
};

class MSRPLoggerDelegate {
 public:
  virtual ~MSRPLoggerDelegate() = default;
  virtual void logWithLevel(int64_t level, const std::string& message, const std::vector<std::string>& contexts,
                            bool silent, bool monitored) = 0;
};

// Maps script levels onto monitor levels and hands the line to the monitor under message code 24005.
class MSRPixieLogger final : public MSRPLoggerDelegate {
 public:
  static constexpr int64_t kMessageCode = 24005;
  using MonitorSink = std::function<void(int64_t monitorLevel, int64_t messageCode, const std::string& message,
                                         const std::vector<std::string>& contexts)>;
  explicit MSRPixieLogger(MonitorSink sink) : sink_(std::move(sink)) {}
  void logWithLevel(int64_t level, const std::string& message, const std::vector<std::string>& contexts, bool silent,
                    bool monitored) override;
  // 2 verbose (8), 3 debug (7), 4 notice (6), 5 warning (5 silent, 4, 3 unmonitored), 6 error (2 silent,
  // 1, 0 unmonitored); any other level is a notice.
  static int64_t monitorLevelForScriptLevel(int64_t level, bool silent, bool monitored);

 private:
  MonitorSink sink_;
};

// "log"(message) at level 4, or "log"(level, message, up to three contexts).
class MSRPFunctionLog final : public MSRPNativeFunctionValue {
 public:
  MSRPFunctionLog(std::shared_ptr<MSRPLoggerDelegate> logger, bool silent, bool monitored);
  MSRPValuePtr invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) override;
  bool isSilent() const { return silent_; }
  bool isMonitored() const { return monitored_; }

 private:
  std::shared_ptr<MSRPLoggerDelegate> logger_;
  bool silent_;
  bool monitored_;
};

// "silent" and "unmonitored": calling them answers themselves; their property "log" logs with their flags.
class MSRPFunctionLogSilent final : public MSRPNativeFunctionValue {
 public:
  explicit MSRPFunctionLogSilent(std::shared_ptr<MSRPLoggerDelegate> logger);
  MSRPValuePtr invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, MSRPError&) override {
    return shared_from_this();
  }
};

class MSRPFunctionLogUnmonitored final : public MSRPNativeFunctionValue {
 public:
  explicit MSRPFunctionLogUnmonitored(std::shared_ptr<MSRPLoggerDelegate> logger);
  MSRPValuePtr invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, MSRPError&) override {
    return shared_from_this();
  }
};

// "internal.logger": properties "log", "silent" and "unmonitored"; calling it answers undefined.
class MSRPMessageLogger final : public MSRPNativeFunctionValue {
 public:
  explicit MSRPMessageLogger(std::shared_ptr<MSRPLoggerDelegate> logger);
  MSRPValuePtr invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, MSRPError&) override {
    return MSRPUndefined();
  }
};
