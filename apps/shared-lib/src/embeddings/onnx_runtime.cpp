/*
 * Loads the ONNX Runtime library while the program runs and calls it through its C function table,
 * using declarations of its own instead of the library's headers. OnnxRuntime::load opens the
 * library, insists on the pinned version, copies the entries it needs into an OrtTable and has
 * probe test them and create the environment. Sessions are opened from that runtime and are handed
 * a shared pointer to it. The run methods wrap the caller's buffers as tensors without copying
 * them, run the model and accept float outputs alone. Guards release the C objects when a step
 * fails halfway.
 */
#include "embeddings/onnx_runtime.h"
#include "core/cpus.h"
#include "core/process.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <optional>

#ifndef VELMOR_ONNXRUNTIME_DEFAULT_PATH
#error "VELMOR_ONNXRUNTIME_DEFAULT_PATH must name libonnxruntime.so.1"
#endif
#ifndef VELMOR_ONNXRUNTIME_VERSION
#error "VELMOR_ONNXRUNTIME_VERSION must give the pinned runtime version"
#endif

namespace velmor::embeddings {

namespace {

constexpr const char* kPathVariable = "VELMOR_ONNXRUNTIME_PATH";
// The table as of the version that added the shared thread pool's entries;
// later versions only append to it.
constexpr std::uint32_t kApiVersion = 5;

// The runtime's opaque objects.
struct OrtStatus;
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorInfo;
struct OrtAllocator;
struct OrtThreadingOptions;

// GetApi's result is declared as a plain array of pointers, so entries can be picked by index and
// the unused ones need no declaration. The two members must keep this order, as the library fills
// the structure.
struct OrtApiBase {
  const void* const* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

// These are the C interface's own enum values, passed as plain ints. probe compares
// kErrorInvalidArgument and kElementInt64 with what the loaded library answers.
constexpr int kErrorInvalidArgument = 2;
constexpr int kLoggingError = 3;
constexpr int kDeviceAllocator = 0;
constexpr int kMemTypeDefault = 0;
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;
constexpr int kOptimizeAll = 99;

}  // namespace

// Typed views of the entries used, each at its place in the table.
struct OrtTable {
  // The number after each member is its index in the runtime's table and must agree with
  // read_table. The order of the members here does not matter, because each is filled by index and
  // not by position.
  OrtStatus* (*CreateStatus)(int code, const char* message);                                  // 0
  int (*GetErrorCode)(const OrtStatus*);                                                      // 1
  const char* (*GetErrorMessage)(const OrtStatus*);                                           // 2
  OrtStatus* (*CreateEnv)(int level, const char* logid, OrtEnv** out);                        // 3
  OrtStatus* (*CreateSession)(const OrtEnv*, const char* path, const OrtSessionOptions*, OrtSession**);  // 7
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names, const OrtValue* const* inputs,
                    std::size_t input_count, const char* const* output_names, std::size_t output_count,
                    OrtValue** outputs);                                                     // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);                                // 10
  OrtStatus* (*SetGraphOptimizationLevel)(OrtSessionOptions*, int level);                    // 23
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int threads);                        // 24
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions*, int threads);                        // 25
  OrtStatus* (*SessionGetInputCount)(const OrtSession*, std::size_t* out);                    // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession*, std::size_t* out);                   // 31
  OrtStatus* (*SessionGetInputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);   // 36
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);  // 37
  OrtStatus* (*CreateRunOptions)(OrtRunOptions** out);                                         // 39
  OrtStatus* (*RunOptionsSetTerminate)(OrtRunOptions*);                                       // 46
  OrtStatus* (*RunOptionsUnsetTerminate)(OrtRunOptions*);                                     // 47
  // The tensor borrows `data` and does not copy it, so the buffer must stay in place until the
  // value is released.
  OrtStatus* (*CreateTensorWithData)(const OrtMemoryInfo*, void* data, std::size_t bytes, const std::int64_t* shape,
                                     std::size_t rank, int element_type, OrtValue** out);    // 49
  OrtStatus* (*IsTensor)(const OrtValue*, int* out);                                          // 50
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);                                  // 51
  OrtStatus* (*GetTensorElementType)(const OrtTensorInfo*, int* out);                         // 60
  OrtStatus* (*GetDimensionsCount)(const OrtTensorInfo*, std::size_t* out);                   // 61
  OrtStatus* (*GetDimensions)(const OrtTensorInfo*, std::int64_t* out, std::size_t count);    // 62
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorInfo** out);                  // 65
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);  // 69
  OrtStatus* (*MemoryInfoGetName)(const OrtMemoryInfo*, const char** out);                    // 71
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p);                                        // 76
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);                           // 78
  // The release entries return no status, so their calls do not go through check.
  void (*ReleaseEnv)(OrtEnv*);                                                                // 92
  void (*ReleaseStatus)(OrtStatus*);                                                          // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                                  // 94
  void (*ReleaseSession)(OrtSession*);                                                        // 95
  void (*ReleaseValue)(OrtValue*);                                                            // 96
  void (*ReleaseRunOptions)(OrtRunOptions*);                                                  // 97
  void (*ReleaseTensorInfo)(OrtTensorInfo*);                                                  // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*);                                          // 100
  OrtStatus* (*CreateEnvWithGlobalThreadPools)(int level, const char* logid, const OrtThreadingOptions*,
                                               OrtEnv** out);                                 // 119
  OrtStatus* (*DisablePerSessionThreads)(OrtSessionOptions*);                                 // 120
  OrtStatus* (*CreateThreadingOptions)(OrtThreadingOptions** out);                            // 121
  void (*ReleaseThreadingOptions)(OrtThreadingOptions*);                                      // 122
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions*, const char* key, const char* value);  // 130
  OrtStatus* (*SetGlobalIntraOpNumThreads)(OrtThreadingOptions*, int threads);               // 147
  OrtStatus* (*SetGlobalInterOpNumThreads)(OrtThreadingOptions*, int threads);               // 148
  OrtStatus* (*SetGlobalSpinControl)(OrtThreadingOptions*, int allow_spinning);              // 149
};

