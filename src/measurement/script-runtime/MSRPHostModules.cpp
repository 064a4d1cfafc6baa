/*
 * Native functions behind the host modules. getValue reads settings through a block, and the
 * object provider converts a platform value through the runtime entity converter. For log,
 * MSRPFunctionLog evaluates its arguments and picks a level, message and contexts, then hands them
 * with its silent and monitored flags to a shared delegate. MSRPixieLogger maps that level to a
 * monitor level and forwards the line to its sink.
 */
#include "measurement/script-runtime/MSRPHostModules.h"

#include "measurement/script-runtime/MSRPEventNativeFunctions.h"
#include "measurement/script-runtime/MSRPRuntimeEntityConverter.h"
#include "measurement/script-runtime/MSRPText.h"

MSRPKeyValueStoreGetValue::MSRPKeyValueStoreGetValue(GetValueBlock getValueBlock)
    : MSRPNativeFunctionValue(u"getValue"), getValueBlock_(std::move(getValueBlock)) {}

MSRPValuePtr MSRPKeyValueStoreGetValue::invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope,
                                                            MSRPError& error) {
  // Both arguments are evaluated before the lookup, so the default expression runs even when a
  // setting exists.
  if (!MSRPCheckArgumentCount(arguments, 2, error)) {
    return MSRPUndefined();
  }
  MSRPValues values = MSRPEvaluateArguments(arguments, scope, error);
  if (error) {
    return MSRPUndefined();
  }
  std::u16string key = values[0]->stringValue(error);
  if (error) {
    return MSRPUndefined();
  }
  // With no block or no setting, the evaluated default comes back unchanged. A setting's text goes
  // through MSRPMakeBoundedString, so an overlong one can end in an error.
  std::optional<std::string> setting = getValueBlock_ ? getValueBlock_(MSRPUtf8(key)) : std::nullopt;
  return setting ? MSRPMakeBoundedString(MSRPUtf16(*setting), error) : values[1];
}

MSRPKeyValueStore::MSRPKeyValueStore(std::u16string functionName, MSRPKeyValueStoreGetValue::GetValueBlock getValueBlock)
    : MSRPNativeFunctionValue(std::move(functionName)) {
  setValue(std::make_shared<MSRPKeyValueStoreGetValue>(std::move(getValueBlock)), u"getValue");
}

MSRPObjectProvider::MSRPObjectProvider(std::u16string name, ObjectProviderBlock objectProviderBlock)
    : MSRPNativeFunctionValue(std::move(name)), objectProviderBlock_(std::move(objectProviderBlock)) {}

MSRPValuePtr MSRPObjectProvider::invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, MSRPError& error) {
  // A missing block and an empty answer both pass null to the converter.
  std::optional<platform::Value> object = objectProviderBlock_ ? objectProviderBlock_() : std::nullopt;
  return MSRPRuntimeEntityConverter::runtimeValueFromNSObject(object ? &*object : nullptr, error);
}

int64_t MSRPixieLogger::monitorLevelForScriptLevel(int64_t level, bool silent, bool monitored) {
  switch (level) {
    case 2:
      return 8;
    case 3:
      return 7;
    case 5:
      // Silent is tested before monitored. For level 5, silent gives 5 whatever monitored is,
      // monitored alone gives 4, and neither gives 3.
      return silent ? 5 : (monitored ? 4 : 3);
    case 6:
      return silent ? 2 : (monitored ? 1 : 0);
    default:
      return 6;
  }
}

void MSRPixieLogger::logWithLevel(int64_t level, const std::string& message, const std::vector<std::string>& contexts,
                                  bool silent, bool monitored) {
  if (sink_) {
    sink_(monitorLevelForScriptLevel(level, silent, monitored), kMessageCode, message, contexts);
  }
}

MSRPFunctionLog::MSRPFunctionLog(std::shared_ptr<MSRPLoggerDelegate> logger, bool silent, bool monitored)
    : MSRPNativeFunctionValue(u"log"), logger_(std::move(logger)), silent_(silent), monitored_(monitored) {}

MSRPValuePtr MSRPFunctionLog::invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope,
                                                  MSRPError& error) {
  if (!MSRPCheckMinimumArgumentCount(arguments, 1, error)) {
    return MSRPUndefined();
  }
  MSRPValues values = MSRPEvaluateArguments(arguments, scope, error);
  if (error) {
    return MSRPUndefined();
  }
  // Given one argument, it is the message at level 4. Otherwise the first is truncated to the
  // level and the second is the message. For example, log(6.9, "x", "a", "b", "c", "d") gives
  // level 6 and contexts a, b, c: a sixth argument is evaluated but dropped.
  int64_t level = 4;
  std::u16string message;
  std::vector<std::string> contexts;
  if (values.size() == 1) {
    message = values[0]->stringValue(error);
  } else {
    level = MSRPTruncatedToInt64(values[0]->doubleValue(error));
    if (!error) {
      message = values[1]->stringValue(error);
    }
    // The loop stops at the first conversion error, and the call then logs nothing.
    for (size_t i = 2; i < values.size() && i < 5 && !error; ++i) {
      contexts.push_back(MSRPUtf8(values[i]->stringValue(error)));
    }
  }
  if (error) {
    return MSRPUndefined();
  }
  // Without a delegate, the call still evaluates its arguments and answers undefined.
  if (logger_) {
    logger_->logWithLevel(level, MSRPUtf8(message), contexts, silent_, monitored_);
  }
  return MSRPUndefined();
}

MSRPFunctionLogSilent::MSRPFunctionLogSilent(std::shared_ptr<MSRPLoggerDelegate> logger)
    : MSRPNativeFunctionValue(u"silent") {
  setValue(std::make_shared<MSRPFunctionLog>(std::move(logger), true, true), u"log");
}

MSRPFunctionLogUnmonitored::MSRPFunctionLogUnmonitored(std::shared_ptr<MSRPLoggerDelegate> logger)
    : MSRPNativeFunctionValue(u"unmonitored") {
  setValue(std::make_shared<MSRPFunctionLog>(std::move(logger), false, false), u"log");
}

MSRPMessageLogger::MSRPMessageLogger(std::shared_ptr<MSRPLoggerDelegate> logger)
    : MSRPNativeFunctionValue(u"internal.logger") {
  // The delegate is copied twice and moved last, so log, silent.log and unmonitored.log share one
  // delegate. Their flags are (false, true), (true, true) and (false, false).
  setValue(std::make_shared<MSRPFunctionLog>(logger, false, true), u"log");
  setValue(std::make_shared<MSRPFunctionLogSilent>(logger), u"silent");
  setValue(std::make_shared<MSRPFunctionLogUnmonitored>(std::move(logger)), u"unmonitored");
}
