// The message classes of the measurement engine, one per message type ("Region" has none: it is reached only
// as an element of DataControl's opt_out_regions, through the runtime).
#pragma once

#include "measurement/messages/NANOMessage.h"
#include "measurement/messages/NANOMessageAccessors.h"
#include "measurement/messages/NANOMessages.h"

using MSRPBAppProperty = NANOMessage<NANOAppPropertySchema>;
using MSRPBAudience = NANOMessage<NANOAudienceSchema>;
using MSRPBAudienceLeafFilterResult = NANOMessage<NANOAudienceLeafFilterResultSchema>;
using MSRPBClientProperty = NANOMessage<NANOClientPropertySchema>;
using MSRPBCustomProperty = NANOMessage<NANOCustomPropertySchema>;
using MSRPBDataControl = NANOMessage<NANODataControlSchema>;
using MSRPBDynamicFilterResultTimestamp = NANOMessage<NANODynamicFilterResultTimestampSchema>;
using MSRPBEvent = NANOMessage<NANOEventSchema>;
using MSRPBEventConfig = NANOMessage<NANOEventConfigSchema>;
using MSRPBEventFilter = NANOMessage<NANOEventFilterSchema>;
using MSRPBEventParam = NANOMessage<NANOEventParamSchema>;
using MSRPBExperiment = NANOMessage<NANOExperimentSchema>;
using MSRPBExperimentRequest = NANOMessage<NANOExperimentRequestSchema>;
using MSRPBExperimentResponse = NANOMessage<NANOExperimentResponseSchema>;
using MSRPBFilter = NANOMessage<NANOFilterSchema>;
using MSRPBFlag = NANOMessage<NANOFlagSchema>;
using MSRPBMeasurementBatch = NANOMessage<NANOMeasurementBatchSchema>;
using MSRPBMeasurementBundle = NANOMessage<NANOMeasurementBundleSchema>;
using MSRPBMeasurementConfig = NANOMessage<NANOMeasurementConfigSchema>;
using MSRPBNumberFilter = NANOMessage<NANONumberFilterSchema>;
using MSRPBOgtActivities = NANOMessage<NANOOgtActivitiesSchema>;
using MSRPBOgtActivity = NANOMessage<NANOOgtActivitySchema>;
using MSRPBProgram = NANOMessage<NANOProgramSchema>;
using MSRPBPropertyFilter = NANOMessage<NANOPropertyFilterSchema>;
using MSRPBResultData = NANOMessage<NANOResultDataSchema>;
using MSRPBRuntimeEntity = NANOMessage<NANORuntimeEntitySchema>;
using MSRPBSdkResponse = NANOMessage<NANOSdkResponseSchema>;
using MSRPBSequenceFilterResultTimestamp = NANOMessage<NANOSequenceFilterResultTimestampSchema>;
using MSRPBSetting = NANOMessage<NANOSettingSchema>;
using MSRPBSnapshot = NANOMessage<NANOSnapshotSchema>;
using MSRPBStringFilter = NANOMessage<NANOStringFilterSchema>;
using MSRPBUserAttribute = NANOMessage<NANOUserAttributeSchema>;
