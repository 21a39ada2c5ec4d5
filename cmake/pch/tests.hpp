// Precompiled for the tests and their helpers: GoogleTest and GoogleMock on top of the rest.
#pragma once

#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
