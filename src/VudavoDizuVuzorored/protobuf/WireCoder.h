// The protobuf wire coder: descriptor-table driven encoding and decoding of plain message structures.
#pragma once

#include "VudavoDizuVuzorored/protobuf/Decode.h"
#include "VudavoDizuVuzorored/protobuf/Encode.h"
#include "VudavoDizuVuzorored/protobuf/FieldDescriptor.h"
#include "VudavoDizuVuzorored/protobuf/FieldIterator.h"
#include "VudavoDizuVuzorored/protobuf/Streams.h"
#include "VudavoDizuVuzorored/protobuf/TableBuilder.h"
