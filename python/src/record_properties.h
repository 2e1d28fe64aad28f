// Property helpers for the flat configuration records: text fields by the fixed-capacity rule,
// integers range-checked by pybind11 for the field's own width, flags as bool.
#ifndef PYHRD_RECORD_PROPERTIES_H
#define PYHRD_RECORD_PROPERTIES_H

#include <string>

#include "binding_common.h"

#define PYHRD_TEXT_PROPERTY(cls, Record, field, doc)                                            \
    cls.def_property(                                                                           \
        #field, [](const Record& r) { return ::pyhrd::ReadTextField(r.field); },                \
        [](Record& r, const std::string& value) { ::pyhrd::WriteTextField(r.field, value); },   \
        doc)

#define PYHRD_VALUE_PROPERTY(cls, Record, field, doc)                                           \
    cls.def_property(                                                                           \
        #field, [](const Record& r) { return r.field; },                                        \
        [](Record& r, decltype(Record::field) value) { r.field = value; }, doc)

namespace pyhrd {

// The TLS fields of the meta service channel and of the config store, named and documented alike
// in the client's and the meta service's records, but for the config store flag's docstring.
template <typename R>
void AddTlsProperties(py::class_<R>& c, const char* config_store_tls_enable_doc) {
    PYHRD_VALUE_PROPERTY(c, R, tls_enable, PYHRD_DOC("Enable TLS for metaservice."));
    PYHRD_TEXT_PROPERTY(c, R, tls_ca_path, PYHRD_DOC("TLS CA certificate path."));
    PYHRD_TEXT_PROPERTY(c, R, tls_ca_crl_path, PYHRD_DOC("TLS CA CRL path."));
    PYHRD_TEXT_PROPERTY(c, R, tls_cert_path, PYHRD_DOC("TLS certificate path."));
    PYHRD_TEXT_PROPERTY(c, R, tls_key_path, PYHRD_DOC("TLS key path."));
    PYHRD_TEXT_PROPERTY(c, R, tls_key_pass_path, PYHRD_DOC("TLS key passphrase path."));
    PYHRD_TEXT_PROPERTY(c, R, tls_package_path, PYHRD_DOC("TLS package path."));
    PYHRD_TEXT_PROPERTY(c, R, tls_decrypter_path, PYHRD_DOC("TLS decrypter library path."));
    PYHRD_VALUE_PROPERTY(c, R, config_store_tls_enable, config_store_tls_enable_doc);
    PYHRD_TEXT_PROPERTY(c, R, config_store_tls_ca_path,
                        PYHRD_DOC("Config store TLS CA certificate path."));
    PYHRD_TEXT_PROPERTY(c, R, config_store_tls_ca_crl_path,
                        PYHRD_DOC("Config store TLS CA CRL path."));
    PYHRD_TEXT_PROPERTY(c, R, config_store_tls_cert_path,
                        PYHRD_DOC("Config store TLS certificate path."));
    PYHRD_TEXT_PROPERTY(c, R, config_store_tls_key_path, PYHRD_DOC("Config store TLS key path."));
    PYHRD_TEXT_PROPERTY(c, R, config_store_tls_key_pass_path,
                        PYHRD_DOC("Config store TLS key passphrase path."));
    PYHRD_TEXT_PROPERTY(c, R, config_store_tls_package_path,
                        PYHRD_DOC("Config store TLS package path."));
    PYHRD_TEXT_PROPERTY(c, R, config_store_tls_decrypter_path,
                        PYHRD_DOC("Config store TLS decrypter library path."));
}

}  // namespace pyhrd

#endif  // PYHRD_RECORD_PROPERTIES_H