namespace {

// The member's declared type decides the cast. The compiler cannot compare that type with the
// library's real function, so a wrong index or signature would show up only when the entry is
// called.
template <class F>
void take(F& slot, const void* const* table, std::size_t index) {
  slot = reinterpret_cast<F>(const_cast<void*>(table[index]));
}

// Adding an entry takes a member in OrtTable and a line here with the same index. The copied
// pointers stay usable because the library is not unloaded.
OrtTable read_table(const void* const* t) {
  OrtTable a{};
  take(a.CreateStatus, t, 0);
  take(a.GetErrorCode, t, 1);
  take(a.GetErrorMessage, t, 2);
  take(a.CreateEnv, t, 3);
  take(a.CreateSession, t, 7);
  take(a.Run, t, 9);
  take(a.CreateSessionOptions, t, 10);
  take(a.SetGraphOptimizationLevel, t, 23);
  take(a.SetIntraOpNumThreads, t, 24);
  take(a.SetInterOpNumThreads, t, 25);
  take(a.SessionGetInputCount, t, 30);
  take(a.SessionGetOutputCount, t, 31);
  take(a.SessionGetInputName, t, 36);
  take(a.SessionGetOutputName, t, 37);
  take(a.CreateRunOptions, t, 39);
  take(a.RunOptionsSetTerminate, t, 46);
  take(a.RunOptionsUnsetTerminate, t, 47);
  take(a.CreateTensorWithData, t, 49);
  take(a.IsTensor, t, 50);
  take(a.GetTensorMutableData, t, 51);
  take(a.GetTensorElementType, t, 60);
  take(a.GetDimensionsCount, t, 61);
  take(a.GetDimensions, t, 62);
  take(a.GetTensorTypeAndShape, t, 65);
  take(a.CreateCpuMemoryInfo, t, 69);
  take(a.MemoryInfoGetName, t, 71);
  take(a.AllocatorFree, t, 76);
  take(a.GetAllocatorWithDefaultOptions, t, 78);
  take(a.ReleaseEnv, t, 92);
  take(a.ReleaseStatus, t, 93);
  take(a.ReleaseMemoryInfo, t, 94);
  take(a.ReleaseSession, t, 95);
  take(a.ReleaseValue, t, 96);
  take(a.ReleaseRunOptions, t, 97);
  take(a.ReleaseTensorInfo, t, 99);
  take(a.ReleaseSessionOptions, t, 100);
  take(a.CreateEnvWithGlobalThreadPools, t, 119);
  take(a.DisablePerSessionThreads, t, 120);
  take(a.CreateThreadingOptions, t, 121);
  take(a.ReleaseThreadingOptions, t, 122);
  take(a.AddSessionConfigEntry, t, 130);
  take(a.SetGlobalIntraOpNumThreads, t, 147);
  take(a.SetGlobalInterOpNumThreads, t, 148);
  take(a.SetGlobalSpinControl, t, 149);
  return a;
}

// A failed call's message; the status is released.
core::Status check(const OrtTable& api, OrtStatus* status, std::string_view what) {
  // A null status is the C interface's success. The message belongs to the status, so it is copied
  // into a string before the release.
  if (status == nullptr) return core::ok();
  std::string message = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  return core::Error(fmt::format("{}: {}", what, message));
}

// Starts empty and is filled through the address of `info`, so a failed call leaves nothing to
// release, and the early returns in tensor_shape still free what was made.
struct TensorInfoGuard {
  const OrtTable& api;
  OrtTensorInfo* info = nullptr;
  ~TensorInfoGuard() {
    if (info) api.ReleaseTensorInfo(info);
  }
};

// Copying a guard that holds a value would release the value twice. Vectors of guards are
// therefore reserved in advance, and each guard is added empty and filled in place.
struct ValueGuard {
  const OrtTable& api;
  OrtValue* value = nullptr;
  ~ValueGuard() {
    if (value) api.ReleaseValue(value);
  }
};

core::Result<std::vector<std::int64_t>> tensor_shape(const OrtTable& api, const OrtValue* value, int* element_type) {
  TensorInfoGuard info{api};
  VELMOR_TRY(check(api, api.GetTensorTypeAndShape(value, &info.info), "reading a tensor's shape"));
  VELMOR_TRY(check(api, api.GetTensorElementType(info.info, element_type), "reading a tensor's type"));
  // The rank has to be known first, since it sizes the buffer that GetDimensions fills. A scalar
  // has rank 0 and gives an empty shape, which the callers' products count as one element.
  std::size_t rank = 0;
  VELMOR_TRY(check(api, api.GetDimensionsCount(info.info, &rank), "reading a tensor's rank"));
  std::vector<std::int64_t> dims(rank);
  VELMOR_TRY(check(api, api.GetDimensions(info.info, dims.data(), rank), "reading a tensor's dimensions"));
  return dims;
}

}  // namespace

