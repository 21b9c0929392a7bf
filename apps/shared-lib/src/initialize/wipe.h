#pragma once
// The initialization-mode wipe: removes the stored data so that the program
// then starts as on its first run.

#include "core/result.h"

namespace velmor::initialize {

// Removes the database (with its side files), config.json, both markers, the
// logs folder, the embedding-model cache and the model folders, in this order.
// Stops at the first item that cannot be removed; the error's outermost
// message names that item ("Failed to delete logs").
core::Status wipe_application_data();

}  // namespace velmor::initialize
