#include "measurement/analytics/MSRAssembledEngine.h"
#include "measurement/analytics/MSRReporterPeers.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/reporters/MSRSearchAdReporter.h"

namespace {

// Search-ad attribution. The reporter refuses to exist once its work is done (it answers none), and the
// switch is remembered for the moment it is made.
class SearchAdsPeer final : public MSRMeasurementSearchAds {
 public:
  void setSearchAdReporterEnabled(bool enabled) override {
    enabled_ = enabled;
    if (const auto current = reporter()) current->setSearchAdReporterEnabled(enabled);
  }
  void start() override {
    if (const auto current = reporter()) current->start();
  }

 private:
  std::shared_ptr<MSRSearchAdReporter> reporter() {
    if (made_) return reporter_;
    const auto engine = MSRAssembledEngine();
    if (!engine) return nullptr;
    made_ = true;
    reporter_ = MSRSearchAdReporter::initWithWorkerQueue(engine->scheduler().workerQueue(), engine->persistedConfig(),
                                                         {});
    if (reporter_) reporter_->setSearchAdReporterEnabled(enabled_);
    return reporter_;
  }
  bool made_ = false;
  bool enabled_ = false;
  std::shared_ptr<MSRSearchAdReporter> reporter_;
};

}  // namespace

std::shared_ptr<MSRMeasurementSearchAds> MSRMakeSearchAdsPeer() { return std::make_shared<SearchAdsPeer>(); }