std::filesystem::path OnnxRuntime::library_path() {
  const char* overridden = core::own_setting(kPathVariable);
  // An override that is set but empty counts as not set, and the path built into the program is
  // used.
  if (overridden && *overridden) return std::filesystem::path(overridden);
  return std::filesystem::path(VELMOR_ONNXRUNTIME_DEFAULT_PATH);
}

std::string OnnxRuntime::expected_version() { return VELMOR_ONNXRUNTIME_VERSION; }

core::Result<std::shared_ptr<OnnxRuntime>> OnnxRuntime::load(const std::filesystem::path& library) {
  // dlopen looks up a bare name in the system's search path and a relative one from the working
  // directory. Demanding an absolute path fixes which library gets loaded.
  if (!library.is_absolute())
    return core::Error(fmt::format("{} must be an absolute path, got {}", kPathVariable, library.string()),
                       core::ErrorKind::InvalidInput);
  // Created before anything can fail, so that each error return below runs the destructor, which
  // tests what has been set before releasing it.
  std::shared_ptr<OnnxRuntime> rt(new OnnxRuntime());
  // RTLD_NOW resolves the library's symbols here, so a missing one fails the load and not a later
  // call. RTLD_LOCAL keeps its symbols out of the lookup of libraries loaded afterwards.
  rt->handle_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (rt->handle_ == nullptr) {
    // dlerror may return null, which must not reach the formatter as a string.
    const char* why = ::dlerror();
    return core::Error(fmt::format("Failed to load ONNX Runtime from {}: {}", library.string(), why ? why : "unknown"),
                       core::ErrorKind::NotFound);
  }
  auto get_base = reinterpret_cast<const OrtApiBase* (*)()>(::dlsym(rt->handle_, "OrtGetApiBase"));
  if (get_base == nullptr)
    return core::Error(fmt::format("Failed to load ONNX Runtime from {}: no OrtGetApiBase", library.string()));
  const OrtApiBase* base = get_base();
  const char* version = base ? base->GetVersionString() : nullptr;
  rt->version_ = version ? version : "";
  // The version has to match exactly; a newer library is refused as well. A null base leaves the
  // version empty and is turned away here as a mismatch, before base is used below.
  if (rt->version_ != expected_version())
    return core::Error(fmt::format("ONNX Runtime at {} is version {}, expected {}", library.string(), rt->version_,
                                   expected_version()));
  const void* const* table = base->GetApi(kApiVersion);
  // The runtime answers null when it does not support the requested table version.
  if (table == nullptr)
    return core::Error(fmt::format("ONNX Runtime at {} offers no API version {}", library.string(), kApiVersion));
  // Owned by this object and deleted in the destructor. The probe runs before the runtime is
  // handed out, so callers do not see one whose entries failed the test.
  rt->api_ = new OrtTable(read_table(table));
  core::Status probed = rt->probe();
  if (!probed.ok()) return std::move(probed).error().context(fmt::format("ONNX Runtime at {}", library.string()));
  return rt;
}

