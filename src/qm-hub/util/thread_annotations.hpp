#pragma once
// The thread-safety annotations live in qm-base.
#include "qm-base/thread_annotations.hpp"
