// Input: the bytes of an event-editing program. Whatever decodes is run twice in a fresh runtime with a
// budget of 20000 instructions, so that every input ends quickly, with a garbage collection and a budget
// reset in between; then it is loaded as an editing program, with its activities, and handles two events.
// Crashes, sanitizer findings and leaks (reference cycles that survive the runtime) fail the run.
//
// The interpreter's shortcuts (flat statements, fused loops, argument lists without arrays) must not be
// observable: the whole sequence runs with them on and with them off, under the runtime's depth bound or a
// shallow one picked from the input, and every step must show the same value, error, instruction count and
// global variables, and every handled event the same edits and created events. A difference prints both
// transcripts and traps.
#include "measurement/messages/MSRPBMessages.h"
#include "measurement/messages/NANODiagnostics.h"
#include "measurement/script-runtime/MSRPArrayValue.h"
#include "measurement/script-runtime/MSRPEvaluator.h"
#include "measurement/script-runtime/MSRPEventEditing.h"
#include "measurement/script-runtime/MSRPRuntime.h"
#include "measurement/script-runtime/MSRPScope.h"
#include "measurement/script-runtime/MSRPText.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

constexpr int64_t kInstructionLimit = 20000;
// How much of a value a transcript shows: values may hold themselves, and arrays may be long.
constexpr int kShownLevels = 6;
constexpr size_t kShownElements = 64;
constexpr size_t kShownLength = 1 << 16;
constexpr size_t kShownStringLength = 256;

void describe(const MSRPValuePtr& value, int levels, std::string& out) {
  if (out.size() > kShownLength) {
    return;
  }
  if (!value) {
    out += "(none)";
    return;
  }
  MSRPError ignored;
  switch (value->kind()) {
    case MSRPValueKind::Number: {
      // %a tells -0 from 0; NaNs differ only in bits no script can see.
      const double number = value->doubleValue(ignored);
      char text[64];
      std::snprintf(text, sizeof text, "%a", number);
      out += std::isnan(number) ? "NaN" : text;
      return;
    }
    case MSRPValueKind::String: {
      // Strings grow to a million units; a long one shows as its length and a hash of its units.
      const std::u16string& text = static_cast<const MSRPStringValue&>(*value).value();
      if (text.size() <= kShownStringLength) {
        out += "\"" + MSRPUtf8(text) + "\"";
      } else {
        uint64_t hash = 14695981039346656037u;
        for (char16_t unit : text) {
          hash = (hash ^ unit) * 1099511628211u;
        }
        out += "string of " + std::to_string(text.size()) + " units, hash " + std::to_string(hash);
      }
      return;
    }
    case MSRPValueKind::Statement:
      out += "statement " + MSRPUtf8(static_cast<const MSRPStatementValue&>(*value).functionName());
      return;
    case MSRPValueKind::Control: {
      const auto& control = static_cast<const MSRPControlValue&>(*value);
      out += "control " + std::to_string(static_cast<int>(control.type())) + " ";
      describe(control.data(), levels, out);
      return;
    }
    case MSRPValueKind::Array: {
      const auto& elements = static_cast<const MSRPArrayValue&>(*value).elements();
      out += "[" + std::to_string(elements.size());
      for (size_t i = 0; i < elements.size() && i < kShownElements && levels > 0; ++i) {
        out += i == 0 ? ":" : ",";
        describe(elements[i], levels - 1, out);
      }
      out += "]";
      return;
    }
    case MSRPValueKind::Map:
    case MSRPValueKind::Function: {
      const auto& holder = static_cast<const MSRPPropertyHolderValue&>(*value);
      out += value->is(MSRPValueKind::Map) ? "{" : "function " + MSRPUtf8(value->stringValue(ignored)) + "{";
      size_t shown = 0;
      for (const auto& name : holder.allPropertyNames()) {
        if (levels <= 0 || ++shown > kShownElements) break;
        out += MSRPUtf8(name) + ":";
        describe(holder.valueForProperty(name), levels - 1, out);
        out += ";";
      }
      out += "}";
      return;
    }
    case MSRPValueKind::Plain:
      out += "_";
      return;
    default:
      out += MSRPUtf8(value->stringValue(ignored));
      return;
  }
}

