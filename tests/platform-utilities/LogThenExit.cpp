// Helper program of LoggerTest: logs its argument to stderr and returns at once.
#include "platform-utilities/DUULogger.h"

int main(int argc, char** argv) {
  DUULoggerSetUpOnce();
  DUULoggerAddStandardErrorOutput();
  DUULogAtErrorLevel("[Exit]", false, "I-TST000001", "%@", argc > 1 ? argv[1] : "");
  return 0;
}
