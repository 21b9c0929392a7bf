// Linked into a test program: all its tests run with a temporary home.
#include "support/temp_home.h"

[[maybe_unused]] static const auto* const kHome =
    ::testing::AddGlobalTestEnvironment(new velmor::testing::TempHomeEnvironment);
