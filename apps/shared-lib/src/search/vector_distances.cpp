// The distance kernels of the vector scans, built with full
// optimisation whatever the build type: the scan runs it over every row.

#include "search/vector_distances.h"

namespace velmor::search {
namespace {

// Thirty-two independent sums: the compiler keeps them in vector registers
// without having to reorder a single sum.
constexpr std::size_t kLanes = 32;

[[gnu::always_inline]] inline void distances_into(const float* query, const float* rows, std::size_t count,
                                                  std::size_t dim, float* out) {
  const std::size_t whole = dim - dim % kLanes;
  for (std::size_t r = 0; r < count; ++r) {
    const float* row = rows + r * dim;
    float lanes[kLanes] = {};
    for (std::size_t i = 0; i < whole; i += kLanes)
      for (std::size_t j = 0; j < kLanes; ++j) {
        const float d = query[i + j] - row[i + j];
        lanes[j] += d * d;
      }
    float sum = 0.0f;
    for (std::size_t j = 0; j < kLanes; ++j) sum += lanes[j];
    for (std::size_t i = whole; i < dim; ++i) {
      const float d = query[i] - row[i];
      sum += d * d;
    }
    out[r] = sum;
  }
}

// Rows of floats, or of the small integers of the one-byte coding.
template <class T>
[[gnu::always_inline]] inline void dots_into(const float* query, const T* rows, std::size_t count, std::size_t dim,
                                             float* out) {
  const std::size_t whole = dim - dim % kLanes;
  for (std::size_t r = 0; r < count; ++r) {
    const T* row = rows + r * dim;
    float lanes[kLanes] = {};
    for (std::size_t i = 0; i < whole; i += kLanes)
      for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += query[i + j] * static_cast<float>(row[i + j]);
    float sum = 0.0f;
    for (std::size_t j = 0; j < kLanes; ++j) sum += lanes[j];
    for (std::size_t i = whole; i < dim; ++i) sum += query[i] * static_cast<float>(row[i]);
    out[r] = sum;
  }
}

[[gnu::target("avx2,fma")]] void dots_avx2(const float* query, const float* rows, std::size_t count, std::size_t dim,
                                           float* out) {
  dots_into(query, rows, count, dim, out);
}

void dots_default(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out) {
  dots_into(query, rows, count, dim, out);
}

[[gnu::target("avx2,fma")]] void code_dots_avx2(const float* query, const signed char* codes, std::size_t count,
                                                std::size_t dim, float* out) {
  dots_into(query, codes, count, dim, out);
}

void code_dots_default(const float* query, const signed char* codes, std::size_t count, std::size_t dim,
                       float* out) {
  dots_into(query, codes, count, dim, out);
}

[[gnu::target("avx2,fma")]] void distances_avx2(const float* query, const float* rows, std::size_t count,
                                                std::size_t dim, float* out) {
  distances_into(query, rows, count, dim, out);
}

void distances_default(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out) {
  distances_into(query, rows, count, dim, out);
}

using Kernel = void (*)(const float*, const float*, std::size_t, std::size_t, float*);

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

const bool kAvx2 = has_avx2();
const Kernel kKernel = kAvx2 ? distances_avx2 : distances_default;
using CodeKernel = void (*)(const float*, const signed char*, std::size_t, std::size_t, float*);
const CodeKernel kCodeKernel = kAvx2 ? code_dots_avx2 : code_dots_default;
const Kernel kDotKernel = kAvx2 ? dots_avx2 : dots_default;

}  // namespace

void squared_distances(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out) {
  kKernel(query, rows, count, dim, out);
}

void code_dots(const float* query, const signed char* codes, std::size_t count, std::size_t dim, float* out) {
  kCodeKernel(query, codes, count, dim, out);
}

void dot_products(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out) {
  kDotKernel(query, rows, count, dim, out);
}

const char* distance_kernel_name() { return kAvx2 ? "avx2" : "default"; }

}  // namespace velmor::search
