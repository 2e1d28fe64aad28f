// MetaService: runs the store's meta service inside this Python process.
#include "binding_common.h"
#include "hoard/hoard_store.h"

namespace pyhrd {
namespace {

// The one process object for the life of the process: zero-filled static storage, never
// constructed or destroyed by the module (the class holds no data).
vor::hrd::HrdMetaServiceProcess g_meta_process;

}  // namespace

void RegisterMetaService(py::module_& m) {
    py::class_<vor::hrd::HrdMetaServiceProcess>(
        m, "MetaService", PYHRD_DOC("Class for hoard meta service process."))
        .def_static(
            "setup",
            [](const hrd_meta_service_config_t& config) { return g_meta_process.Setup(config); },
            py::arg("config").none(false), PYHRD_DOC("Set meta service startup config."))
        .def_static(
            "main", [] { return g_meta_process.MainForPython(); },
            py::call_guard<py::gil_scoped_release>(),
            PYHRD_DOC("Start the meta service process directly. This is a blocking call."));
}

}  // namespace pyhrd
