#pragma once
// Read first by the clang thread-safety check only, never by a build that links: libstdc++ 12
// under clang has no std::expected, so the check lets the sources find qm::base's stand-in
// under the standard name. It is precompiled with the standard and fmt headers the build
// precompiles too.

#include "pch/common.hpp"
#include "qm-base/expected.hpp"

#if !defined(__cpp_lib_expected)
namespace std {
using qm::base::bad_expected_access;
using qm::base::expected;
using qm::base::unexpect;
using qm::base::unexpect_t;
using qm::base::unexpected;
}  // namespace std
#endif
