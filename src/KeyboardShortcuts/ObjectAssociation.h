#pragma once
// Values attached to GObjects under a key of our own. Each ObjectAssociation instance is a distinct key
// (two instances never see each other's values); instances are made once and kept for the life of the
// process. A value is a copy owned by the object: replacing it or removing it destroys the one before,
// and so does the object's finalisation.
#include <glib-object.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace KeyboardShortcuts {

// How a value is held, with the numbers of the runtime the stored data was first written for. Here
// every value is an owned copy; the policy is kept as the association's description.
enum class AssociationPolicy { assign, retainNonatomic, copyNonatomic, retain, copy };

constexpr std::uintptr_t runtimePolicy(AssociationPolicy policy) {
  switch (policy) {
    case AssociationPolicy::assign: return 0;
    case AssociationPolicy::retainNonatomic: return 1;
    case AssociationPolicy::copyNonatomic: return 3;
    case AssociationPolicy::retain: return 0x301;
    case AssociationPolicy::copy: return 0x303;
  }
  return 0;
}

template <class T>
class ObjectAssociation {
 public:
  explicit ObjectAssociation(AssociationPolicy policy = AssociationPolicy::retainNonatomic)
      : policy(policy), quark_(uniqueQuark()) {}
  ObjectAssociation(const ObjectAssociation&) = delete;
  ObjectAssociation& operator=(const ObjectAssociation&) = delete;

  const AssociationPolicy policy;

  // The value attached to the object under this key; nullptr when there is none.
  T* get(GObject* object) const { return static_cast<T*>(g_object_get_qdata(object, quark_)); }
  // Attaches the value, or removes the one attached when there is none.
  void set(GObject* object, std::optional<T> value) const {
    if (!value) {
      g_object_set_qdata(object, quark_, nullptr);
      return;
    }
    g_object_set_qdata_full(object, quark_, new T(std::move(*value)), [](gpointer p) { delete static_cast<T*>(p); });
  }

 private:
  static GQuark uniqueQuark() {
    static std::atomic<std::uint64_t> next{0};
    const std::string name = "KeyboardShortcuts.ObjectAssociation." + std::to_string(++next);
    return g_quark_from_string(name.c_str());
  }

  GQuark quark_;
};

}  // namespace KeyboardShortcuts
