// Conventions shared by every class of the _pyhrd module: docstring layout and the rule for the
// fixed-capacity text fields of the configuration records.
#ifndef PYHRD_BINDING_COMMON_H
#define PYHRD_BINDING_COMMON_H

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "initialised_caster.h"

// Docstrings are indented blocks: a leading newline, the text indented, a closing newline and
// indentation (inspect.cleandoc gives back the text).
#define PYHRD_DOC(line) "\n        " line "\n    "
#define PYHRD_DOC2(first, second) "\n        " first "\n        " second "\n    "

namespace pyhrd {

namespace py = pybind11;

// Writes at most K - 1 bytes of value and a NUL behind them; longer values are cut by bytes,
// silently. Bytes of the field after the NUL keep what they held.
template <std::size_t K>
void WriteTextField(char (&field)[K], const std::string& value) {
    const std::size_t n = std::min(value.size(), K - 1);
    std::memcpy(field, value.data(), n);
    field[n] = '\0';
}

// The field's bytes up to the first NUL, decoded as UTF-8 (UnicodeDecodeError when they are not).
template <std::size_t K>
py::str ReadTextField(const char (&field)[K]) {
    return py::str(field, strnlen(field, K));
}

// Registration of each class group, in the module's registration order.
void RegisterKeyInfo(py::module_& m);
void RegisterReplicateConfig(py::module_& m);
void RegisterLocalConfig(py::module_& m);
void RegisterMetaConfig(py::module_& m);
void RegisterMetaService(py::module_& m);
void RegisterDistributedObjectStore(py::module_& m);

}  // namespace pyhrd

#endif  // PYHRD_BINDING_COMMON_H
