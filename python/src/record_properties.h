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

// The certificate and key files of one TLS setting: fields prefix##tls_..., docstrings opening
// with label (a string literal ending in a space, or empty).
#define PYHRD_TLS_FILE_PROPERTIES(cls, Record, prefix, label)                                     \
    PYHRD_TEXT_PROPERTY(cls, Record, prefix##tls_ca_path,                                         \
                        PYHRD_DOC(label "TLS CA certificate path."));                             \
    PYHRD_TEXT_PROPERTY(cls, Record, prefix##tls_ca_crl_path,                                     \
                        PYHRD_DOC(label "TLS CA CRL path."));                                     \
    PYHRD_TEXT_PROPERTY(cls, Record, prefix##tls_cert_path,                                       \
                        PYHRD_DOC(label "TLS certificate path."));                                \
    PYHRD_TEXT_PROPERTY(cls, Record, prefix##tls_key_path, PYHRD_DOC(label "TLS key path."));     \
    PYHRD_TEXT_PROPERTY(cls, Record, prefix##tls_key_pass_path,                                   \
                        PYHRD_DOC(label "TLS key passphrase path."))

namespace pyhrd {

// The TLS fields of the meta service channel and of the config store, named and documented alike
// in the client's and the meta service's records, but for the config store flag's docstring.
template <typename R>
void AddTlsProperties(py::class_<R>& c, const char* config_store_tls_enable_doc) {
    PYHRD_VALUE_PROPERTY(c, R, tls_enable, PYHRD_DOC("Enable TLS for metaservice."));
    PYHRD_TLS_FILE_PROPERTIES(c, R, , "");
    PYHRD_TEXT_PROPERTY(c, R, tls_package_path, PYHRD_DOC("TLS package path."));
    PYHRD_TEXT_PROPERTY(c, R, tls_decrypter_path, PYHRD_DOC("TLS decrypter library path."));
    PYHRD_VALUE_PROPERTY(c, R, config_store_tls_enable, config_store_tls_enable_doc);
    PYHRD_TLS_FILE_PROPERTIES(c, R, config_store_, "Config store ");
    PYHRD_TEXT_PROPERTY(c, R, config_store_tls_package_path,
                        PYHRD_DOC("Config store TLS package path."));
    PYHRD_TEXT_PROPERTY(c, R, config_store_tls_decrypter_path,
                        PYHRD_DOC("Config store TLS decrypter library path."));
}

// str(), __str__ and __repr__: the record's text form as to_text(record) writes it.
template <typename R, typename ToText>
void AddTextForms(py::class_<R>& c, ToText to_text) {
    auto text = [to_text](const R& r) {
        const std::string s = to_text(r);
        return py::str(s.data(), s.size());
    };
    const char* doc = PYHRD_DOC("Returns a string representation of all member variables.");
    c.def("str", text, doc);
    c.def("__str__", text, doc);
    c.def("__repr__", text, doc);
}

}  // namespace pyhrd

#endif  // PYHRD_RECORD_PROPERTIES_H