core::Result<std::shared_ptr<OnnxRuntime>> OnnxRuntime::shared() {
  static std::once_flag once;
  static std::optional<core::Result<std::shared_ptr<OnnxRuntime>>> outcome;
  // Simultaneous first callers wait for a single load. A failure is kept just like a success, so
  // later calls return the same error without trying again, and a changed path setting has no
  // effect until the process restarts.
  std::call_once(once, [] { outcome.emplace(load(library_path())); });
  return *outcome;
}

// Each entry answers a call whose result is known; a table laid out
// differently from our declarations fails here, not in a model run.
core::Status OnnxRuntime::probe() {
  const OrtTable& api = *api_;
  // A round trip: the code and text put into a status must come back from it, which tests the
  // entries that check depends on before check is first used.
  OrtStatus* st = api.CreateStatus(kErrorInvalidArgument, "velmor probe");
  if (st == nullptr) return core::Error("CreateStatus answered nothing");
  bool status_ok = api.GetErrorCode(st) == kErrorInvalidArgument &&
                   std::strcmp(api.GetErrorMessage(st), "velmor probe") == 0;
  api.ReleaseStatus(st);
  if (!status_ok) return core::Error("the status entries do not answer as expected");

  OrtMemoryInfo* memory = nullptr;
  VELMOR_TRY(check(api, api.CreateCpuMemoryInfo(kDeviceAllocator, kMemTypeDefault, &memory), "CreateCpuMemoryInfo"));
  // Stored straight away so that the destructor releases it even when a later test fails. The run
  // methods use it to describe the caller's buffers.
  cpu_memory_ = memory;
  const char* memory_name = nullptr;
  VELMOR_TRY(check(api, api.MemoryInfoGetName(memory, &memory_name), "MemoryInfoGetName"));
  if (memory_name == nullptr || std::string_view(memory_name) != "Cpu")
    return core::Error("the memory entries do not answer as expected");

  // A 2 by 3 tensor is laid over this local array. Reading back the shape {2, 3}, the int64 type
  // and the array's own address shows that the entries fit their declarations and that the buffer
  // is borrowed, not copied. The guard is declared after the array and so releases the tensor
  // first.
  std::int64_t data[6] = {1, 2, 3, 4, 5, 6};
  const std::int64_t shape[2] = {2, 3};
  ValueGuard tensor{api};
  VELMOR_TRY(check(api, api.CreateTensorWithData(memory, data, sizeof data, shape, 2, kElementInt64, &tensor.value),
                   "CreateTensorWithDataAsOrtValue"));
  int is_tensor = 0;
  VELMOR_TRY(check(api, api.IsTensor(tensor.value, &is_tensor), "IsTensor"));
  void* raw = nullptr;
  VELMOR_TRY(check(api, api.GetTensorMutableData(tensor.value, &raw), "GetTensorMutableData"));
  int element_type = 0;
  VELMOR_ASSIGN_OR_RETURN(std::vector<std::int64_t> dims, tensor_shape(api, tensor.value, &element_type));
  if (is_tensor != 1 || raw != data || element_type != kElementInt64 || dims != std::vector<std::int64_t>{2, 3})
    return core::Error("the tensor entries do not answer as expected");

  OrtAllocator* allocator = nullptr;
  VELMOR_TRY(check(api, api.GetAllocatorWithDefaultOptions(&allocator), "GetAllocatorWithDefaultOptions"));
  if (allocator == nullptr) return core::Error("no default allocator");

  // The run-option entries: a run's stop flag is set and cleared.
  OrtRunOptions* run_options = nullptr;
  VELMOR_TRY(check(api, api.CreateRunOptions(&run_options), "CreateRunOptions"));
  if (run_options == nullptr) return core::Error("CreateRunOptions answered nothing");
  // The outcome is held back until the options are released, because returning at once on an error
  // would leak them.
  core::Status flagged = check(api, api.RunOptionsSetTerminate(run_options), "RunOptionsSetTerminate");
  if (flagged.ok()) flagged = check(api, api.RunOptionsUnsetTerminate(run_options), "RunOptionsUnsetTerminate");
  api.ReleaseRunOptions(run_options);
  VELMOR_TRY(std::move(flagged));

  // The thread-pool entries: the spin control alone refuses a 2, and the
  // thread counts refuse options that are not there.
  OrtThreadingOptions* threading = nullptr;
  VELMOR_TRY(check(api, api.CreateThreadingOptions(&threading), "CreateThreadingOptions"));
  if (threading == nullptr) return core::Error("CreateThreadingOptions answered nothing");
  // Releases the options on each way out of the function, including the successful one after the
  // environment has been created.
  struct ThreadingGuard {
    const OrtTable& api;
    OrtThreadingOptions* o;
    ~ThreadingGuard() { api.ReleaseThreadingOptions(o); }
  } threading_guard{api, threading};
  auto refuses = [&](OrtStatus* st, std::string_view words) {
    // A null status means the call was accepted, which is a failed test here. Otherwise both the
    // code and a word of the message must fit, which makes it unlikely that a different entry
    // answered.
    if (st == nullptr) return false;
    const bool as_expected = api.GetErrorCode(st) == kErrorInvalidArgument &&
                             std::string_view(api.GetErrorMessage(st)).find(words) != std::string_view::npos;
    api.ReleaseStatus(st);
    return as_expected;
  };
  if (!refuses(api.SetGlobalSpinControl(threading, 2), "allow_spinning") ||
      !refuses(api.SetGlobalIntraOpNumThreads(nullptr, 1), "OrtThreadingOptions") ||
      !refuses(api.SetGlobalInterOpNumThreads(nullptr, 1), "OrtThreadingOptions"))
    return core::Error("the thread-pool entries do not answer as expected");

  // The runtime keeps one environment per process, so its shared pool is
  // made here, once: sessions opened on it share the CPUs this process may
  // use; the others keep threads of their own. Its idle threads sleep at
  // once: spinning ones gained nothing for the sessions on it and took CPU
  // from sessions with threads of their own. Fewer threads than the CPUs
  // left some idle whenever only one of its sessions was running.
  shared_threads_ = static_cast<int>(core::usable_cpus());
  // On a process with 8 usable CPUs the pool gets 8 threads for work inside an operator and 1
  // across operators. These settings must come before the environment is created, since its pools
  // are built from them.
  VELMOR_TRY(check(api, api.SetGlobalIntraOpNumThreads(threading, shared_threads_), "SetGlobalIntraOpNumThreads"));
  VELMOR_TRY(check(api, api.SetGlobalInterOpNumThreads(threading, 1), "SetGlobalInterOpNumThreads"));
  VELMOR_TRY(check(api, api.SetGlobalSpinControl(threading, 0), "SetGlobalSpinControl"));
  OrtEnv* env = nullptr;
  VELMOR_TRY(check(api, api.CreateEnvWithGlobalThreadPools(kLoggingError, "velmor", threading, &env),
                   "CreateEnvWithGlobalThreadPools"));
  // Stored for open_session_with, which creates sessions on it, and for the destructor, which
  // releases it.
  env_ = env;
  return core::ok();
}

