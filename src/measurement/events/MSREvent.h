#pragma once
// The engine's in-memory event: origin, name, timestamps (seconds since 1970) and parameters. Making one
// validates its origin and name and sanitises its parameters, so every MSREvent satisfies the naming rules.
// Internal marker parameters ride along: "_o" origin, "_c" conversion, "_r" realtime, "_dbg" debug,
// "_err"/"_ev"/"_el" error details, "_sn"/"_sc"/"_si" screen.
#include <memory>
#include <optional>
#include <string>

#include "measurement/events/MSRValue.h"
#include "measurement/messages/MSRPBMessages.h"
#include "measurement/script-runtime/MSRPEvent.h"

class MSREvent {
 public:
  // None when the origin or the name is refused (the validator logs why). Bad parameters never make it fail:
  // they are dropped or recorded as error parameters. `isPublic` picks the rules and is not kept.
  static std::optional<MSREvent> make(std::string origin, bool isPublic, std::string name, double timestamp,
                                      double previousTimestamp, const MSRParameterInput& parameters);

  // Copies are made anew under the internal rules, so they can come out as none.
  std::optional<MSREvent> copyWithPreviousTimestamp(double previousTimestamp) const;
  std::optional<MSREvent> copyWithParameters(const MSRParameterInput& parameters) const;
  std::optional<MSREvent> copy() const;

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  double timestamp() const { return timestamp_; }
  double previousTimestamp() const { return previousTimestamp_; }
  const MSRParameters& parameters() const { return parameters_; }
  MSRParameters& parameters() { return parameters_; }

  // A conversion, or an ad impression ("ad_impression", "_ai").
  bool shouldValidateParams() const;
  bool isConversion() const;
  // YES marks the event only when its value and currency pass (which may drop "value"); NO unmarks it and
  // records error 10.
  void setConversion(bool conversion);
  bool isRealtime() const;
  void setRealtime(bool realtime);
  bool isDebug() const;
  void setDebug(bool debug);

  // Merges default event parameters under the event's own (the event's value wins).
  void applyParameters(const MSRParameterInput& defaults);
  // Adds the current screen's "_si" (required), "_sc" and "_sn" to an event that has none; all or nothing.
  bool addScreenParameters(const MSRParameterInput& screenParameters);

  // The script runtime's event and back: names go public on the way out and internal on the way in.
  static std::optional<MSREvent> eventFromEditEvent(const MSRPEvent& editEvent);
  MSRPEvent editEvent() const;

  // The Event message and back. Reading it back keeps string, integer and double parameters only.
  static std::optional<MSREvent> initWithEventProto(const MSRPBEvent& proto);
  std::shared_ptr<MSRPBEvent> protoEvent() const;
  // An event as the database keeps it: its parameters were sanitised when it was first made, so they are
  // taken as they are (an array value is an item list). The database and the upload encode stored events
  // through this, so one encoder writes every Event message.
  static MSREvent fromStoredParts(std::string origin, std::string name, double timestamp, double previousTimestamp,
                                  const platform::Value::Dict& parameters);

  bool operator==(const MSREvent&) const = default;

 protected:
  MSREvent() = default;

 private:
  MSRParameterInput parametersAsInput() const;

  MSRParameters parameters_;
  std::string origin_;
  std::string name_;
  double timestamp_ = 0;
  double previousTimestamp_ = 0;
};

// The event type the analytics connector makes: never public, stamped with the current time, no previous
// occurrence.
class VOVEEvent : public MSREvent {
 public:
  static std::optional<VOVEEvent> make(std::string origin, std::string name, const MSRParameterInput& parameters);

 private:
  explicit VOVEEvent(MSREvent event) : MSREvent(std::move(event)) {}
};

// The engine's error event "_err"; an empty name is logged (18004).
bool MSRIsErrorEvent(const MSREvent& event);
// "_assc", "_assr", and "_iap" with "subscription" = 1.
bool MSRIsSubscriptionEvent(const MSREvent& event);
// Elements of all array parameters; 0 for none.
std::uint32_t MSREventArrayItemCount(const MSREvent* event);
