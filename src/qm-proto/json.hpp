#pragma once
// The JSON facility every program reads and writes its JSON through.

#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_record.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/json_writer.hpp"
#include "qm-proto/result.hpp"
