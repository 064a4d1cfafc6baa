/*
 * Drives the install-identifier model through a scripted series of installation-ID answers. It
 * checks when the stored UUID rotates and what the user defaults hold after each step. The source
 * lambda reads the shared Answer, and either calls the completion at once or holds it back.
 * Holding it back stands for a reply that arrives only after the model's wait, 0.2 as passed to
 * the constructor, has run out.
 */
#include <gtest/gtest.h>

#include "crash-reporter/reports/DZRInstallIdentifierModel.h"
#include "crash-reporter/capture/DZRSupport.h"
#include "support/TempXdg.h"

namespace {

// Shared by the test loop and the source lambda, which reads it again on every request.
struct Answer {
  std::optional<std::string> id;
  std::optional<platform::Error> error;
  bool late = false;  // answers only after the model stopped waiting
};

}  // namespace

TEST(InstallIdentifierModel, RotatesOnlyWhenTheInstallationIDChanges) {
  testsupport::TempXdg xdg;
  auto defaults = std::make_shared<DZRUserDefaults>(DZRUserDefaults::generateDirectoryURL());
  // A value under the obsolete key, which every step expects to have been removed.
  defaults->setString("obsolete", kDZRInstallADIDKey);
  Answer answer;
  std::vector<DZRInstallIdentifierModel::IDCompletion> heldBack;
  auto source = [&](DZRInstallIdentifierModel::IDCompletion completion) {
    if (answer.late) {
      heldBack.push_back(std::move(completion));
      return;
    }
    completion(answer.id, answer.error);
  };
  DZRInstallIdentifierModel model(defaults, source, 0.2);
  const std::string initial = model.installID();
  // 36 characters is the length of a hyphenated UUID string.
  EXPECT_EQ(initial.size(), 36u);
  EXPECT_EQ(defaults->stringForKey(kDZRInstallUUIDKey), initial);

  struct Step {
    const char* name;
    Answer answer;
    bool rotated;
  };
  const std::vector<Step> steps = {
      {"first ID: stored only", {"fid-1", std::nullopt}, false},
      {"same ID", {"fid-1", std::nullopt}, false},
      {"service error", {std::nullopt, platform::Error("com.dazozova.installations", 1)}, false},
      {"empty ID", {"", std::nullopt}, false},
      {"answer after the wait", {"fid-late", std::nullopt, true}, false},
      {"changed ID", {"fid-2", std::nullopt}, true},
  };
  std::string expectedUUID = initial;
  std::string expectedHash;
  for (const auto& step : steps) {
    answer = step.answer;
    // Only a changed, non-empty ID that arrives in time rotates the UUID. The first ID is only
    // stored as a hash, and errors, empty IDs and late replies change nothing.
    EXPECT_EQ(model.regenerateInstallIDIfNeeded(), step.rotated) << step.name;
    // The held-back completions run only after the call has returned, to show that a late reply is
    // ignored.
    for (auto& completion : heldBack) completion(answer.id, answer.error);  // the late answer arrives
    heldBack.clear();
    if (step.rotated) {
      EXPECT_NE(model.installID(), expectedUUID) << step.name;
      expectedUUID = model.installID();
    }
    // The expected hash follows the last ID the model accepted, as the SHA-256 hex string of that
    // ID.
    if (answer.id && !answer.id->empty() && !answer.late) expectedHash = DZR256HashNSData(*answer.id);
    EXPECT_EQ(model.installID(), expectedUUID) << step.name;
    EXPECT_EQ(defaults->stringForKey(kDZRInstallUUIDKey), expectedUUID) << step.name;
    EXPECT_EQ(defaults->stringForKey(kDZRInstallIIDHashKey).value_or(""), expectedHash) << step.name;
    EXPECT_FALSE(defaults->stringForKey(kDZRInstallADIDKey)) << step.name;
  }
  // A new model (a later launch) reads the stored UUID back.
  auto relaunched = std::make_shared<DZRUserDefaults>(DZRUserDefaults::generateDirectoryURL());
  // The relaunched model has no step answers to wait for, yet it returns the UUID stored by the
  // first model.
  EXPECT_EQ(DZRInstallIdentifierModel(relaunched, source).installID(), expectedUUID);
}
