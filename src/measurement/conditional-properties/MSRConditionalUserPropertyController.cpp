// Setting, clearing and listing conditional user properties.
#include "measurement/conditional-properties/MSRConditionalUserPropertyController.h"

#include "measurement/conditional-properties/MSRConditionalUserPropertyValidation.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/dispatch/Dispatch.h"

using Engine = MSRConditionalUserPropertyEngine;

namespace {

// Adapts the engine's log to the validator's log signature. The lambda holds the engine by
// reference, so it may only be called while the caller still holds the engine's shared_ptr, as
// setConditionalUserProperty does for its single validation call.
MSRConditionalUserPropertyLog logOf(Engine& engine) {
  return [&engine](std::int64_t level, std::int64_t code, std::string_view text,
                   std::vector<MSRMonitorContext> contexts) { engine.log(level, code, text, std::move(contexts)); };
}

}  // namespace

MSRConditionalUserPropertyController::MSRConditionalUserPropertyController(std::shared_ptr<Engine> engine)
    : engine_(std::move(engine)) {}

std::shared_ptr<MSRConditionalUserPropertyController> MSRConditionalUserPropertyController::make(
    std::shared_ptr<Engine> engine) {
  // Built with new rather than std::make_shared because the constructor is private. A shared_ptr
  // must own the controller, or weak_from_this in queued blocks finds nothing.
  return std::shared_ptr<MSRConditionalUserPropertyController>(new MSRConditionalUserPropertyController(engine));
}

MSRConditionalUserPropertyController& MSRConditionalUserPropertyController::sharedInstance() {
  // A heap-allocated shared_ptr that is never deleted, so the controller outlives static
  // destruction and weak_from_this still works. It starts without an engine, so requests are held
  // until setEngine supplies one.
  static auto* shared = new std::shared_ptr<MSRConditionalUserPropertyController>(make());
  return **shared;
}

void MSRConditionalUserPropertyController::setEngine(std::shared_ptr<Engine> engine) {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    engine_ = std::move(engine);
    // Held requests are taken only for a non-null engine; setting none leaves them waiting.
    if (engine_) held.swap(heldUntilEngine_);
  }
  // Run after the lock is released: each request re-enters its public method, which takes mutex_
  // in engineOrHold, so running them under the lock would deadlock. They run in the order they
  // were held, and validation and the creation time happen now, not at the first call.
  for (auto& request : held) request();
}

std::shared_ptr<Engine> MSRConditionalUserPropertyController::engineOrHold(
    std::function<void(MSRConditionalUserPropertyController&)> retry) {
  std::lock_guard lock(mutex_);
  if (engine_) return engine_;
  // The held request keeps only a weak reference, so a retry never keeps the controller alive and
  // is skipped once it is gone.
  std::weak_ptr<MSRConditionalUserPropertyController> weakSelf = weak_from_this();
  heldUntilEngine_.push_back([weakSelf, retry = std::move(retry)] {
    if (auto self = weakSelf.lock()) retry(*self);
  });
  return nullptr;
}

std::shared_ptr<Engine> MSRConditionalUserPropertyController::engine() const {
  // A copy taken under the lock keeps this engine alive for the caller even if setEngine replaces
  // it meanwhile.
  std::lock_guard lock(mutex_);
  return engine_;
}

void MSRConditionalUserPropertyController::setConditionalUserProperty(const Property& property,
                                                                      const std::string& name) {
  auto engine = engineOrHold([property, name](auto& self) { self.setConditionalUserProperty(property, name); });
  if (!engine) return;
  Property request = property;
  // The name argument replaces the record's own before validation, so the stored row key is always
  // the argument.
  request.name = name;
  if (!MSRIsValidConditionalUserProperty(request, logOf(*engine))) return;
  // Only the creation time is the engine's to set; activation fields stay as the caller gave them.
  request.creationTimestamp = engine->currentTime();
  std::weak_ptr<MSRConditionalUserPropertyController> weakSelf = weak_from_this();
  // If the controller is gone by the time the block runs, the request is dropped.
  engine->scheduler().scheduleOnWorkerQueueBlockID(kSetBlockID, [weakSelf, request = std::move(request)]() mutable {
    auto self = weakSelf.lock();
    if (!self) return;
    // No value means removal. The remove path reads only name, origin and expiredEvent, so the
    // caller's expired event becomes the removal event.
    if (request.value) {
      self->setConditionalUserPropertyOnWorkerQueue(std::move(request));
    } else {
      self->removeConditionalUserPropertyOnWorkerQueue(request);
    }
  });
}

void MSRConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    const std::optional<Event>& clearEvent, const std::string& name) {
  auto engine = engineOrHold(
      [clearEvent, name](auto& self) { self.clearConditionalUserPropertyWithClearEvent(clearEvent, name); });
  if (!engine) return;
  // Only the name is checked here. The request's origin stays empty, so the removal event takes
  // the stored record's origin.
  if (!MSRIsValidConditionalUserPropertyName(name)) return;
  Property request;
  request.name = name;
  request.expiredEvent = clearEvent;
  std::weak_ptr<MSRConditionalUserPropertyController> weakSelf = weak_from_this();
  engine->scheduler().scheduleOnWorkerQueueBlockID(kClearBlockID, [weakSelf, request = std::move(request)] {
    if (auto self = weakSelf.lock()) self->removeConditionalUserPropertyOnWorkerQueue(request);
  });
}

std::optional<std::vector<MSRConditionalUserProperty>>
MSRConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(const std::string& namePrefix,
                                                                              const std::string& origin) {
  auto engine = this->engine();
  // Unlike sets and clears, a query is never held: before the engine attaches, it answers nothing
  // at once.
  if (!engine) return std::nullopt;
  // Shared by the caller and the queued block, which may still run after the caller stopped
  // waiting; the shared_ptr keeps it alive for whichever finishes last.
  struct Outcome {
    std::mutex mutex;
    bool abandoned = false;  // the caller stopped waiting: a late answer is dropped
    std::optional<std::vector<Property>> properties;
    std::optional<platform::Error> error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto query = [engine, namePrefix, origin, outcome] {
    std::optional<std::vector<Property>> properties;
    std::optional<platform::Error> error;
    if (!engine->isEnabled()) {
      engine->log(3, 11005, "Cannot query for conditional user properties. Analytics is disabled", {});
    } else if (auto records = engine->database().conditionalUserPropertiesWithPrefix(namePrefix, origin)) {
      properties.emplace();
      for (const auto& record : *records) properties->push_back(MSRConditionalUserPropertyFromDatabaseRecord(record));
    } else {
      error = records.error();
    }
    // Checked and written under the same lock the caller takes to abandon, so a result lands
    // either before the caller reads or not at all.
    std::lock_guard lock(outcome->mutex);
    if (outcome->abandoned) return;
    outcome->properties = std::move(properties);
    outcome->error = std::move(error);
  };
  // On the worker queue a wait for the worker queue could only end in its time-out: answer in place.
  if (engine->scheduler().workerQueue().isCurrent()) {
    query();
  } else {
    platform::dispatch::Semaphore answered(0);
    engine->scheduler().scheduleOnWorkerQueueBlockID(kQueryBlockID, [query, answered] {
      query();
      answered.signal();
    });
    // The wait's result is not checked: after a time-out the outcome is still empty, and the
    // caller returns nothing without logging.
    answered.wait(kQueryTimeout);
  }
  std::lock_guard lock(outcome->mutex);
  // From here on, a late query finds abandoned set and leaves the outcome alone.
  outcome->abandoned = true;
  // Both empty means the engine was disabled (already logged by the query) or no answer came in
  // time; only a database error is logged here. A successful query with no match returns an empty
  // vector, not nothing.
  if (!outcome->properties && outcome->error) {
    engine->log(2, 11006, "Cannot query for conditional user properties. Name prefix, origin, error",
                {namePrefix, origin, *outcome->error});
    return std::nullopt;
  }
  return std::move(outcome->properties);
}

// Inside the transaction, returning false rolls back and returning true commits. Only a failed
// lookup rolls back; a failed user property or record write is logged and still committed. The
// triggered event is kept aside until after the commit.
void MSRConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(Property request) {
  auto engine = this->engine();
  if (!engine) return;
  MSRScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue", engine->monitor());
  if (!engine->isEnabled()) {
    engine->log(3, 11007, "Cannot set conditional user property. Analytics is disabled", {});
    return;
  }
  MSRDatabase& database = engine->database();
  const std::string displayName = engine->userPropertyNameDisplayString(request.name);
  std::optional<Event> triggeredEvent;
  const auto committed = database.performTransaction([&] {
    auto found = database.conditionalUserPropertyWithName(request.name);
    if (!found) {
      engine->log(1, 11009, "Cannot query conditional user property. Name, origin, error",
                  {displayName, request.origin, found.error()});
      return false;
    }
    std::optional<Property> stored;
    if (*found) stored = MSRConditionalUserPropertyFromDatabaseRecord(**found);
    // A differing origin is only logged; the request's origin is stored unless the stored record
    // is active.
    if (stored && stored->origin != request.origin) {
      engine->log(5, 11010, "Updating a conditional user property with different origin. Name, origin, saved origin",
                  {displayName, request.origin, stored->origin});
    }
    const bool storedActive = stored && stored->active;
    bool activatedNow = false;
    if (storedActive) {
      // An active record keeps how and when it was activated; the request brings the rest.
      request.origin = stored->origin;
      request.creationTimestamp = stored->creationTimestamp;
      request.triggerEventName = stored->triggerEventName;
      request.triggeredEvent = stored->triggeredEvent;
      request.triggerTimeout = stored->triggerTimeout;
    } else if (request.triggerEventName.empty()) {
      // A pending record with no trigger name activates at once, using its creation time as its
      // activation time.
      request.active = true;
      request.triggeredTimestamp = request.creationTimestamp;
      activatedNow = true;
    }
    // The user property is written only when the request is active at this point: either just
    // activated for an empty trigger name, or marked active by the caller.
    if (request.active) {
      if (auto set = engine->setUserProperty(request.origin, request.name, *request.value,
                                             request.triggeredTimestamp)) {
        engine->log(7, 11012, "User property updated. Name, origin", {displayName, request.origin});
      } else {
        engine->log(1, 11011, "Cannot update user property from conditional user property. Name, origin, error",
                    {displayName, request.origin, set.error()});
      }
      // The triggered event is logged only when this request made the activation, never for a
      // record that was already active.
      if (activatedNow && request.triggeredEvent) {
        triggeredEvent =
            MSRConditionalUserPropertyLoggedEvent(*request.triggeredEvent, request.origin, request.triggeredTimestamp);
      }
    }
    // Applied after the user property write, so an active record keeps its original activation
    // time and its time to live counts from it. For example, a record activated at 1000 and
    // replaced at 1030 with a time to live of 60 expires at 1060.
    if (storedActive) {
      request.active = true;
      request.triggeredTimestamp = stored->triggeredTimestamp;
    }
    if (auto written = database.updateConditionalUserProperty(MSRDatabaseRecordFromConditionalUserProperty(request))) {
      engine->log(7, 11013, "Conditional user property added. Name, origin", {displayName, request.origin});
    } else {
      engine->log(1, 11014, "Cannot insert user property from conditional user property. Name, origin, error",
                  {displayName, request.origin, written.error()});
    }
    return true;
  });
  // A rolled-back transaction drops the event; writeEvent runs outside the transaction.
  if (committed && triggeredEvent) engine->writeEvent(*triggeredEvent);
}

void MSRConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(const Property& request) {
  auto engine = this->engine();
  if (!engine) return;
  MSRScheduler::checkOnBackgroundThreadWithMethodName("removeConditionalUserPropertyOnWorkerQueue:",
                                                      engine->monitor());
  if (!engine->isEnabled()) {
    engine->log(3, 11015, "Cannot remove conditional user property. Analytics is disabled", {});
    return;
  }
  MSRDatabase& database = engine->database();
  const std::string displayName = engine->userPropertyNameDisplayString(request.name);
  std::optional<Event> removalEvent;
  // A failed lookup or delete rolls back, while a missing record is logged and commits with
  // nothing changed. For an active record, the user property of that name is deleted too, and a
  // failure there undoes the record's deletion.
  const auto committed = database.performTransaction([&] {
    auto found = database.conditionalUserPropertyWithName(request.name);
    if (!found) {
      engine->log(1, 11017, "Cannot query conditional user property to remove. Name, origin, error",
                  {displayName, request.origin, found.error()});
      return false;
    }
    if (!*found) {
      engine->log(4, 11018, "Cannot remove nonexistent conditional user property. Name, origin",
                  {displayName, request.origin});
      return true;
    }
    const Property stored = MSRConditionalUserPropertyFromDatabaseRecord(**found);
    if (auto deleted = database.deleteConditionalUserPropertyWithName(request.name); !deleted) {
      engine->log(1, 11019, "Cannot delete conditional user property. Name, origin, error",
                  {displayName, stored.origin, deleted.error()});
      return false;
    }
    if (stored.active) {
      if (auto deleted = engine->deleteUserProperty(request.name); !deleted) {
        engine->log(1, 11020,
                    "Cannot remove conditional user property. Failed to delete the user property. Name, origin, error",
                    {displayName, stored.origin, deleted.error()});
        return false;
      }
    }
    // The request's event, not the stored one: the caller says what the removal logs.
    if (request.expiredEvent) {
      // Stamped with the stored record's origin and the current time, since the request may carry
      // no origin.
      removalEvent = MSRConditionalUserPropertyLoggedEvent(*request.expiredEvent, stored.origin, engine->currentTime());
    }
    return true;
  });
  if (committed && removalEvent) engine->writeEvent(*removalEvent);
}