OnnxRuntime::~OnnxRuntime() {
  // The library stays mapped: sessions of other handles may still use it.
  if (api_) {
    // `api_` is null when loading stopped before the table was read, and then there is nothing to
    // release. Sessions are handed a shared pointer to the runtime, so the environment is meant to
    // go after the last of them. The table is deleted last because the releases call through it.
    if (cpu_memory_) api_->ReleaseMemoryInfo(static_cast<OrtMemoryInfo*>(cpu_memory_));
    if (env_) api_->ReleaseEnv(static_cast<OrtEnv*>(env_));
    delete api_;
  }
}

core::Result<std::unique_ptr<OnnxSession>> OnnxRuntime::open_session(const std::filesystem::path& model,
                                                                     int intra_threads, bool spin) {
  return open_session_with(model, intra_threads, spin, false);
}

core::Result<std::unique_ptr<OnnxSession>> OnnxRuntime::open_session(const std::filesystem::path& model) {
  // Without a thread count the session keeps the runtime's default thread numbers and optimisation
  // level, and spinning is left as the runtime has it.
  return open_session_with(model, std::nullopt, true, false);
}

core::Result<std::unique_ptr<OnnxSession>> OnnxRuntime::open_shared_pool_session(const std::filesystem::path& model) {
  // The size and spin setting of the shared pool were fixed when probe made the environment, so a
  // caller cannot choose them here.
  return open_session_with(model, shared_threads_, false, true);
}

