// The array of the script runtime: elements that may be holes, plus named properties of its own.
#pragma once

#include "measurement/script-runtime/MSRPRuntimeValue.h"

class MSRPArrayValue final : public MSRPRuntimeValue {
 public:
  // An empty array with no elements and no named properties.
  MSRPArrayValue() : MSRPRuntimeValue(MSRPValueKind::Array) {}
  // Takes the element vector by move.
  explicit MSRPArrayValue(MSRPValues elements)
      : MSRPRuntimeValue(MSRPValueKind::Array), elements_(std::move(elements)) {}
  ~MSRPArrayValue() override;

  size_t count() const { return elements_.size(); }
  const MSRPValues& elements() const { return elements_; } // holes are the hole marker
  // A mutable reference, so callers change the named properties in place.
  MSRPPropertyMap& propertyMap() { return propertyMap_; }

  std::u16string stringValueWithSeparator(const std::u16string& separator, MSRPError& error) const;
  std::u16string stringValue(MSRPError& error) const override;
  double doubleValue(MSRPError& error) const override;
  // Always true, even for an empty array; `error` is never set.
  bool booleanValue(MSRPError&) const override { return true; }

  MSRPValuePtr valueForProperty(const MSRPRuntimeValue& key, MSRPError& error) const;
  void setValue(MSRPValuePtr value, const MSRPRuntimeValue& key, MSRPError& error);
  void removeValueForProperty(const MSRPRuntimeValue& key, MSRPError& error);
  bool hasProperty(const MSRPRuntimeValue& key, MSRPError& error) const;
  MSRPValues allPropertyNames() const;
  MSRPValues allElements() const;
  // Error 18 when the length is beyond the runtime's memory bounds.
  bool setLength(uint64_t length, MSRPError& error);

  MSRPValuePtr applyWithName(const std::u16string& name, const MSRPValues& arguments, const MSRPScopePtr& scope,
                             MSRPError& error) override;

  // Takes an unsigned location and length, unlike spliceFrom, which takes signed start and
  // deleteCount values.
  std::shared_ptr<MSRPArrayValue> subarrayWithRange(uint64_t location, uint64_t length) const;
  MSRPValues spliceFrom(int64_t start, int64_t deleteCount, const MSRPValues& values, MSRPError& error);
  void concat(const MSRPValuePtr& value, MSRPError& error);
  void reverse();
  MSRPValuePtr removeFirstElement();
  MSRPValuePtr removeLastElement();
  size_t appendElements(const MSRPValues& values, MSRPError& error);
  size_t prependElements(const MSRPValues& values, MSRPError& error);
  // Searches start at `fromIndex`; the result is a signed index.
  int64_t indexOfValue(const MSRPRuntimeValue& value, int64_t fromIndex, MSRPError& error) const;
  int64_t lastIndexOfValue(const MSRPRuntimeValue& value, int64_t fromIndex, MSRPError& error) const;
  // A stable merge sort: a comparator that answers inconsistently cannot break it.
  void sortUsingFunctionValue(const std::shared_ptr<class MSRPFunctionValue>& function, const MSRPScopePtr& scope,
                              MSRPError& error);
  bool isEqualToRuntimeValue(const MSRPRuntimeValue& other) const override;

  // Appends the values this array refers to onto `out`.
  void traceReferences(std::vector<const MSRPTraceable*>& out) const override;
  void clearReferences() override;

 private:
  // Reports failure through its bool result together with `error`.
  bool grow(size_t newCount, MSRPError& error);
  // The elements in order, with holes held as the hole marker.
  MSRPValues elements_;
  // Named properties, kept apart from the elements.
  MSRPPropertyMap propertyMap_;
};

// Builds a shared array, empty by default.
std::shared_ptr<MSRPArrayValue> MSRPMakeArray(MSRPValues elements = {});
// Tells whether an element is the hole marker that elements() uses for holes.
bool MSRPIsHole(const MSRPValuePtr& value);
