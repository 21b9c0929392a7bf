#pragma once
// The project's cancellation and clock types, as the library uses them.

#include <chrono>

#include "core/cancellation.h"
#include "core/clock.h"

namespace kestrun {

using CancellationToken = velmor::core::CancellationToken;
using Clock = velmor::core::Clock;
using Duration = std::chrono::nanoseconds;

}  // namespace kestrun