core::Result<std::unique_ptr<OnnxSession>> OnnxRuntime::open_session_with(const std::filesystem::path& model,
                                                                          std::optional<int> intra_threads,
                                                                          bool spin, bool shared_pool) {
  const OrtTable& api = *api_;
  OrtSessionOptions* options = nullptr;
  VELMOR_TRY(check(api, api.CreateSessionOptions(&options), "CreateSessionOptions"));
  // The options are needed just until the session is created. The guard frees them on success and
  // on each early return.
  struct OptionsGuard {
    const OrtTable& api;
    OrtSessionOptions* o;
    ~OptionsGuard() { api.ReleaseSessionOptions(o); }
  } options_guard{api, options};
  if (shared_pool) {
    // Makes the session use the environment's pools instead of starting threads of its own. That
    // depends on the environment having been created with global pools, as probe does.
    VELMOR_TRY(check(api, api.DisablePerSessionThreads(options), "DisablePerSessionThreads"));
    VELMOR_TRY(check(api, api.SetGraphOptimizationLevel(options, kOptimizeAll), "SetSessionGraphOptimizationLevel"));
  } else if (intra_threads) {
    // The runtime reads a count of 0 as a request for its default, so 0 and negative values are
    // raised to 1.
    VELMOR_TRY(check(api, api.SetIntraOpNumThreads(options, std::max(1, *intra_threads)), "SetIntraOpNumThreads"));
    VELMOR_TRY(check(api, api.SetInterOpNumThreads(options, 1), "SetInterOpNumThreads"));
    VELMOR_TRY(check(api, api.SetGraphOptimizationLevel(options, kOptimizeAll), "SetSessionGraphOptimizationLevel"));
  }
  // These entries govern a session's own threads. For a shared-pool session, spinning was already
  // switched off for the whole pool.
  if (!spin && !shared_pool) {
    VELMOR_TRY(check(api, api.AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"),
                     "AddSessionConfigEntry"));
    VELMOR_TRY(check(api, api.AddSessionConfigEntry(options, "session.inter_op.allow_spinning", "0"),
                     "AddSessionConfigEntry"));
  }

  OrtSession* raw = nullptr;
  VELMOR_TRY(check(api, api.CreateSession(static_cast<OrtEnv*>(env_), model.c_str(), options, &raw),
                   fmt::format("Failed to load model {}", model.string())));
  // The raw session is wrapped at once, so a failure in the steps below releases it through the
  // destructor.
  std::unique_ptr<OnnxSession> session(new OnnxSession(shared_from_this(), raw));
  OrtRunOptions* run_options = nullptr;
  VELMOR_TRY(check(api, api.CreateRunOptions(&run_options), "creating the run options"));
  // One set of run options serves each run_in_place call on this session. Such calls must not
  // overlap: a cancel of one would stop the other, and starting one would clear the other's stop
  // flag.
  session->run_options_ = run_options;

  OrtAllocator* allocator = nullptr;
  VELMOR_TRY(check(api, api.GetAllocatorWithDefaultOptions(&allocator), "GetAllocatorWithDefaultOptions"));
  // Shared by inputs and outputs, whose count and name entries have matching signatures.
  auto names = [&](auto count_fn, auto name_fn, std::vector<std::string>& out) -> core::Status {
    std::size_t count = 0;
    VELMOR_TRY(check(api, count_fn(raw, &count), "reading the model's names"));
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      VELMOR_TRY(check(api, name_fn(raw, i, allocator, &name), "reading the model's names"));
      // The runtime allocates the name, so it is copied and then returned to the same allocator. A
      // null name is kept as an empty string so that positions in the list still match the
      // model's.
      out.emplace_back(name ? name : "");
      if (name) (void)api.AllocatorFree(allocator, name);
    }
    return core::ok();
  };
  VELMOR_TRY(names(api.SessionGetInputCount, api.SessionGetInputName, session->inputs_));
  VELMOR_TRY(names(api.SessionGetOutputCount, api.SessionGetOutputName, session->outputs_));
  return session;
}