void describeError(const MSRPError& error, std::string& out) {
  out += error ? " error " + error->domain + " " + std::to_string(error->code) : " ok";
}

void describeGlobals(MSRPRuntime& runtime, std::string& out) {
  out += " globals";
  for (const auto& name : runtime.globalScope()->declaredNames()) {
    out += " " + MSRPUtf8(name) + "=";
    describe(runtime.globalScope()->valueForName(name), kShownLevels, out);
  }
}

void describeEvent(const MSRPEvent& event, std::string& out) {
  char timestamp[64];
  std::snprintf(timestamp, sizeof timestamp, "%a", event.timestamp());
  out += " event " + event.name() + " " + timestamp + " " + platform::Value(event.parameters()).description();
}

std::string runEverything(const MSRPBProgram& program, bool shortcuts, int depthLimit) {
  MSRPEvaluator::setShortcutsEnabled(shortcuts);
  std::string out;
  {
    MSRPRuntime runtime;
    runtime.setModuleCreator([] { return MSRPMakeMap(); }, u"test.module");
    runtime.context()->setInstructionLimit(kInstructionLimit);
    runtime.context()->setDepthLimit(depthLimit);
    for (int pass = 0; pass < 2; ++pass) {
      MSRPError error;
      MSRPValuePtr value = runtime.executeProgramInstructions(program, error);
      out += "\nrun " + std::to_string(pass) + ": ";
      describe(value, kShownLevels, out);
      describeError(error, out);
      out += " after " + std::to_string(runtime.context()->instructionCount());
      describeGlobals(runtime, out);
      runtime.collectGarbage();
      runtime.resetInstructionCount();
    }
  }

  MSRPEventEditing editing;
  editing.runtime().context()->setInstructionLimit(kInstructionLimit);
  editing.runtime().context()->setDepthLimit(depthLimit);
  MSRPError error;
  editing.loadProgram(program, error);
  out += "\nload:";
  describeError(error, out);
  out += " after " + std::to_string(editing.runtime().context()->instructionCount());
  describeGlobals(editing.runtime(), out);
  const platform::Value list = platform::Value::array({platform::Value::dictionary({{"k", 1}})});
  MSRPEvent event("ev", 1.5, {{"s", "text"}, {"n", 2}, {"a", list}});
  for (int i = 0; i < 2; ++i) {
    error.reset();
    const bool changed = editing.handleEvent(event, error);
    out += "\nevent " + std::to_string(i) + ": " + (changed ? "changed" : "unchanged");
    describeError(error, out);
    out += " after " + std::to_string(editing.runtime().context()->instructionCount());
    describeEvent(editing.eventContext().outputEvent(), out);
    for (const MSRPEvent& created : editing.eventContext().eventsToLog()) {
      describeEvent(created, out);
    }
    describeGlobals(editing.runtime(), out);
  }
  MSRPEvaluator::setShortcutsEnabled(true);
  return out;
}

// The depth bound of an input: the runtime's for half of them, a shallow one for the others, so that the
// bound falls inside flat statements and fused loops at every depth they can start from. (Running every
// input under both would double the time of inputs that build large strings.)
int depthLimitFor(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) {
    hash = (hash ^ data[i]) * 16777619u;
  }
  return hash % 2 == 0 ? MSRPExecutionContext::kDepthLimit : 1 + static_cast<int>((hash >> 1) % 48);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    NANOSetDiagnosticSink([](NANODiagnosticChannel, const std::string&) {});
    return true;
  }();
  (void)quiet;
  auto program = MSRPBProgram::initWithBuffer(data, size);
  if (!program) {
    return 0;
  }
  const int depthLimit = depthLimitFor(data, size);
  const std::string withShortcuts = runEverything(*program, true, depthLimit);
  const std::string plain = runEverything(*program, false, depthLimit);
  if (withShortcuts != plain) {
    std::fprintf(stderr, "shortcuts change the outcome (depth bound %d)\nwith shortcuts:%s\nplain:%s\n", depthLimit,
                 withShortcuts.c_str(), plain.c_str());
    __builtin_trap();
  }
  return 0;
}
