#pragma once
// The experiments of one SDK as the service assigned them: experiments keyed by identifier, each holding
// flags keyed by name. Identifier 0 is the launched experiment, rolled out to everybody. Both classes are
// safe to use from any thread. Experiments and flags are kept in ascending order (identifier, name), so a
// flag name present in two experiments is always answered from the lower identifier.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/messages/MSRPBMessages.h"

using MSREFlagList = std::vector<std::shared_ptr<MSRPBFlag>>;

// A flag's name (its tag-1 string); empty when it has none.
std::optional<std::string> MSREFlagName(const MSRPBFlag& flag);

class MSREExperiment {
 public:
  // Flags without a name, or missing ones, are refused (the experiment is not made); a later flag of one
  // name replaces an earlier one.
  static std::shared_ptr<MSREExperiment> initWithExperimentID(std::int32_t experimentID, const MSREFlagList& flags);
  // Identifier: tag 1, or 0 when absent.
  static std::shared_ptr<MSREExperiment> initWithProtobuf(const MSRPBExperiment& message);

  std::int32_t experimentID() const { return experimentID_; }
  MSREFlagList flags() const;
  void addFlag(const std::shared_ptr<MSRPBFlag>& flag);
  std::shared_ptr<MSRPBFlag> flagWithName(const std::string& name) const;
  std::shared_ptr<MSREExperiment> copy() const;
  std::shared_ptr<MSRPBExperiment> proto() const;

  explicit MSREExperiment(std::int32_t experimentID) : experimentID_(experimentID) {}

 private:
  std::int32_t experimentID_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MSRPBFlag>> flagsByName_;
};

using MSREExperimentList = std::vector<std::shared_ptr<MSREExperiment>>;

class MSRESnapshot {
 public:
  // An empty SDK name or a missing experiment is refused. The timestamp is now, the mark is off.
  static std::shared_ptr<MSRESnapshot> initWithSDKName(const std::string& SDKName,
                                                       const MSREExperimentList& experiments);
  // Experiments that do not convert are left out; a message without a name gives none.
  static std::shared_ptr<MSRESnapshot> initWithProtobuf(const MSRPBSnapshot& message);

  const std::string& SDKName() const { return SDKName_; }
  double timestamp() const;
  void setTimestamp(double secondsSince1970);
  bool manuallyActivated() const;
  void setManuallyActivated(bool manuallyActivated);

  MSREExperimentList experiments() const;
  std::shared_ptr<MSRPBFlag> flagByName(const std::string& name) const;
  void addFlag(const std::shared_ptr<MSRPBFlag>& flag, std::int32_t experimentID);
  void addFlags(const MSREFlagList& flags, std::int32_t experimentID);
  // Carries the name and the experiments only: the copy's timestamp is now and it is not marked.
  std::shared_ptr<MSRESnapshot> copy() const;
  std::shared_ptr<MSRPBSnapshot> proto() const;

  explicit MSRESnapshot(std::string SDKName);

 private:
  std::string SDKName_;
  mutable std::mutex mutex_;
  std::map<std::int32_t, std::shared_ptr<MSREExperiment>> experimentsByExperimentID_;
  double timestamp_;
  bool manuallyActivated_ = false;
};

using MSRESnapshotList = std::vector<std::shared_ptr<MSRESnapshot>>;
