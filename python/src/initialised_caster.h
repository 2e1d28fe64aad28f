// Every class of the module refuses an instance whose C++ object was never made: an object made by
// Class.__new__(Class) without __init__ holds no C++ object (pybind11 would hand out uninitialised
// memory for it), and a method, property or argument that received it would read garbage or
// crash. The casters of the module's classes check that the instance's holder was constructed and
// raise a TypeError naming the class otherwise. (None, where a method accepts it, is still passed
// on as a null pointer.)
#ifndef PYHRD_INITIALISED_CASTER_H
#define PYHRD_INITIALISED_CASTER_H

#include <pybind11/pybind11.h>

#include <string>

#include "hoard/hoard_store.h"

namespace pyhrd {

template <typename T>
class InitialisedCaster : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        // The object's real type, not isinstance(): that honours a __class__ attribute, so a mock
        // or any object that only claims the class would be read as a pybind11 instance.
        auto *tinfo = pybind11::detail::get_type_info(typeid(T));
        if (src && tinfo != nullptr && PyType_IsSubtype(Py_TYPE(src.ptr()), tinfo->type)) {
            auto *inst = reinterpret_cast<pybind11::detail::instance *>(src.ptr());
            const auto holder = inst->get_value_and_holder(tinfo);
            if (!holder.holder_constructed()) {
                throw pybind11::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                                           " object is not initialised: it was made by __new__ "
                                           "without __init__");
            }
        }
        return pybind11::detail::type_caster_base<T>::load(src, convert);
    }
};

}  // namespace pyhrd

#define PYHRD_INITIALISED_CASTER(T)                                                             \
    namespace pybind11::detail {                                                                \
    template <>                                                                                 \
    class type_caster<T> : public ::pyhrd::InitialisedCaster<T> {};                             \
    }

PYHRD_INITIALISED_CASTER(vor::hrd::KeyInfo)
PYHRD_INITIALISED_CASTER(vor::hrd::ReplicateConfig)
PYHRD_INITIALISED_CASTER(local_config)
PYHRD_INITIALISED_CASTER(hrd_meta_service_config_t)
PYHRD_INITIALISED_CASTER(vor::hrd::HrdMetaServiceProcess)
PYHRD_INITIALISED_CASTER(vor::hrd::HoardStore)

#endif  // PYHRD_INITIALISED_CASTER_H