OnnxSession::~OnnxSession() {
  // Both releases go through the runtime's table, so they happen here in the body, while the
  // runtime_ member still exists.
  if (run_options_ && runtime_) runtime_->api_->ReleaseRunOptions(static_cast<OrtRunOptions*>(run_options_));
  if (session_ && runtime_) runtime_->api_->ReleaseSession(static_cast<OrtSession*>(session_));
}

core::Result<FloatTensor> OnnxSession::run(const std::vector<Int64Input>& inputs, const std::string& output) {
  FloatTensor result;
  // The output tensor is released when run_in_place returns, so its values are copied inside the
  // callback. A shape of {2, 5, 384} copies 3840 floats, an empty shape copies one, and a negative
  // dimension counts as zero.
  VELMOR_TRY(run_in_place(inputs, output, [&](const std::vector<std::int64_t>& shape, const float* f) -> core::Status {
    std::size_t count = 1;
    for (std::int64_t d : shape) count *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
    result.shape = shape;
    result.values.assign(f, f + count);
    return core::ok();
  }));
  return result;
}

core::Status OnnxSession::run_in_place(
    const std::vector<Int64Input>& inputs, const std::string& output,
    const std::function<core::Status(const std::vector<std::int64_t>& shape, const float* values)>& use,
    const core::CancellationToken& stop) {
  const OrtTable& api = *runtime_->api_;
  auto* memory = static_cast<const OrtMemoryInfo*>(runtime_->cpu_memory_);
  std::vector<ValueGuard> values;
  // Reserving keeps the vector from growing, which would copy guards that already hold values.
  values.reserve(inputs.size());
  std::vector<const char*> names;
  std::vector<const OrtValue*> raw_values;
  for (const Int64Input& in : inputs) {
    // The runtime sees a bare pointer and a byte count, so a mismatch is caught here with the
    // input's name: 2 rows of 5 columns need exactly 10 values.
    if (static_cast<std::int64_t>(in.values.size()) != in.rows * in.cols)
      return core::Error(fmt::format("input {} has {} values for shape [{}, {}]", in.name, in.values.size(), in.rows,
                                     in.cols));
    const std::int64_t shape[2] = {in.rows, in.cols};
    values.push_back(ValueGuard{api});
    VELMOR_TRY(check(api,
                     api.CreateTensorWithData(memory, const_cast<std::int64_t*>(in.values.data()),
                                              in.values.size() * sizeof(std::int64_t), shape, 2, kElementInt64,
                                              &values.back().value),
                     "creating an input tensor"));
    // These pointers refer to strings inside `inputs`, which the caller keeps alive during the
    // call.
    names.push_back(in.name.c_str());
    raw_values.push_back(values.back().value);
  }
  const char* output_name = output.c_str();
  ValueGuard out{api};
  // A cancel sets the run's stop flag, which the runtime checks between
  // operators: the run ends soon after instead of running to the end.
  auto* run_options = static_cast<OrtRunOptions*>(run_options_);
  // The options are reused, so a flag left by an earlier cancelled run would end this one at once.
  // Clearing has to come before the callback is registered, or it could wipe out a cancel that has
  // just arrived.
  VELMOR_TRY(check(api, api.RunOptionsUnsetTerminate(run_options), "clearing the run's stop flag"));
  core::Status ran = core::ok();
  {
    // The registration handle lives in this block alone, so it is gone before the output is read.
    auto stopping = stop.on_cancel([&api, run_options] { (void)api.RunOptionsSetTerminate(run_options); });
    ran = check(api,
                api.Run(static_cast<OrtSession*>(session_), run_options, names.data(), raw_values.data(), names.size(),
                        &output_name, 1, &out.value),
                "running the model");
  }
  // A failure during a cancel is reported as the cancel and not as a model error. A run that
  // finished before the stop took effect still delivers its output.
  if (!ran.ok() && stop.is_cancelled()) return core::cancelled_error();
  VELMOR_TRY(std::move(ran));
  int element_type = 0;
  std::vector<std::int64_t> shape;
  VELMOR_ASSIGN_OR_RETURN(shape, tensor_shape(api, out.value, &element_type));
  // Checked before the cast below, because other element types read as floats would give
  // meaningless numbers.
  if (element_type != kElementFloat) return core::Error(fmt::format("output {} is not a float tensor", output));
  void* data = nullptr;
  VELMOR_TRY(check(api, api.GetTensorMutableData(out.value, &data), "reading the model's output"));
  // The pointer is valid only during this call, as the guard releases the tensor on return. A
  // callback that needs the values later must copy them, and its status becomes the result of the
  // run.
  return use(shape, static_cast<const float*>(data));
}

