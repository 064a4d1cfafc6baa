/*
 * Reports activeness by asking the shared screen-view reporter at each call.
 */
#include "measurement/analytics/MSRIsAppActive.h"

#include "measurement/reporters/MSRScreenViewReporter.h"

bool MSRIsAppActive() { return MSRScreenViewReporter::sharedInstance()->isAppActive(); }
