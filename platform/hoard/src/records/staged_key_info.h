// The key record staged by tests for a store without connection (hrd_test_stage_key_info).
#ifndef HOARD_RECORDS_STAGED_KEY_INFO_H
#define HOARD_RECORDS_STAGED_KEY_INFO_H

#include "hoard/hoard_store.h"

namespace vor::hrd {

// True and a copy of the staged record in out when one is staged.
bool CopyStagedKeyInfo(KeyInfo& out);

}  // namespace vor::hrd

#endif  // HOARD_RECORDS_STAGED_KEY_INFO_H
