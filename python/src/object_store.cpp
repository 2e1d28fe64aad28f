// DistributedObjectStore: the store client. Each method converts its arguments into native
// copies, makes one HoardStore call (mostly without the interpreter lock) and converts the result.
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binding_common.h"
#include "hoard/hoard_store.h"

namespace pyhrd {
namespace {

using vor::hrd::HoardStore;
using vor::hrd::KeyInfo;
using vor::hrd::ReplicateConfig;
using Keys = std::vector<std::string>;
using U64s = std::vector<uint64_t>;
using NestedU64s = std::vector<std::vector<uint64_t>>;

// Trace points of the layered transfers.
struct TracePoint {
    uint32_t id;
    const char* name;
};
// Each layered transfer has its own trace point; the id goes to both g_tracer.start and
// g_tracer.record, while the name is passed only to start.
constexpr TracePoint kTraceGetLayers{65547, "TP_HRD_PYBIND_GET_LAYERS"};
constexpr TracePoint kTracePutLayers{65539, "TP_HRD_PYBIND_PUT_LAYERS"};
constexpr TracePoint kTraceBatchGetLayers{65550, "TP_HRD_PYBIND_BATCH_GET_LAYERS"};
constexpr TracePoint kTraceBatchPutLayers{65542, "TP_HRD_PYBIND_BATCH_PUT_LAYERS"};

// Opens a trace point when tracing is on; Finish records it if tracing is on by then (the flag is
// read again: tracing may be switched while the call runs).
class TraceSpan {
public:
    // Only the id is kept, since the name is needed just when the point is started. start_ stays 0
    // when tracing was off at construction.
    explicit TraceSpan(const TracePoint& point) : id_(point.id) {
        if (hrd_tracer_enabled()) {
            g_tracer.start(point.id, point.name);
            start_ = g_tracer.now();
        }
    }
    void Finish() const {
        if (hrd_tracer_enabled()) g_tracer.record(id_, g_tracer.now() - start_, 0);
    }

private:
    uint32_t id_;
    uint64_t start_ = 0;
};

// Each integer address becomes a pointer of the same value, in the same order, and the store reads
// through it. An empty list gives an empty vector.
std::vector<void*> ToPointers(const U64s& addresses) {
    std::vector<void*> pointers;
    pointers.reserve(addresses.size());
    for (uint64_t a : addresses) pointers.push_back(reinterpret_cast<void*>(a));
    return pointers;
}

// Keeps the grouping as given: the outer index follows the key list and each inner list keeps its
// own order.
std::vector<std::vector<void*>> ToNestedPointers(const NestedU64s& addresses) {
    std::vector<std::vector<void*>> outer;
    outer.reserve(addresses.size());
    for (const U64s& inner : addresses) outer.push_back(ToPointers(inner));
    return outer;
}

// A read-only view of a Python buffer, released with the interpreter lock held (the owner of
// this object destroys it after taking the lock back).
class BufferView {
public:
    // Throws the exporter's error, or BufferError for a view whose bytes are not one contiguous
    // range (its start address would not describe them).
    explicit BufferView(const py::buffer& object) {
        // PyBUF_STRIDES lets exporters that are not C-ordered answer instead of refusing; the
        // contiguity test below then decides. A refused request leaves a Python error set, which
        // error_already_set carries out.
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            throw py::error_already_set();
        }
        // 'A' accepts either C or Fortran order; both fill buf to buf+len with no gaps.
        if (!PyBuffer_IsContiguous(&view_, 'A')) {
            // The constructor is about to throw, so the destructor will not run. The view must be
            // released here, or the exporter stays exported.
            PyBuffer_Release(&view_);
            throw py::buffer_error("buffer is not contiguous; pass a contiguous copy");
        }
        // Set only after both checks, so the destructor releases exactly the views that were
        // obtained.
        held_ = true;
    }
    // A copy would release the same view twice.
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    // The whole view in bytes, whatever its item size.
    hrd_buffer Describe() const {
        // len is the total byte count (items times item size), so four float32 items give a length
        // of 16.
        return hrd_buffer{view_.buf, HRD_MEM_HOST, 0, 0, uint64_t(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// None converts to a null record; such a call fails as a reference cast would, before the store
// is called.
template <typename T>
const T& Required(const T* record) {
    // pybind11 turns this std::runtime_error into a Python RuntimeError.
    if (record == nullptr) throw std::runtime_error("");
    return *record;
}

// The store reads records while the interpreter lock is released, when another Python thread may
// change the Python-owned original (a new preferredLocalServiceIDs list frees the old array): it
// gets a copy taken under the lock.
template <typename T>
T RequiredCopy(const T* record) {
    // Returns by value, so the record is copied here while the caller still holds the interpreter
    // lock.
    return Required(record);
}

// Memory returned by the store belongs to the caller as a byte array.
using StoreBytes = std::unique_ptr<uint8_t[]>;

py::bytes TakeBytes(const hrd_buffer& buffer) {
    // The unique_ptr frees the store's memory with delete[] when this function leaves, whether
    // py::bytes succeeds or throws. The Python object holds its own copy of the bytes.
    StoreBytes owned(static_cast<uint8_t*>(buffer.data));
    return py::bytes(reinterpret_cast<const char*>(owned.get()), buffer.length);
}

py::bytes Get(HoardStore& store, const std::string& key) {
    // Runs with the interpreter lock held, unlike the batch read.
    hrd_buffer result = store.Get(key);
    // A null result comes back as b'', so Python cannot tell it from a stored empty value.
    if (result.data == nullptr) return py::bytes();
    return TakeBytes(result);
}

py::typing::List<py::bytes> GetBatch(HoardStore& store, const Keys& keys) {
    // Built while the lock is still held, because Python objects may only be made under it. It is
    // reused for every miss below.
    py::bytes empty;
    std::vector<hrd_buffer> results;
    {
        // Only the store call runs unlocked; keys is a native vector converted by pybind11, so no
        // Python object is touched here.
        py::gil_scoped_release unlocked;
        results = store.GetBatch(keys);
    }
    // Own every returned entry first, so all are freed whatever fails below; entries beyond the
    // keys (outside the contract) are freed too.
    std::vector<StoreBytes> owned;
    owned.reserve(results.size());
    for (const hrd_buffer& r : results) owned.emplace_back(static_cast<uint8_t*>(r.data));
    py::typing::List<py::bytes> out;
    for (size_t i = 0; i < keys.size(); ++i) {
        // Missing or null entries become b'', so the list always has exactly one element per key.
        if (i >= results.size() || results[i].data == nullptr) {
            out.append(empty);
            continue;
        }
        out.append(py::bytes(reinterpret_cast<const char*>(owned[i].get()), results[i].length));
        // Frees this entry as soon as its bytes are copied, instead of keeping every store buffer
        // until the loop ends.
        owned[i].reset();
    }
    return out;
}

int32_t Put(HoardStore& store, const std::string& key, const py::buffer& buf,
            const ReplicateConfig* policy_arg) {
    // Copied before the view is taken and before the unlock, so a None policy fails before any
    // buffer is exported.
    const ReplicateConfig policy = RequiredCopy(policy_arg);
    // Declared before unlocked, so it is destroyed after the lock is taken back. The buffer stays
    // exported, and its memory in place, for the whole store call.
    BufferView view(buf);
    const hrd_buffer buffer = view.Describe();
    // Releases the lock for the rest of the function. On return the lock is retaken first, and
    // only then is the view released.
    py::gil_scoped_release unlocked;
    return store.Put(key, buffer, policy);
}

int32_t PutBatch(HoardStore& store, const Keys& keys, const std::vector<py::buffer>& values,
                 const ReplicateConfig* policy_arg) {
    const ReplicateConfig policy = RequiredCopy(policy_arg);
    std::vector<std::unique_ptr<BufferView>> views;
    std::vector<hrd_buffer> buffers;
    views.reserve(values.size());
    buffers.reserve(values.size());
    for (const py::buffer& value : values) {
        // If a value is not a contiguous buffer, the views taken so far are released as views
        // unwinds, with the lock still held.
        views.push_back(std::make_unique<BufferView>(value));
        buffers.push_back(views.back()->Describe());
    }
    // keys and buffers are matched by position in the store call.
    py::gil_scoped_release unlocked;
    return store.PutBatch(keys, buffers, policy);
}

uint32_t GetLocalServiceId(HoardStore& store) {
    // This start value, the largest uint32_t, is what Python sees if the store leaves id
    // unwritten, because the store's status is discarded.
    uint32_t id = 4294967295u;
    py::gil_scoped_release unlocked;
    (void)store.GetLocalServiceId(id);
    return id;
}

std::shared_ptr<KeyInfo> GetKeyInfo(HoardStore& store, const std::string& key, uint32_t flag) {
    KeyInfo info;
    {
        py::gil_scoped_release unlocked;
        // The KeyInfo is built unlocked; it is wrapped in a shared_ptr under the lock, matching
        // the holder type KeyInfo is registered with.
        info = store.GetKeyInfo(key, flag);
    }
    return std::make_shared<KeyInfo>(std::move(info));
}

std::vector<std::shared_ptr<KeyInfo>> BatchGetKeyInfo(HoardStore& store, const Keys& keys,
                                                      uint32_t flag) {
    std::vector<KeyInfo> infos;
    {
        py::gil_scoped_release unlocked;
        infos = store.BatchGetKeyInfo(keys, flag);
    }
    std::vector<std::shared_ptr<KeyInfo>> out;
    out.reserve(infos.size());
    // Each info is moved, not copied, into its own shared_ptr, in the order the store returned
    // them.
    for (KeyInfo& info : infos) out.push_back(std::make_shared<KeyInfo>(std::move(info)));
    return out;
}

std::vector<int32_t> BatchGetInto(HoardStore& store, const Keys& keys, const U64s& addresses,
                                  const U64s& sizes, int32_t direct) {
    const std::vector<void*> pointers = ToPointers(addresses);
    py::gil_scoped_release unlocked;
    // direct arrives as a plain int and is cast to smem_bm_copy_type as given.
    return store.BatchGetInto(keys, pointers, sizes, smem_bm_copy_type(direct));
}

std::vector<int32_t> BatchPutFrom(HoardStore& store, const Keys& keys, const U64s& addresses,
                                  const U64s& sizes, int32_t direct,
                                  const ReplicateConfig* policy_arg) {
    const ReplicateConfig policy = RequiredCopy(policy_arg);
    const std::vector<void*> pointers = ToPointers(addresses);
    py::gil_scoped_release unlocked;
    return store.BatchPutFrom(keys, pointers, sizes, smem_bm_copy_type(direct), policy);
}

int32_t GetIntoLayers(HoardStore& store, const std::string& key, const U64s& addresses,
                      const U64s& sizes, int32_t direct) {
    // Opened under the lock, so the span covers the pointer conversion as well as the store call.
    TraceSpan trace(kTraceGetLayers);
    const std::vector<void*> pointers = ToPointers(addresses);
    py::gil_scoped_release unlocked;
    const int32_t status = store.GetIntoLayers(key, pointers, sizes, smem_bm_copy_type(direct));
    // Recorded before unlocked is destroyed, so the span ends when the store returns, not when the
    // lock is retaken.
    trace.Finish();
    return status;
}

std::vector<int32_t> BatchGetIntoLayers(HoardStore& store, const Keys& keys,
                                        const NestedU64s& addresses, const NestedU64s& sizes,
                                        int32_t direct) {
    TraceSpan trace(kTraceBatchGetLayers);
    const auto pointers = ToNestedPointers(addresses);
    std::vector<int32_t> statuses;
    {
        py::gil_scoped_release unlocked;
        statuses = store.BatchGetIntoLayers(keys, pointers, sizes, smem_bm_copy_type(direct));
        // Inside the unlocked block, so the recorded time excludes taking the lock back.
        trace.Finish();
    }
    return statuses;
}

int32_t PutFromLayers(HoardStore& store, const std::string& key, const U64s& addresses,
                      const U64s& sizes, int32_t direct, const ReplicateConfig* policy_arg) {
    // The policy is checked first, so a None policy throws before any trace point is opened.
    const ReplicateConfig policy = RequiredCopy(policy_arg);
    TraceSpan trace(kTracePutLayers);
    const std::vector<void*> pointers = ToPointers(addresses);
    py::gil_scoped_release unlocked;
    const int32_t status =
        store.PutFromLayers(key, pointers, sizes, smem_bm_copy_type(direct), policy);
    trace.Finish();
    return status;
}

std::vector<int32_t> BatchPutFromLayers(HoardStore& store, const Keys& keys,
                                        const NestedU64s& addresses, const NestedU64s& sizes,
                                        int32_t direct, const ReplicateConfig* policy_arg) {
    const ReplicateConfig policy = RequiredCopy(policy_arg);
    TraceSpan trace(kTraceBatchPutLayers);
    const auto pointers = ToNestedPointers(addresses);
    std::vector<int32_t> statuses;
    {
        py::gil_scoped_release unlocked;
        statuses =
            store.BatchPutFromLayers(keys, pointers, sizes, smem_bm_copy_type(direct), policy);
        trace.Finish();
    }
    return statuses;
}

int32_t BatchCopy(HoardStore& store, const U64s& globals, const U64s& locals, const U64s& sizes,
                  int32_t direct) {
    // The three lists are read pairwise by index, so any length mismatch returns -1 without
    // calling the store.
    if (globals.size() != locals.size() || globals.size() != sizes.size()) return -1;
    const std::vector<void*> global_pointers = ToPointers(globals);
    const std::vector<void*> local_pointers = ToPointers(locals);
    py::gil_scoped_release unlocked;
    return store.BatchCopy(global_pointers, local_pointers, sizes, smem_bm_copy_type(direct));
}

// One flat copy: each key's pieces lie end to end from its global address, in list order.
int32_t BatchCopyLayers(HoardStore& store, const U64s& globals, const NestedU64s& locals,
                        const NestedU64s& sizes, int32_t direct) {
    // Mismatched outer lengths return -1, the same as BatchCopy.
    if (globals.size() != locals.size() || globals.size() != sizes.size()) return -1;
    std::vector<void*> flat_globals;
    std::vector<void*> flat_locals;
    U64s flat_sizes;
    for (size_t i = 0; i < globals.size(); ++i) {
        // Every piece needs its size; a short size list would leave pieces without one.
        if (sizes[i].size() < locals[i].size()) return -1;
        // For example, global 1000 with sizes [16, 32] and two locals gives pieces at 1000 and
        // 1016. Sizes past the count of locals are ignored.
        uint64_t address = globals[i];
        for (size_t j = 0; j < locals[i].size(); ++j) {
            flat_sizes.push_back(sizes[i][j]);
            flat_locals.push_back(reinterpret_cast<void*>(locals[i][j]));
            flat_globals.push_back(reinterpret_cast<void*>(address));
            address += sizes[i][j];
        }
    }
    py::gil_scoped_release unlocked;
    // All keys' pieces go in one store call.
    return store.BatchCopy(flat_globals, flat_locals, flat_sizes, smem_bm_copy_type(direct));
}

std::vector<int32_t> BatchWriteFinish(HoardStore& store, const Keys& keys,
                                      const std::vector<int32_t>& results) {
    // A length mismatch gives -1 for every key, and the store is told about none of them.
    if (keys.size() != results.size()) return std::vector<int32_t>(keys.size(), -1);
    py::gil_scoped_release unlocked;
    return store.BatchWriteFinish(keys, results);
}

}  // namespace

void RegisterDistributedObjectStore(py::module_& m) {
    using Store = HoardStore;
    using Release = py::call_guard<py::gil_scoped_release>;
    // No holder type is given, so instances use pybind11's default std::unique_ptr holder.
    py::class_<Store> c(m, "DistributedObjectStore");
    c.def(py::init<>());
    c.def(
        "setup",
        [](Store& s, const local_config* config) {
            // Follows the same copy-under-lock rule as the policies, applied to the local
            // configuration.
            const local_config record = RequiredCopy(config);
            py::gil_scoped_release unlocked;
            return s.Setup(record);
        },
        py::arg("config"),
          PYHRD_DOC("Setup local configuration"));
    // Release() drops the interpreter lock only around the bound call, after pybind11 has
    // converted the arguments into native values.
    c.def("init", &Store::Init, py::arg("device_id"), py::arg("init_bm") = true, Release());
    // Has no Release(), so close runs holding the interpreter lock.
    c.def("close", &Store::Close);
    // The default ReplicateConfig() is converted to a Python object here, so
    // RegisterReplicateConfig must already have run; the module's registration order ensures this.
    c.def("put", &Put, py::arg("key"), py::arg("buf"),
          py::arg("replicateConfig") = ReplicateConfig());
    c.def("put_batch", &PutBatch, py::arg("keys"), py::arg("values"),
          py::arg("replicateConfig") = ReplicateConfig());
    // Get never releases the lock, unlike get_batch.
    c.def("get", &Get);
    c.def("remove", &Store::Remove, Release());
    c.def("remove_batch", &Store::RemoveBatch, Release());
    c.def("remove_all", &Store::RemoveAll, Release());
    c.def("is_exist", &Store::IsExist, Release());
    c.def("batch_is_exist", &Store::BatchIsExist, py::arg("keys"), Release(),
          PYHRD_DOC("Check if multiple objects exist. Returns list of results: 1 if exists, 0 if "
                    "not exists, -1 if error"));
    // flag defaults to 1 and goes to the store unchanged.
    c.def("get_key_info", &GetKeyInfo, py::arg("key"), py::arg("flag") = 1u);
    c.def("batch_get_key_info", &BatchGetKeyInfo, py::arg("keys"), py::arg("flag") = 1u);
    c.def("batch_add_lease", &Store::BatchAddLease, py::arg("keys"),
          py::arg("leaseTtlMs") = uint64_t{0}, Release());
    c.def("batch_remove_lease", &Store::BatchRemoveLease, py::arg("keys"), Release());
    c.def("get_local_service_id", &GetLocalServiceId, PYHRD_DOC("Get local serviceId"));

    c.def("register_buffer", &Store::RegisterBuffer, py::arg("buffer_ptr"), py::arg("size"),
          Release(), PYHRD_DOC("Register a memory buffer for direct access operations"));
    c.def("unregister_buffer", &Store::UnRegisterBuffer, py::arg("buffer_ptr"), py::arg("size"),
          Release(), PYHRD_DOC("UnRegister a memory buffer for direct access operations"));
    c.def(
        "get_into",
        [](Store& s, const std::string& key, uint64_t address, uint64_t size, int32_t direct) {
            // The address is passed as the integer itself. Release() can cover this call because
            // no record needs copying under the lock.
            return s.GetInto(key, address, size, smem_bm_copy_type(direct));
        },
        py::arg("key"), py::arg("buffer_ptr"), py::arg("size"),
        py::arg("direct") = int32_t{SMEM_BM_COPY_G2L}, Release(),
        PYHRD_DOC("Get object data directly into a pre-allocated buffer"));
    c.def("batch_get_into", &BatchGetInto, py::arg("keys"), py::arg("buffer_ptrs"),
          py::arg("sizes"), py::arg("direct") = int32_t{SMEM_BM_COPY_G2L},
          PYHRD_DOC("Get object data directly into pre-allocated buffers for multiple keys"));
    c.def(
        "put_from",
        [](Store& s, const std::string& key, uint64_t address, uint64_t size, int32_t direct,
           const ReplicateConfig* policy_arg) {
            // The copy needs the lock, so the lambda releases by hand instead of through
            // Release().
            const ReplicateConfig policy = RequiredCopy(policy_arg);
            py::gil_scoped_release unlocked;
            return s.PutFrom(key, address, size, smem_bm_copy_type(direct), policy);
        },
        py::arg("key"), py::arg("buffer_ptr"), py::arg("size"),
        py::arg("direct") = int32_t{SMEM_BM_COPY_L2G},
        py::arg("replicateConfig") = ReplicateConfig(),
        PYHRD_DOC("Put object data directly from a pre-allocated buffer"));
    c.def("batch_put_from", &BatchPutFrom, py::arg("keys"), py::arg("buffer_ptrs"),
          py::arg("sizes"), py::arg("direct") = int32_t{SMEM_BM_COPY_L2G},
          py::arg("replicateConfig") = ReplicateConfig(),
          PYHRD_DOC("Put object data directly from pre-allocated buffers for multiple keys"));

    // The layered calls release the lock themselves, and only around the store call.
    c.def("get_into_layers", &GetIntoLayers, py::arg("key"), py::arg("buffer_ptrs"),
          py::arg("sizes"), py::arg("direct") = int32_t{SMEM_BM_COPY_G2L});
    c.def("batch_get_into_layers", &BatchGetIntoLayers, py::arg("keys"), py::arg("buffer_ptrs"),
          py::arg("sizes"), py::arg("direct") = int32_t{SMEM_BM_COPY_G2L});
    c.def("put_from_layers", &PutFromLayers, py::arg("key"), py::arg("buffer_ptrs"),
          py::arg("sizes"), py::arg("direct") = int32_t{SMEM_BM_COPY_L2G},
          py::arg("replicateConfig") = ReplicateConfig());
    c.def("batch_put_from_layers", &BatchPutFromLayers, py::arg("keys"), py::arg("buffer_ptrs"),
          py::arg("sizes"), py::arg("direct") = int32_t{SMEM_BM_COPY_L2G},
          py::arg("replicateConfig") = ReplicateConfig());

    c.def(
        "batch_alloc",
        [](Store& s, const Keys& keys, const U64s& sizes, uint16_t media, uint64_t lease) {
            // sizes pairs with keys by index. media and lease go to the store as given, with
            // defaults 1 and 0.
            return s.BatchAlloc(keys, sizes, media, lease);
        },
        py::arg("keys"), py::arg("sizes"), py::arg("media") = uint16_t{1},
        py::arg("leaseTtlMs") = uint64_t{0}, Release());
    // gva_ptrs arrives as globals and buffer_ptrs as locals.
    c.def("batch_copy", &BatchCopy, py::arg("gva_ptrs"), py::arg("buffer_ptrs"), py::arg("sizes"),
          py::arg("direct") = int32_t{SMEM_BM_COPY_L2G_RAW});
    // Has the same default direction as batch_copy, SMEM_BM_COPY_L2G_RAW.
    c.def("batch_copy_layers", &BatchCopyLayers, py::arg("gva_ptrs"), py::arg("buffer_ptrs"),
          py::arg("sizes"), py::arg("direct") = int32_t{SMEM_BM_COPY_L2G_RAW});
    c.def("batch_write_finish", &BatchWriteFinish, py::arg("keys"), py::arg("res"),
          PYHRD_DOC("Notify meta service that the writes for the given keys are finished. res is "
                    "per-key write result (0=OK, non-zero=FAIL). Returns per-key meta service "
                    "update result."));

    // Registered after the class body.
    c.def("get_batch", &GetBatch);
}

}  // namespace pyhrd
