#pragma once
// The distance kernels of the vector scans.

#include <cstddef>

namespace velmor::search {

// The squared L2 distances of `count` rows of `dim` floats each (stored one
// after another from `rows`) to `query`; the kernel is picked once for the
// machine (AVX2 with FMA where the processor has them).
void squared_distances(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out);
// The dot products of `query` with `count` rows of `dim` small integers each.
void code_dots(const float* query, const signed char* codes, std::size_t count, std::size_t dim, float* out);
// The dot products of `query` with `count` rows of `dim` floats each.
void dot_products(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out);
// The name of the kernel squared_distances uses here ("avx2" or "default").
const char* distance_kernel_name();

}  // namespace velmor::search
