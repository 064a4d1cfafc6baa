// A separate process for the restart tests: gets the default app's installation over the file keychain
// at argv[1], or over the keychain the process chooses itself with "--default-keychain" (the XDG folders
// and the session bus come from the environment), and prints its FID.
#include <cstdio>
#include <memory>
#include <string>

#include "installations/DZOInstallationsIDController.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/keychain/Keychain.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  platform::dispatch::bindMainQueueToManualLoop();
  if (std::string(argv[1]) != "--default-keychain") platform::keychain::setDefaultStore(platform::keychain::makeFileStore(argv[1]));
  constexpr const char* appID = "1:100000000000:ios:a1b2c3d4e5f60718";
  auto storage = std::make_shared<DUUKeychainStorage>(DZOInstallationsIDController::keychainServiceWithAppID(appID));
  // Nothing answers at this origin: the background registration fails, the installation stays local.
  auto controller = DZOInstallationsIDController::make(
      appID, "__DZOAPP_DEFAULT", std::make_shared<DZOInstallationsStore>(storage, std::nullopt),
      std::make_shared<DZOInstallationsAPIService>(platform::http::HttpTransport::shared(), "AIzaSyB-abcdefghijklmnopqrstuvwxyz01234", "project-one", nullptr,
                                                   "https://127.0.0.1:1"),
      std::make_shared<DZOInstallationsIIDStore>(), std::make_shared<DZOInstallationsIIDTokenStore>("1234"),
      std::make_shared<DZOInstallationsBackoffController>());
  auto item = DZPPromiseAwait(controller->getInstallationItem());
  DZPWaitForPendingPromises(30);
  if (!item.ok()) {
    std::fprintf(stderr, "%s\n", item.error().description().c_str());
    return 1;
  }
  std::printf("%s\n", item->dazozovaInstallationID.value_or("").c_str());
  return 0;
}
