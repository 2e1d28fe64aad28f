#ifndef TROVE_KVC_TROVE_KVC_OPERATION_H
#define TROVE_KVC_TROVE_KVC_OPERATION_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "utils/trove_export.h"

namespace vor::trove {

// Entry functions: bring the library up and down and forward each request to the KvOperation.
// Keys arrive validated (1 to 255 bytes); `reserved` is accepted and ignored.
TROVE_EXPORT int32_t KvcOperationInit(int32_t deviceId);
// Held for a whole init or exit (KvcExit takes it itself); waits, with an INFO line, while another
// one runs. Exits are bounded, so the wait is too.
TROVE_EXPORT std::unique_lock<std::mutex> KvcLifecycleLock();
TROVE_EXPORT void KvcExit();

TROVE_EXPORT int32_t KvcPutData(const std::string &key, const void *value, uint64_t length, uint32_t reserved);
TROVE_EXPORT int32_t KvcGetData(const std::string &key, void *buffer, uint64_t length, uint32_t reserved);
TROVE_EXPORT int32_t KvcDeleteKey(const std::string &key, uint32_t reserved);
TROVE_EXPORT bool KvcExistKey(const std::string &key, uint32_t reserved);
TROVE_EXPORT int32_t KvcGetKeyLength(const std::string &key, uint32_t &length, uint32_t reserved);

TROVE_EXPORT int32_t KvcBatchPutData(const std::vector<std::string> &keys, const std::vector<void *> &values,
                                     const std::vector<uint64_t> &lengths, std::vector<int32_t> &results,
                                     uint32_t reserved);
TROVE_EXPORT int32_t KvcBatchExistKey(const std::vector<std::string> &keys, bool *exists, uint32_t reserved);
TROVE_EXPORT int32_t KvcBatchGetData(const std::vector<std::string> &keys, void **values,
                                     const std::vector<uint64_t> &lengths, std::vector<int32_t> &results,
                                     uint32_t reserved);
TROVE_EXPORT int32_t KvcBatchDeleteKey(const std::vector<std::string> &keys, std::vector<int32_t> &results,
                                       uint32_t reserved);
TROVE_EXPORT int32_t KvcBatchGetLengthKey(const std::vector<std::string> &keys, std::vector<uint32_t> &lengths,
                                          std::vector<int32_t> &results, uint32_t reserved);
// Gives engine buffers of a batch get back (cache id 1); the engine's status as is.
TROVE_EXPORT int32_t KvcBatchFreeGetAddress(void **addresses, uint32_t count);
// As KvcBatchFreeGetAddress, without the admission check: for the library's own releases, which exit
// waits for itself before it unloads the engine.
int32_t KvcFreeEngineBuffers(void **addresses, uint32_t count);

}  // namespace vor::trove

#endif  // TROVE_KVC_TROVE_KVC_OPERATION_H
