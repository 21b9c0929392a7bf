// The distance kernels of the vector scans, built with full
// optimisation whatever the build type: the scan runs it over every row.

#include "search/vector_distances.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>

namespace velmor::search {
namespace {

// Thirty-two independent sums: the compiler keeps them in vector registers
// without having to reorder a single sum.
constexpr std::size_t kLanes = 32;

// Forced inline so that the loop is compiled inside each wrapper below with that wrapper's
// instruction set. A normal call would run one shared build of it and lose the gain.
[[gnu::always_inline]] inline void distances_into(const float* query, const float* rows, std::size_t count,
                                                  std::size_t dim, float* out) {
  // The part of a row that fills complete groups of 32: a dim of 100 gives 96, and the last 4
  // values go through the tail loop. A dim below 32 uses the tail alone.
  const std::size_t whole = dim - dim % kLanes;
  for (std::size_t r = 0; r < count; ++r) {
    const float* row = rows + r * dim;
    // The sums start from zero for each row; carrying them over would add one row's distance to
    // the next.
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
    // The square root is not taken. Ordering by the squared value gives the same ranking.
    out[r] = sum;
  }
}

// Rows of floats, or of the small integers of the one-byte coding.
template <class T>
[[gnu::always_inline]] inline void dots_into(const float* query, const T* rows, std::size_t count, std::size_t dim,
                                             float* out) {
  // Same split as for the distances: full groups of 32 go to the lanes and the rest to the tail
  // loop.
  const std::size_t whole = dim - dim % kLanes;
  for (std::size_t r = 0; r < count; ++r) {
    const T* row = rows + r * dim;
    float lanes[kLanes] = {};
    // Each element is widened to float before the multiply, so one body serves both float rows and
    // one-byte rows.
    for (std::size_t i = 0; i < whole; i += kLanes)
      for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += query[i + j] * static_cast<float>(row[i + j]);
    float sum = 0.0f;
    for (std::size_t j = 0; j < kLanes; ++j) sum += lanes[j];
    for (std::size_t i = whole; i < dim; ++i) sum += query[i] * static_cast<float>(row[i]);
    out[r] = sum;
  }
}

// Compiled for AVX2 and FMA whatever the build's base target, so it may run only after has_avx2
// has returned true.
[[gnu::target("avx2,fma")]] void dots_avx2(const float* query, const float* rows, std::size_t count, std::size_t dim,
                                           float* out) {
  dots_into(query, rows, count, dim, out);
}

// The same loop for the build's base target. Rounding can differ slightly from the FMA build, so
// float results need not match bit for bit between machines.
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


// The one-byte codes against a query coded the same way, summed exactly in
// integers. The byte multiplies take an unsigned and a signed operand: the
// query's magnitude is the unsigned one and its sign moves onto the row's
// byte. Two products of at most 127 * 127 fit the 16-bit pair sums.
[[gnu::always_inline]] inline std::int32_t code_dot_tail(const signed char* query, const signed char* row,
                                                         std::size_t from, std::size_t dim) {
  // A 32-bit sum is enough for real sizes: with every product at its extreme of 127 * 127 = 16129
  // it holds up to 133144 dimensions.
  std::int32_t sum = 0;
  for (std::size_t i = from; i < dim; ++i) sum += std::int32_t{query[i]} * std::int32_t{row[i]};
  return sum;
}

// Starting the tail at 0 makes it cover the whole row. Being exact integer arithmetic, it gives
// the same numbers as the vector kernels for codes within -127..127.
void int_code_dots_default(const signed char* query, const signed char* codes, std::size_t count, std::size_t dim,
                           std::int32_t* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = code_dot_tail(query, codes + r * dim, 0, dim);
}

// Folds eight 32-bit sums into one by adding halves three times. Lanes 1 to 8 become 6, 8, 10, 12,
// then 16, 20, 16, 20, and the lowest lane ends as 36.
[[gnu::target("avx2")]] inline std::int32_t sum_lanes_avx2(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(s);
}

[[gnu::target("avx2")]] void int_code_dots_avx2(const signed char* query, const signed char* codes,
                                                std::size_t count, std::size_t dim, std::int32_t* out) {
  // 32 bytes fill one 256-bit register; the bytes past the last full register are summed by
  // code_dot_tail.
  const std::size_t whole = dim - dim % 32;
  const __m256i ones = _mm256_set1_epi16(1);
  for (std::size_t r = 0; r < count; ++r) {
    const signed char* row = codes + r * dim;
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t i = 0; i < whole; i += 32) {
      // Unaligned loads are needed because rows are packed without padding: with a dim of 100 the
      // second row starts at byte 100.
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + i));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
      // A query byte of -3 and a row byte of 5 become 3 and -5, giving -15 as required. The value
      // -128 must not occur: it has no positive counterpart in a signed byte, so moving a minus
      // sign onto it would leave it negative.
      const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(q), _mm256_sign_epi8(c, q));
      // Multiplying by ones adds neighbouring 16-bit sums into 32 bits, before further rounds
      // could overflow 16 bits.
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
    }
    out[r] = sum_lanes_avx2(acc) + code_dot_tail(query, row, whole, dim);
  }
}

