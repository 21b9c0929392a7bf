#pragma once
// The model operation: a request in, a stream of chunks out. The application
// supplies it through its adapter over the real model clients.

#include <memory>
#include <optional>
#include <string>

#include "kestrun/async.h"
#include "kestrun/chunk.h"
#include "kestrun/errors.h"
#include "kestrun/expected.h"
#include "kestrun/request.h"

namespace kestrun {

// One item of a model stream: a chunk, or the failure that ends it (its
// cause kept, so the run's error still tells what failed).
using ModelItem = Expected<AgentChunk, ModelError>;

class ModelStream {
 public:
  virtual ~ModelStream() = default;
  // Blocks until the next item; none at the end of the stream. `cancel` fires
  // when the run is cancelled or out of time: an implementation returns
  // promptly then (what it returns is discarded).
  virtual std::optional<ModelItem> next(const CancellationToken& cancel) = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  // Starts one model turn. Blocks until the answer begins; observes `cancel`
  // like ModelStream::next.
  virtual Expected<std::unique_ptr<ModelStream>, ModelError> stream(const ModelRequest& request,
                                                                    const CancellationToken& cancel) = 0;
};

}  // namespace kestrun
