// ReplicateConfig (the replica policy of writes) and KeyInfo (where a stored key lies).
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "binding_common.h"
#include "hoard/hoard_store.h"

namespace pyhrd {
namespace {

using vor::hrd::KeyInfo;
using vor::hrd::ReplicateConfig;

// Every element is followed by a comma, so an empty list writes only the label and [3] writes
// "3,".
template <typename T>
void AppendList(std::string& out, const char* label, const std::vector<T>& values) {
    out += label;
    for (const T& v : values) {
        out += std::to_string(v);
        out += ',';
    }
}

// "loc:0,1, type:0,0, gva:4096,8192, blobNum:2, size:1024": every element followed by a comma.
std::string KeyInfoText(const KeyInfo& info) {
    std::string out;
    AppendList(out, "loc:", info.GetLocList());
    AppendList(out, " type:", info.GetTypeList());
    AppendList(out, " gva:", info.GetGvaList());
    out += " blobNum:" + std::to_string(info.GetBlobNum());
    out += ", size:" + std::to_string(info.GetSize());
    return out;
}

}  // namespace

void RegisterKeyInfo(py::module_& m) {
    // The shared_ptr holder matches the shared_ptr<KeyInfo> values the store bindings return. Each
    // getter returns a converted copy of a list.
    py::class_<KeyInfo, std::shared_ptr<KeyInfo>>(m, "KeyInfo")
        .def("size", [](const KeyInfo& k) { return k.GetSize(); })
        .def("loc_list", [](const KeyInfo& k) { return k.GetLocList(); })
        .def("type_list", [](const KeyInfo& k) { return k.GetTypeList(); })
        .def("gva_list", [](const KeyInfo& k) { return k.GetGvaList(); })
        .def("__str__", [](const KeyInfo& k) { return KeyInfoText(k); })
        .def("__repr__", [](const KeyInfo& k) { return KeyInfoText(k); });
}

void RegisterReplicateConfig(py::module_& m) {
    // Every getter hands back a new Python object, so changing an element of the returned list
    // leaves the record unchanged. pybind11 rejects a replicaNum outside the uint16_t range during
    // conversion.
    py::class_<ReplicateConfig>(m, "ReplicateConfig",
                                PYHRD_DOC("Configuration for replica allocation policy."))
        .def(py::init<>())
        .def_property(
            "replicaNum", [](const ReplicateConfig& c) { return c.replicaNum; },
            [](ReplicateConfig& c, uint16_t value) { c.replicaNum = value; },
            PYHRD_DOC("Less than or equal to 8."))
        .def_property(
            "preferredLocalServiceIDs",
            [](const ReplicateConfig& c) { return c.preferredLocalServiceIDs; },
            [](ReplicateConfig& c, std::vector<int32_t> ids) {
                // Replaces the whole vector and frees the old storage. This is why the store
                // bindings copy a ReplicateConfig before releasing the lock.
                c.preferredLocalServiceIDs = std::move(ids);
            },
            PYHRD_DOC2(
                "List of instance IDs for forced storage. The values in the list must be unique,",
                "and the list size must be equal to replicaNum."));
}

}  // namespace pyhrd
