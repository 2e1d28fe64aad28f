// The _pyhrd module: registers its six classes in order. It keeps no state of its own besides the
// meta service object.
#include "binding_common.h"

// A test copy of the module is built for another interpreter version, to show the import check.
#ifdef PYHRD_TEST_EXPECTED_PY_MINOR
#undef PY_MINOR_VERSION
#define PY_MINOR_VERSION PYHRD_TEST_EXPECTED_PY_MINOR
#endif

PYBIND11_MODULE(_pyhrd, m) {
    pyhrd::RegisterKeyInfo(m);
    pyhrd::RegisterReplicateConfig(m);
    pyhrd::RegisterLocalConfig(m);
    pyhrd::RegisterMetaConfig(m);
    pyhrd::RegisterMetaService(m);
    pyhrd::RegisterDistributedObjectStore(m);
}
