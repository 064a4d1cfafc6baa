// Environment queries answered from Linux.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>

#include "platform-utilities/DUUAppEnvironmentUtil.h"
#include "platform-utilities/DUUNetworkInfo.h"
#include "platform-utilities/SystemVersionText.h"

namespace {

// As the rows show, at least major.minor is kept and a zero third part is dropped. Numbers lose
// their leading zeros, so "04" becomes 4, and text after the numbers is cut. Input that does not
// start with a number becomes "0.0".
TEST(EnvironmentTest, SystemVersionFormatting) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"14.0.0", "14.0"}, {"13.6.1", "13.6.1"},          {"12", "12.0"},   {"22.04", "22.4"},
      {"6.1.0-18-amd64", "6.1"}, {"5.15.3-arch1", "5.15.3"}, {"6.8", "6.8"},   {"", "0.0"},
      {"rolling", "0.0"},        {"7.", "7.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(duu_environment::systemVersionText(c.text), c.expected) << c.text;
}

// The expected value is built independently from os-release and uname, then passed through the
// same formatter.
TEST(EnvironmentTest, SystemVersionIsTheDistributionsVersion) {
  // os-release(5): VERSION_ID in /etc/os-release, else /usr/lib/os-release; without one, the kernel's.
  std::string versionId;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    for (std::string line; std::getline(in, line);) {
      // Only lines starting with "VERSION_ID=" count. The loop reads to the end, so a later line
      // would replace an earlier one.
      if (line.rfind("VERSION_ID=", 0) != 0) continue;
      versionId = line.substr(11);
      // Surrounding double quotes are removed, for example "\"22.04\"" becomes "22.04".
      if (versionId.size() >= 2 && versionId.front() == '"') versionId = versionId.substr(1, versionId.size() - 2);
    }
    // The first readable file ends the search even without a VERSION_ID, in which case the kernel
    // release is used, not the second file.
    break;
  }
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(DUUAppEnvironmentUtil::systemVersion(),
            duu_environment::systemVersionText(versionId.empty() ? std::string(u.release) : versionId));
}

TEST(EnvironmentTest, MachineFactsComeFromDmiOrUname) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string product;
  // The first DMI entry that yields a non-empty first line wins. With neither, uname's machine
  // name is expected.
  for (const char* entry : {"/sys/class/dmi/id/product_name", "/sys/class/dmi/id/board_name"}) {
    std::ifstream dmi(entry);
    if (std::getline(dmi, product) && !product.empty()) break;
  }
  std::string expected = product.empty() ? std::string(u.machine) : product;
  EXPECT_EQ(DUUAppEnvironmentUtil::deviceModel(), expected);
  // A simulator model is expected only when DMI named a product.
  EXPECT_EQ(DUUAppEnvironmentUtil::deviceSimulatorModel(),
            product.empty() ? std::nullopt : std::optional<std::string>(product));

  std::ifstream osrelease("/proc/sys/kernel/osrelease");
  std::string release;
  std::getline(osrelease, release);
  // The key's dots are expected to map onto /proc/sys, as kernel.osrelease does onto
  // /proc/sys/kernel/osrelease.
  EXPECT_EQ(DUUAppEnvironmentUtil::getSysctlEntry("kernel.osrelease"), release);
  EXPECT_EQ(DUUAppEnvironmentUtil::getSysctlEntry("kernel.no_such_entry"), std::nullopt);
  // A key that climbs out of the sysctl tree answers nothing, like an unknown key.
  EXPECT_EQ(DUUAppEnvironmentUtil::getSysctlEntry("kernel/../../etc/passwd"), std::nullopt);
}

// Each of these has one fixed answer on Linux, whatever the machine.
TEST(EnvironmentTest, StoreSimulatorAndExtensionQuestionsAnswerNo) {
  EXPECT_FALSE(DUUAppEnvironmentUtil::isFromAppStore());
  EXPECT_FALSE(DUUAppEnvironmentUtil::isAppStoreReceiptSandbox());
  EXPECT_FALSE(DUUAppEnvironmentUtil::isSimulator());
  EXPECT_FALSE(DUUAppEnvironmentUtil::isAppExtension());
  EXPECT_FALSE(DUUAppEnvironmentUtil::hasSwiftRuntime());
  EXPECT_TRUE(DUUAppEnvironmentUtil::isIOS7OrHigher());
  EXPECT_EQ(DUUAppEnvironmentUtil::applePlatform(), "linux");
  EXPECT_EQ(DUUAppEnvironmentUtil::appleDevicePlatform(), "linux");
  EXPECT_EQ(DUUAppEnvironmentUtil::deploymentType(), "swiftpm");
}

TEST(EnvironmentTest, NetworkInfo) {
  using S = std::optional<std::string>;
  // A three-digit country code joined with a two- or three-digit network code is accepted. A
  // one-digit network code, a non-digit character or a missing part yields nothing.
  EXPECT_EQ(DUUNetworkInfo::formatMcc(S("310"), S("26")), "31026");
  EXPECT_EQ(DUUNetworkInfo::formatMcc(S("310"), S("260")), "310260");
  EXPECT_EQ(DUUNetworkInfo::formatMcc(S("310"), S("2")), std::nullopt);
  EXPECT_EQ(DUUNetworkInfo::formatMcc(S("31a"), S("26")), std::nullopt);
  EXPECT_EQ(DUUNetworkInfo::formatMcc(S("310"), std::nullopt), std::nullopt);
  EXPECT_EQ(DUUNetworkInfo::formatMcc(std::nullopt, std::nullopt), std::nullopt);
  // No mobile network is reported: no codes, type -1 and an empty radio type.
  EXPECT_EQ(DUUNetworkInfo::getNetworkMobileCountryCode(), std::nullopt);
  EXPECT_EQ(DUUNetworkInfo::getNetworkMobileNetworkCode(), std::nullopt);
  EXPECT_EQ(DUUNetworkInfo::getNetworkType(), -1);
  EXPECT_EQ(DUUNetworkInfo::getNetworkRadioType(), "");
}

}  // namespace
