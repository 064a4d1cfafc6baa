// The SDK user agent, exactly.
#include <gtest/gtest.h>

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZODazozovaUserAgent.h"
#include "platform-utilities/DUUAppEnvironmentUtil.h"
#include "support/TempXdg.h"

namespace {

TEST(UserAgent, StringForTheRegisteredLibrariesOfThisProcess) {
  testsupport::TempXdg xdg;
  DZOApp::registerLibrary("dzo-install", "9.6.0");
  DZOApp::registerLibrary("ext_lib.2", "10.0.1-beta");
  DZOApp::registerLibrary("bad name", "1.0");  // refused: a blank
  DZOApp::registerLibrary("other", "1/0");     // refused: a slash
  // The build tree's Info.plist names no SDK or toolchain build, so those entries are left out.
  const std::string expected = "apple-platform/linux appstore/false deploy/swiftpm device/" +
                               DUUAppEnvironmentUtil::deviceModel() +
                               " dzo-install/9.6.0 dzo-ios/9.6.0 ext_lib.2/10.0.1-beta" + " os-version/" +
                               DUUAppEnvironmentUtil::systemVersion();
  EXPECT_EQ(DZOApp::dazozovaUserAgent(), expected);
}

TEST(UserAgent, EntriesSortCaseInsensitivelyAndResetKeepsOnlyTheEnvironment) {
  DZODazozovaUserAgent agent({{"apple-platform", "linux"}, {"appstore", "false"}});
  agent.setValue("9.6.0", "dzo-ios");
  agent.setValue("2", "Beta");
  agent.setValue("1", "dzo-install");
  EXPECT_EQ(agent.dazozovaUserAgent(), "apple-platform/linux appstore/false Beta/2 dzo-install/1 dzo-ios/9.6.0");
  // An environment entry wins over a library entry of the same name; a change shows at once.
  agent.setValue("true", "appstore");
  agent.setValue("2", "dzo-install");
  EXPECT_EQ(agent.dazozovaUserAgent(), "apple-platform/linux appstore/false Beta/2 dzo-install/2 dzo-ios/9.6.0");
  agent.reset();
  EXPECT_EQ(agent.dazozovaUserAgent(), "apple-platform/linux appstore/false");
}

}  // namespace
