// LocalConfig: the store client's configuration record.
#include <memory>

#include "binding_common.h"
#include "hoard/hoard_store.h"
#include "record_properties.h"

namespace pyhrd {

// Every text field of local_config is exposed through PYHRD_TEXT_PROPERTY and every numeric or
// flag field through PYHRD_VALUE_PROPERTY. The Python names match the record's field names.
void RegisterLocalConfig(py::module_& m) {
    using R = local_config;
    // There is no holder type in the template arguments, so pybind11's default std::unique_ptr
    // holder is used. InitialisedCaster checks whether that holder was constructed to refuse
    // objects made without __init__.
    py::class_<R> c(m, "LocalConfig", PYHRD_DOC("Local configuration for hoard client."));
    // The factory copies the record from create_default_local_config(), so a new Python object
    // starts from the library's defaults and not from a zeroed record.
    c.def(py::init([] { return std::make_unique<R>(create_default_local_config()); }),
          PYHRD_DOC("Default constructor. Initializes with default values."));
    PYHRD_TEXT_PROPERTY(c, R, meta_service_url, PYHRD_DOC("Meta service start-up url."));
    PYHRD_TEXT_PROPERTY(c, R, config_store_url, PYHRD_DOC("Config store url."));
    PYHRD_TEXT_PROPERTY(c, R, backend_id, PYHRD_DOC("Backend identity for kv_event, e.g. pod IP."));
    PYHRD_TEXT_PROPERTY(c, R, log_level, PYHRD_DOC("Log level: debug, info, warn, error."));
    PYHRD_VALUE_PROPERTY(c, R, world_size, PYHRD_DOC("The maximum supported rank count."));
    PYHRD_TEXT_PROPERTY(
        c, R, protocol,
        PYHRD_DOC2(
            "Data transfer protocol: host_rdma, host_urma, host_tcp, host_shm, device_rdma, "
            "device_urma,",
            "device_uboe, device_sdma."));
    PYHRD_TEXT_PROPERTY(c, R, kite_url, PYHRD_DOC("KITE URL for RDMA network."));
    PYHRD_TEXT_PROPERTY(c, R, dram_size,
                        PYHRD_DOC("DRAM space usage, supports formats like 1GB, 2MB, etc."));
    PYHRD_TEXT_PROPERTY(c, R, hbm_size, PYHRD_DOC("HBM space usage."));
    PYHRD_TEXT_PROPERTY(c, R, max_dram_size,
                        PYHRD_DOC("The MAX size of dram_size in all local processes."));
    PYHRD_TEXT_PROPERTY(c, R, max_hbm_size,
                        PYHRD_DOC("The MAX size of hbm_size in all local processes."));
    PYHRD_VALUE_PROPERTY(c, R, client_retry_milliseconds,
                         PYHRD_DOC("The total retry duration when client requests meta service."));
    PYHRD_VALUE_PROPERTY(c, R, client_timeout_seconds,
                         PYHRD_DOC("Client request timeout in seconds."));
    PYHRD_VALUE_PROPERTY(c, R, read_thread_pool_size, PYHRD_DOC("Read thread pool size."));
    PYHRD_VALUE_PROPERTY(c, R, write_thread_pool_size, PYHRD_DOC("Write thread pool size."));
    PYHRD_VALUE_PROPERTY(c, R, aggregate_io, PYHRD_DOC("Enable read/write aggregate."));
    PYHRD_VALUE_PROPERTY(c, R, aggregate_num, PYHRD_DOC("Aggregate number."));
    // The same helper call is used by MetaConfig, so both records expose the config store's TLS
    // settings under the same property names.
    AddTlsProperties(c, PYHRD_DOC("Enable TLS for config_store."));
    PYHRD_VALUE_PROPERTY(c, R, kite_tls_enable, PYHRD_DOC("Enable TLS for KITE."));
    // The KITE TLS file fields are registered with the kite_ field prefix and the "KITE "
    // docstring prefix. The decrypter path below is a separate text field.
    PYHRD_TLS_FILE_PROPERTIES(c, R, kite_, "KITE ");
    PYHRD_TEXT_PROPERTY(c, R, kite_tls_decrypter_path,
                        PYHRD_DOC("KITE TLS decrypter library path."));
    // The record's text forms are built from local_config_to_string. The call comes last, after
    // every property is registered.
    AddTextForms(c, &local_config_to_string);
}

}  // namespace pyhrd
