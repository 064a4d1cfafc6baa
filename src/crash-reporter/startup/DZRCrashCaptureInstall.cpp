/*
 * Turns the run's setup into a crash context and installs the capture pieces through it. Later
 * calls can re-check our handlers or move them back in front. DZRInstallCrashCapture must run
 * first: until the context exists, DZRPutCrashCaptureHandlersInFront returns at once and
 * DZRCrashCaptureInstalled reports false.
 */
#include "crash-reporter/startup/DZRCrashCaptureInstall.h"

#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/elf/DZRBinaryImageRecord.h"
#include "crash-reporter/capture/fatal/DZRCrashState.h"
#include "crash-reporter/capture/fatal/DZRCrashThread.h"
#include "crash-reporter/capture/fatal/DZRSignalHandlers.h"
#include "crash-reporter/capture/unwind/DZRUnwindImageTable.h"

bool DZRInstallCrashCapture(const DZRCrashCaptureSetup& setup) {
  DZRContextInitData data;
  // data only borrows setup's string buffers through c_str(), so setup must stay alive and
  // unchanged while they are read.
  data.reportPath = setup.reportPath.c_str();
  data.rootPath = setup.rootPath.c_str();
  data.sessionId = setup.sessionId.c_str();
  data.errorsEnabled = setup.errorsEnabled;
  data.customExceptionsEnabled = setup.customExceptionsEnabled;
  data.maxCustomExceptions = setup.maxCustomExceptions;
  data.maxErrorLogSize = setup.maxErrorLogSize;
  data.maxLogSize = setup.maxLogSize;
  data.maxKeyValues = setup.maxKeyValues;
  // The installers are handed over as functions rather than called here, which leaves running them
  // to DZRContextInitialize.
  DZRContextInstallers installers;
  installers.binaryImages = DZRBinaryImageInit;
  installers.recordExecutable = DZRBinaryImageRecordDetails;
  installers.signalHandlers = DZRSignalInitialize;
  installers.crashThread = DZRCrashThreadInitialize;
  installers.exceptionHooks = DZRExceptionInitialize;
  return DZRContextInitialize(data, installers);
}

void DZRCheckCrashCaptureHandlers() {
  DZRExceptionCheckHandlers();
  DZRSignalCheckHandlers();
  crash_unwind::DZRUnwindImageTablePrepare();
}

void DZRPutCrashCaptureHandlersInFront() {
  if (!DZRContextIsInitialized()) return;
  DZRSignalPutHandlersInFront();
  // Ends like DZRCheckCrashCaptureHandlers, so the unwinder can also read libraries loaded after
  // the capture was installed.
  crash_unwind::DZRUnwindImageTablePrepare();
}

bool DZRCrashCaptureInstalled() { return DZRContextIsInitialized(); }
