// Helper program of the process-restart tests: runs one step against the bundle in the given folder,
// with the XDG folders it inherits, then exits.
//   app_configuration_helper <bundle folder> set-collection <0|1>   configure, set the app's switch
//   app_configuration_helper <bundle folder> store-string           put a string under the app's key
//   app_configuration_helper <bundle folder> print-collection       configure, print "enabled=<0|1>"
//   app_configuration_helper <bundle folder> log-debug [switches]   log one debug line
#include <cstdio>
#include <memory>
#include <string>

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOBundleUtil.h"
#include "app-configuration/DZOLogger.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform/process/ProcessInfo.h"

int main(int argc, char** argv) {
  platform::process::setLaunchArguments(argc, argv);
  if (argc < 3) return 2;
  DZOBundleUtil::setMainBundleForTesting(
      std::make_shared<platform::resources::Bundle>(argv[1], platform::resources::builtInIdentity()));
  const std::string command = argv[2];
  if (command == "set-collection" && argc > 3) {
    DZOApp::configure();
    DZOApp::defaultApp()->setDataCollectionDefaultEnabled(std::string(argv[3]) == "1");
  } else if (command == "store-string") {
    DUUUserDefaults::standardUserDefaults()->setObject(
        platform::Value("NO"), "/duzeva/dazozova/global_data_collection_enabled:__DZOAPP_DEFAULT");
  } else if (command == "print-collection") {
    DZOApp::configure();
    std::printf("enabled=%d\n", DZOApp::defaultApp()->isDataCollectionDefaultEnabled() ? 1 : 0);
  } else if (command == "log-debug") {
    DZOLogAtDebugLevel(kDZOLoggerServiceCore, "I-COR000001", "a debug line from the helper");
    DUULoggerFlush();
  } else {
    return 2;
  }
  return 0;
}
