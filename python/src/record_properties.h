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

#endif  // PYHRD_RECORD_PROPERTIES_H
