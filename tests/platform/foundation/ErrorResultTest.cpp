/*
 * Checks how Error describes and compares itself, the Result and Status holders, the move-only
 * UniqueFunction, and the exact text of a failed parameter precondition.
 */
#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/UniqueFunction.h"

#include <gtest/gtest.h>

#include <memory>

using platform::Error;
using platform::Result;

// The default localized text is built from the domain and the code. description adds the userInfo
// entries and the underlying error's domain and code. Equality holds against a separately made
// underlying error, so it compares the underlying error's contents rather than its pointer.
TEST(Error, DescribesItselfWithUserInfoAndUnderlyingError) {
  auto underlying = std::make_shared<const Error>("Inner", 2);
  Error e("Outer", 5, {{"Context", platform::Value("ctx")}}, underlying);
  EXPECT_EQ(e.localizedDescription(), "The operation couldn\u2019t be completed. (Outer error 5.)");
  EXPECT_NE(e.description().find("Context=ctx"), std::string::npos);
  EXPECT_NE(e.description().find("Error Domain=Inner Code=2"), std::string::npos);
  EXPECT_EQ(Error::withDescription("D", 1, "Broken").localizedDescription(), "Broken");
  EXPECT_TRUE(e.is("Outer", 5));
  EXPECT_EQ(e, Error("Outer", 5, {{"Context", platform::Value("ctx")}}, std::make_shared<const Error>("Inner", 2)));
}

// A Result can hold a move-only value. Reading the side it does not hold throws
// PreconditionFailure, and a default-constructed Status counts as success.
TEST(Result, HoldsAValueOrAnErrorAndRefusesTheWrongAccess) {
  Result<std::unique_ptr<int>> ok(std::make_unique<int>(4));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(**ok, 4);
  EXPECT_THROW((void)ok.error(), platform::PreconditionFailure);

  Result<int> failed(Error("D", 9));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 9);
  EXPECT_EQ(failed.valueOr(3), 3);
  EXPECT_THROW((void)failed.value(), platform::PreconditionFailure);

  platform::Status done;
  EXPECT_TRUE(done.ok());
  platform::Status bad = Error("D", 1);
  EXPECT_FALSE(bad.ok());
}

TEST(UniqueFunction, CarriesMoveOnlyState) {
  auto p = std::make_unique<int>(7);
  platform::UniqueFunction<int()> f = [p = std::move(p)] { return *p; };
  platform::UniqueFunction<int()> g = std::move(f);
  EXPECT_FALSE(f);
  EXPECT_EQ(g(), 7);
}

// counter's use_count counts the live copies: counter itself, small's copy and Big's copy make 3.
// Assigning small over moved destroys Big's copy, leaving 2, and moved() reports that 2 from
// inside. Assigning nullptr destroys the last target, leaving 1. Because each drop is exactly one,
// each target is destroyed exactly once.
TEST(UniqueFunction, LargeAndSmallTargetsSurviveMovesAndAreDestroyedOnce) {
  auto counter = std::make_shared<int>(0);
  struct Big {
    std::shared_ptr<int> owner;
    char padding[200] = {};
    int operator()() const { return static_cast<int>(owner.use_count()); }
  };
  platform::UniqueFunction<int()> small = [owner = counter] { return static_cast<int>(owner.use_count()); };
  platform::UniqueFunction<int()> big = Big{counter};
  EXPECT_EQ(counter.use_count(), 3);
  platform::UniqueFunction<int()> moved = std::move(big);
  moved = std::move(small);  // destroys the big target
  EXPECT_EQ(counter.use_count(), 2);
  EXPECT_EQ(moved(), 2);
  moved = nullptr;
  EXPECT_EQ(counter.use_count(), 1);
}

TEST(Precondition, ThrowsWithTheExactText) {
  try {
    PLATFORM_PARAMETER_ASSERT(1 == 2);
    // Reached only when the macro fails to throw.
    FAIL();
  } catch (const platform::PreconditionFailure& e) {
    EXPECT_STREQ(e.what(), "Invalid parameter not satisfying: 1 == 2");
  }
}
