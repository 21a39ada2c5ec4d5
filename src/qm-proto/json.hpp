#pragma once
// The JSON facility every program reads and writes its JSON through.

#include "qm-proto/json_reader.hpp"  // IWYU pragma: export
#include "qm-proto/json_record.hpp"  // IWYU pragma: export
#include "qm-proto/json_value.hpp"  // IWYU pragma: export
#include "qm-proto/json_writer.hpp"  // IWYU pragma: export
#include "qm-proto/result.hpp"  // IWYU pragma: export
