#pragma once
// The one place where conditional user properties are registered, replaced, removed and listed, and where
// every logged event is checked for the properties it triggers, and for those that timed out or expired
// meanwhile. The public operations may be called from any thread: they check their arguments at once and
// hand the work to the engine's worker queue, where each change runs in one exclusive transaction of the
// engine's database and the event it calls for is written only after that transaction committed.
// Time-outs and expiries are noticed only when an event is processed; nothing runs on a timer.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/conditional-properties/MSRConditionalUserProperty.h"
#include "measurement/conditional-properties/MSRConditionalUserPropertyEngine.h"

class MSRConditionalUserPropertyController
    : public std::enable_shared_from_this<MSRConditionalUserPropertyController> {
 public:
  using Event = MSRConditionalUserPropertyEvent;
  using Property = MSRConditionalUserProperty;

  // Worker-queue block identifiers, named in the scheduler's log lines.
  static constexpr const char* kSetBlockID = "MSRConditionalUserPropertyController:88";
  static constexpr const char* kClearBlockID = "MSRConditionalUserPropertyController:113";
  static constexpr const char* kQueryBlockID = "MSRConditionalUserPropertyController:161";
  // How long a query waits for the worker queue.
  static constexpr double kQueryTimeout = 30;

  static std::shared_ptr<MSRConditionalUserPropertyController> make(
      std::shared_ptr<MSRConditionalUserPropertyEngine> engine = nullptr);
  // The process-wide controller; made on first use, never destroyed. The engine attaches itself when it is
  // made; sets and clears requested before that are held and run, in order, once it has.
  static MSRConditionalUserPropertyController& sharedInstance();
  void setEngine(std::shared_ptr<MSRConditionalUserPropertyEngine> engine);

  // ---- any thread -------------------------------------------------------------------------------------------

  // Stores the record under the name (which replaces the record's own); a record without value removes the
  // stored one instead, logging its expired event as the removal event. An invalid record changes nothing.
  void setConditionalUserProperty(const Property& property, const std::string& name);
  // Removes the record of the name (and its user property when active), logging the clear event with the
  // stored record's origin.
  void clearConditionalUserPropertyWithClearEvent(const std::optional<Event>& clearEvent, const std::string& name);
  // The stored records whose name begins with the prefix and whose origin is the origin, each condition only
  // when non-empty. Nothing when analytics is disabled, the database fails, or the worker queue does not
  // answer within 30 s. Called on the worker queue itself, it answers at once.
  // Nothing before the engine has attached.
  std::optional<std::vector<Property>> conditionalUserPropertiesWithNamePrefix(const std::string& namePrefix,
                                                                               const std::string& origin);

  // ---- worker queue -----------------------------------------------------------------------------------------

  void setConditionalUserPropertyOnWorkerQueue(Property property);
  // Reads only the name, origin and expired event of the request.
  void removeConditionalUserPropertyOnWorkerQueue(const Property& request);
  // Before a logged event of this name is written: drops timed-out and expired records (writing their
  // events), then activates the records the name triggers and answers their triggered events for the
  // caller to write after the logged event. Nothing when the processing failed and was rolled back.
  std::optional<std::vector<Event>> processEventOnWorkerQueue(const std::string& eventName);

 private:
  explicit MSRConditionalUserPropertyController(std::shared_ptr<MSRConditionalUserPropertyEngine> engine);
  std::shared_ptr<MSRConditionalUserPropertyEngine> engine() const;

  bool removeTimedOutCUPWithTimedOutEvents(MSRConditionalUserPropertyEngine& engine, std::vector<Event>& events);
  bool removeExpiredCUPWithExpiredEvents(MSRConditionalUserPropertyEngine& engine, std::vector<Event>& events);
  std::optional<std::vector<Event>> updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
      MSRConditionalUserPropertyEngine& engine, const std::string& eventName);

  // The engine, or none after keeping `retry` to run (while this controller lives) once the engine comes.
  std::shared_ptr<MSRConditionalUserPropertyEngine> engineOrHold(
      std::function<void(MSRConditionalUserPropertyController&)> retry);

  mutable std::mutex mutex_;  // guards engine_ and heldUntilEngine_
  std::shared_ptr<MSRConditionalUserPropertyEngine> engine_;
  std::vector<std::function<void()>> heldUntilEngine_;
};