// One instruction for the byte products and their sum into 32 bits.
[[gnu::target("avx2,avxvnni")]] void int_code_dots_avx_vnni(const signed char* query, const signed char* codes,
                                                            std::size_t count, std::size_t dim, std::int32_t* out) {
  const std::size_t whole = dim - dim % 32;
  for (std::size_t r = 0; r < count; ++r) {
    const signed char* row = codes + r * dim;
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t i = 0; i < whole; i += 32) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + i));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
      // Each 32-bit lane takes four byte products directly, so there is no 16-bit step in between.
      // The sign move is still needed, as the instruction also wants one unsigned and one signed
      // operand.
      acc = _mm256_dpbusd_avx_epi32(acc, _mm256_abs_epi8(q), _mm256_sign_epi8(c, q));
    }
    out[r] = sum_lanes_avx2(acc) + code_dot_tail(query, row, whole, dim);
  }
}

// Same steps as the AVX-VNNI kernel, using the AVX-512 form of the instruction. Its 256-bit
// version needs avx512vl, and staying at that width lets it share sum_lanes_avx2.
[[gnu::target("avx2,avx512vnni,avx512vl")]] void int_code_dots_avx512_vnni(const signed char* query,
                                                                           const signed char* codes,
                                                                           std::size_t count, std::size_t dim,
                                                                           std::int32_t* out) {
  const std::size_t whole = dim - dim % 32;
  for (std::size_t r = 0; r < count; ++r) {
    const signed char* row = codes + r * dim;
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t i = 0; i < whole; i += 32) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + i));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
      acc = _mm256_dpbusd_epi32(acc, _mm256_abs_epi8(q), _mm256_sign_epi8(c, q));
    }
    out[r] = sum_lanes_avx2(acc) + code_dot_tail(query, row, whole, dim);
  }
}

// CPUID leaf 7, sub-leaf 1, EAX bit 4; asked directly because not every
// compiler's __builtin_cpu_supports knows the name "avxvnni".
bool has_avx_vnni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Processors without leaf 7 make the call return zero, which counts as not supported.
  if (!__get_cpuid_count(7, 1, &a, &b, &c, &d)) return false;
  return (a & (1u << 4)) != 0;
}

std::vector<CodeDotKernel> detect_code_dot_kernels() {
  __builtin_cpu_init();
  std::vector<CodeDotKernel> out;
  // Best first.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512vnni") &&
      __builtin_cpu_supports("avx512vl"))
    out.push_back({"avx512vnni", int_code_dots_avx512_vnni});
  // Both checks are needed, since the kernel also uses plain AVX2 instructions for its loads,
  // signs and final sum.
  if (__builtin_cpu_supports("avx2") && has_avx_vnni())
    out.push_back({"avxvnni", int_code_dots_avx_vnni});
  if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", int_code_dots_avx2});
  // Added unconditionally, so the list is never empty; the integer code_dots takes its front
  // without a test.
  out.push_back({"default", int_code_dots_default});
  return out;
}

using Kernel = void (*)(const float*, const float*, std::size_t, std::size_t, float*);

bool has_avx2() {
  __builtin_cpu_init();
  // Both features are required because the wrappers are compiled for both; with only one present
  // the program could stop on an unknown instruction.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Must stay above the kernel pointers: variables in one file are initialised in the order they are
// written, and the pointers read this value.
const bool kAvx2 = has_avx2();
const Kernel kKernel = kAvx2 ? distances_avx2 : distances_default;
using CodeKernel = void (*)(const float*, const signed char*, std::size_t, std::size_t, float*);
const CodeKernel kCodeKernel = kAvx2 ? code_dots_avx2 : code_dots_default;
const Kernel kDotKernel = kAvx2 ? dots_avx2 : dots_default;

}  // namespace

// `out` needs room for `count` floats and `rows` must hold count * dim values; nothing here checks
// it. A count of zero writes nothing.
void squared_distances(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out) {
  kKernel(query, rows, count, dim, out);
}

void code_dots(const float* query, const signed char* codes, std::size_t count, std::size_t dim, float* out) {
  kCodeKernel(query, codes, count, dim, out);
}

void dot_products(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out) {
  kDotKernel(query, rows, count, dim, out);
}

void code_dots(const signed char* query, const signed char* codes, std::size_t count, std::size_t dim,
               std::int32_t* out) {
  // The choice is made on the first call and kept, so later calls cost only an indirect call.
  static const auto run = code_dot_kernels().front().run;
  run(query, codes, count, dim, out);
}

// The list is built once, on first use, and the returned reference stays valid for the rest of the
// run.
const std::vector<CodeDotKernel>& code_dot_kernels() {
  static const std::vector<CodeDotKernel> kernels = detect_code_dot_kernels();
  return kernels;
}

// Says nothing about the integer code_dots, which may be running a VNNI kernel while this reports
// "avx2".
const char* distance_kernel_name() { return kAvx2 ? "avx2" : "default"; }

}  // namespace velmor::search