core::Result<std::vector<FloatTensor>> OnnxSession::run(const std::vector<TensorInput>& inputs,
                                                        const std::vector<std::string>& outputs) {
  // This overload takes float or int64 inputs of differing rank, returns several outputs as copies
  // and has no cancellation token.
  const OrtTable& api = *runtime_->api_;
  auto* memory = static_cast<const OrtMemoryInfo*>(runtime_->cpu_memory_);
  std::vector<ValueGuard> values;
  values.reserve(inputs.size());
  std::vector<const char*> names;
  std::vector<const OrtValue*> raw_values;
  // Empty tensors still need an address to point at.
  float empty_slot = 0.0f;
  for (const TensorInput& in : inputs) {
    // The product starts at 1, so an empty shape stands for a scalar, while {2, 0, 4} gives 0.
    // Negative dimensions are refused because the cast to an unsigned type would turn them into
    // huge counts.
    std::size_t count = 1;
    for (std::int64_t d : in.shape) {
      if (d < 0) return core::Error(fmt::format("input {} has a negative dimension", in.name));
      count *= static_cast<std::size_t>(d);
    }
    void* data = nullptr;
    std::size_t size = 0, bytes = 0;
    int type = 0;
    // The vector type held by the input decides both the element type and the byte count, so the
    // two cannot disagree.
    if (const auto* f = std::get_if<std::vector<float>>(&in.values)) {
      data = const_cast<float*>(f->data());
      size = f->size();
      bytes = size * sizeof(float);
      type = kElementFloat;
    } else {
      const auto& i = std::get<std::vector<std::int64_t>>(in.values);
      data = const_cast<std::int64_t*>(i.data());
      size = i.size();
      bytes = size * sizeof(std::int64_t);
      type = kElementInt64;
    }
    if (size != count)
      return core::Error(fmt::format("input {} has {} values for shape [{}]", in.name, size, fmt::join(in.shape, ", ")));
    if (data == nullptr) data = &empty_slot;
    values.push_back(ValueGuard{api});
    VELMOR_TRY(check(api,
                     api.CreateTensorWithData(memory, data, bytes, in.shape.data(), in.shape.size(), type,
                                              &values.back().value),
                     "creating an input tensor"));
    names.push_back(in.name.c_str());
    raw_values.push_back(values.back().value);
  }
  std::vector<const char*> output_names;
  for (const std::string& o : outputs) output_names.push_back(o.c_str());
  // A null entry asks the runtime to allocate that output itself; whatever it allocates must be
  // released by this function.
  std::vector<OrtValue*> raw_outputs(outputs.size(), nullptr);
  core::Status ran = check(api,
                           api.Run(static_cast<OrtSession*>(session_), nullptr, names.data(), raw_values.data(),
                                   names.size(), output_names.data(), output_names.size(), raw_outputs.data()),
                           "running the model");
  // The outputs go into guards before the run's status is looked at, so those set by a failed run
  // are released too. Entries left null are skipped by the guard.
  std::vector<ValueGuard> out;
  out.reserve(raw_outputs.size());
  for (OrtValue* v : raw_outputs) {
    out.push_back(ValueGuard{api});  // a guard is set only once in place, never copied holding a value
    out.back().value = v;
  }
  VELMOR_TRY(std::move(ran));

  std::vector<FloatTensor> result(outputs.size());
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    int element_type = 0;
    // Results keep the order of the requested names, so entry k belongs to outputs[k].
    VELMOR_ASSIGN_OR_RETURN(result[k].shape, tensor_shape(api, out[k].value, &element_type));
    if (element_type != kElementFloat) return core::Error(fmt::format("output {} is not a float tensor", outputs[k]));
    std::size_t count = 1;
    for (std::int64_t d : result[k].shape) count *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
    // An output with a zero dimension keeps its shape and has no values, so its data pointer is
    // not asked for.
    if (count == 0) continue;
    void* data = nullptr;
    VELMOR_TRY(check(api, api.GetTensorMutableData(out[k].value, &data), "reading the model's output"));
    const float* f = static_cast<const float*>(data);
    // Copied out because the guards release the runtime's tensors when this function returns.
    result[k].values.assign(f, f + count);
  }
  return result;
}

}  // namespace velmor::embeddings
