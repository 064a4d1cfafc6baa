// Values attached to GObjects: one key per association, owned copies, released with the object.
#include <gtest/gtest.h>

#include "KeyboardShortcuts/ObjectAssociation.h"

namespace {

namespace ks = KeyboardShortcuts;

// Every construction and copy raises the shared counter and every destruction lowers it, so the
// counter shows how many copies are still held anywhere.
struct Counted {
  explicit Counted(int v, int* alive) : value(v), alive(alive) { ++*alive; }
  Counted(const Counted& other) : value(other.value), alive(other.alive) { ++*alive; }
  ~Counted() { --*alive; }
  int value;
  int* alive;
};

// Pins the number runtimePolicy returns for each of the five policies.
TEST(ObjectAssociationTest, PoliciesKeepTheirRuntimeNumbers) {
  EXPECT_EQ(ks::runtimePolicy(ks::AssociationPolicy::assign), 0u);
  EXPECT_EQ(ks::runtimePolicy(ks::AssociationPolicy::retainNonatomic), 1u);
  EXPECT_EQ(ks::runtimePolicy(ks::AssociationPolicy::copyNonatomic), 3u);
  EXPECT_EQ(ks::runtimePolicy(ks::AssociationPolicy::retain), 769u);
  EXPECT_EQ(ks::runtimePolicy(ks::AssociationPolicy::copy), 771u);
}

TEST(ObjectAssociationTest, EachAssociationIsItsOwnKeyAndValuesGoWithTheObject) {
  int alive = 0;
  const ks::ObjectAssociation<Counted> first(ks::AssociationPolicy::retain);
  const ks::ObjectAssociation<Counted> second(ks::AssociationPolicy::retain);
  // A fresh GObject with a single reference, so the unref at the end finalizes it.
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));

  // The Counted temporaries die after each call, so a count of 2 means each association kept
  // exactly one copy of its own.
  first.set(object, Counted(1, &alive));
  second.set(object, Counted(2, &alive));
  ASSERT_NE(first.get(object), nullptr);
  EXPECT_EQ(first.get(object)->value, 1);
  EXPECT_EQ(second.get(object)->value, 2);
  EXPECT_EQ(alive, 2);

  first.set(object, Counted(3, &alive));  // replaces and releases the earlier value
  EXPECT_EQ(first.get(object)->value, 3);
  EXPECT_EQ(alive, 2);
  // Setting nullopt removes the value and destroys the stored copy.
  second.set(object, std::nullopt);
  EXPECT_EQ(second.get(object), nullptr);
  EXPECT_EQ(alive, 1);

  // Dropping the last reference finalizes the object, which must destroy the value still attached,
  // bringing the count to 0.
  g_object_unref(object);
  EXPECT_EQ(alive, 0);
}

}  // namespace
