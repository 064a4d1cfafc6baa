// The 33 measurement messages: their schemas and the codec functions named after each of them
// (NANO<Message>Init, ...Dealloc, ...DeallocField, ...Copy, ...Decode, ...Encode, ...AllocArrays,
// ...SetDecoders, ...StoreDecoded, ...DecodeElement, ...FillEncoder, ...EncodeElements).
#pragma once

#include "measurement/messages/NANOMessageCodec.h"
#include "measurement/messages/NANOMessageInfo.h"

// The X-macro list of message names: each entry becomes one call of whatever macro is passed as X,
// so one list can drive declarations here and any other per-message expansion. Adding a name here
// declares a schema object NANO<Name>Schema, which then needs exactly one definition before any of
// that message's functions can link. The names are kept in alphabetical order.
#define NANO_MEASUREMENT_MESSAGES(X)                                                                          \
  X(AppProperty)                                                                                              \
  X(Audience)                                                                                                 \
  X(AudienceLeafFilterResult)                                                                                 \
  X(ClientProperty)                                                                                           \
  X(CustomProperty)                                                                                           \
  X(DataControl)                                                                                              \
  X(DynamicFilterResultTimestamp)                                                                             \
  X(Event)                                                                                                    \
  X(EventConfig)                                                                                              \
  X(EventFilter)                                                                                              \
  X(EventParam)                                                                                               \
  X(Experiment)                                                                                               \
  X(ExperimentRequest)                                                                                        \
  X(ExperimentResponse)                                                                                       \
  X(Filter)                                                                                                   \
  X(Flag)                                                                                                     \
  X(MeasurementBatch)                                                                                         \
  X(MeasurementBundle)                                                                                        \
  X(MeasurementConfig)                                                                                        \
  X(NumberFilter)                                                                                             \
  X(OgtActivities)                                                                                            \
  X(OgtActivity)                                                                                              \
  X(Program)                                                                                                  \
  X(PropertyFilter)                                                                                           \
  X(Region)                                                                                                   \
  X(ResultData)                                                                                               \
  X(RuntimeEntity)                                                                                            \
  X(SdkResponse)                                                                                              \
  X(SequenceFilterResultTimestamp)                                                                            \
  X(Setting)                                                                                                  \
  X(Snapshot)                                                                                                 \
  X(StringFilter)                                                                                             \
  X(UserAttribute)

// Expands one message name into its schema declaration and twelve inline wrappers. For example,
// X(Audience) yields NANOAudienceSchema and NANOAudienceInit(info), which calls
// NANOMessageInit(NANOAudienceSchema, info). Only Init, DecodeElement and EncodeElements bind the
// schema. The other nine pass their arguments through unchanged. For those, the message type
// handled comes from how the info was initialised, not from the name used to call them. The two
// element wrappers have the wire coder's callback signatures, fixed to this schema by the template
// argument, so they can serve as function pointers for repeated fields of this message type. The
// functions are inline because this header is meant to be included in several translation units.
#define NANO_DECLARE_MESSAGE_FUNCTIONS(Name)                                                                  \
  extern const NANOMessageSchema NANO##Name##Schema;                                                          \
  inline bool NANO##Name##Init(NANOMessageInfo* info) { return NANOMessageInit(NANO##Name##Schema, info); }   \
  inline bool NANO##Name##Dealloc(NANOMessageInfo* info) { return NANOMessageDealloc(info); }                 \
  inline bool NANO##Name##DeallocField(NANOMessageInfo* info, int32_t index) {                                \
    return NANOMessageDeallocField(info, index);                                                              \
  }                                                                                                           \
  inline bool NANO##Name##Copy(NANOMessageInfo** destination, const NANOMessageInfo* source) {                \
    return NANOMessageCopy(destination, source);                                                              \
  }                                                                                                           \
  inline bool NANO##Name##Decode(const uint8_t* bytes, size_t length, NANOMessageInfo* info) {                \
    return NANOMessageDecode(bytes, length, info);                                                            \
  }                                                                                                           \
  inline int32_t NANO##Name##Encode(const NANOMessageInfo* info, uint8_t** out) {                             \
    return NANOMessageEncode(info, out);                                                                      \
  }                                                                                                           \
  inline bool NANO##Name##AllocArrays(NANOMessageInfo* info) { return NANOMessageAllocArrays(info); }         \
  inline bool NANO##Name##SetDecoders(NANOMessageInfo* info, void* coding) {                                  \
    return NANOMessageSetDecoders(info, coding);                                                              \
  }                                                                                                           \
  inline void NANO##Name##StoreDecoded(const void* coding, NANOMessageInfo* info) {                           \
    NANOMessageStoreDecoded(coding, info);                                                                    \
  }                                                                                                           \
  inline bool NANO##Name##DecodeElement(pb_input_stream* stream, const pb_field_descriptor* field, void** arg) { \
    return NANODecodeElementOf<&NANO##Name##Schema>(stream, field, arg);                                      \
  }                                                                                                           \
  inline bool NANO##Name##FillEncoder(const NANOMessageInfo* info, void* coding) {                            \
    return NANOMessageFillEncoder(info, coding);                                                              \
  }                                                                                                           \
  inline bool NANO##Name##EncodeElements(pb_output_stream* stream, const pb_field_descriptor* field,          \
                                         void* const* arg) {                                                  \
    return NANOEncodeElementsOf<&NANO##Name##Schema>(stream, field, arg);                                     \
  }

// Applies the declaration macro to every listed name. The result is 33 extern schema declarations
// and 12 inline functions for each message, 396 in all. Including this header only declares the
// schemas. Each schema is a const object at namespace scope that is declared extern here, so it
// must be defined in exactly one translation unit.
NANO_MEASUREMENT_MESSAGES(NANO_DECLARE_MESSAGE_FUNCTIONS)
