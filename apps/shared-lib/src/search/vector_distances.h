#pragma once
// The distance kernels of the vector scans.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmor::search {

// The squared L2 distances of `count` rows of `dim` floats each (stored one
// after another from `rows`) to `query`; the kernel is picked once for the
// machine (AVX2 with FMA where the processor has them).
void squared_distances(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out);
// The dot products of `query` with `count` rows of `dim` small integers each.
void code_dots(const float* query, const signed char* codes, std::size_t count, std::size_t dim, float* out);
// The exact dot products of a query coded as small integers with `count`
// rows of `dim` small integers each (every value within -127..127).
void code_dots(const signed char* query, const signed char* codes, std::size_t count, std::size_t dim,
               std::int32_t* out);
// The kernels for the call above that this processor can run, the one it
// uses first (VNNI, AVX2, or a plain loop).
struct CodeDotKernel {
  const char* name;
  void (*run)(const signed char* query, const signed char* codes, std::size_t count, std::size_t dim,
              std::int32_t* out);
};
const std::vector<CodeDotKernel>& code_dot_kernels();
// The dot products of `query` with `count` rows of `dim` floats each.
void dot_products(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out);
// The name of the kernel squared_distances uses here ("avx2" or "default").
const char* distance_kernel_name();

}  // namespace velmor::search
