// Input: the bytes of an event-editing program. Whatever decodes is run twice in a fresh runtime with a
// budget of 20000 instructions, so that every input ends quickly, with a garbage collection and a budget
// reset in between; then it is loaded as an editing program, with its activities, and handles two events. Crashes, sanitizer findings and leaks (reference cycles that
// survive the runtime) fail the run.
#include "measurement/messages/MSRPBMessages.h"
#include "measurement/messages/NANODiagnostics.h"
#include "measurement/script-runtime/MSRPEventEditing.h"
#include "measurement/script-runtime/MSRPRuntime.h"

#include <cstdint>

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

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
  MSRPRuntime runtime;
  runtime.setModuleCreator([] { return MSRPMakeMap(); }, u"test.module");
  runtime.context()->setInstructionLimit(20000);
  MSRPError error;
  runtime.executeProgramInstructions(*program, error);
  runtime.collectGarbage();
  runtime.resetInstructionCount();
  error.reset();
  runtime.executeProgramInstructions(*program, error);

  MSRPEventEditing editing;
  editing.runtime().context()->setInstructionLimit(20000);
  error.reset();
  editing.loadProgram(*program, error);
  const platform::Value list = platform::Value::array({platform::Value::dictionary({{"k", 1}})});
  MSRPEvent event("ev", 1.5, {{"s", "text"}, {"n", 2}, {"a", list}});
  for (int i = 0; i < 2; ++i) {
    error.reset();
    editing.handleEvent(event, error);
  }
  return 0;
}
