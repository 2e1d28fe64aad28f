/*
 * Keeps one process-wide KeyInfo record that tests stage through the C entry points and that
 * CopyStagedKeyInfo hands out by copy. One mutex guards the staged flag and the record together,
 * so a reader never sees the flag set with a half-written record. Staging builds the new record
 * before taking the lock and moves it in; clearing drops the flag and resets the record.
 */
#include "records/staged_key_info.h"

#include <mutex>
#include <new>

namespace vor::hrd {
namespace {

std::mutex g_mutex;  // guards g_staged and g_record
bool g_staged = false;
KeyInfo g_record;

}  // namespace

bool CopyStagedKeyInfo(KeyInfo& out) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_staged) return false;
    out = g_record;
    return true;
}

}  // namespace vor::hrd

extern "C" int32_t hrd_test_stage_key_info(uint64_t size, uint32_t blob_num, const int32_t* locs,
                                           size_t loc_count, const int32_t* types,
                                           size_t type_count, const uint64_t* gvas,
                                           size_t gva_count) {
    // A null pointer is refused only when its count is nonzero; a null with count 0 yields an
    // empty list, because assign(nullptr, nullptr) copies nothing.
    if ((locs == nullptr && loc_count > 0) || (types == nullptr && type_count > 0) ||
        (gvas == nullptr && gva_count > 0)) {
        return HRD_ERR_INVALID_ARGUMENT;
    }
    try {
        // The record is built and its lists allocated before the lock is taken, so a bad_alloc
        // leaves the previously staged record and flag untouched.
        vor::hrd::KeyInfo record;
        record.size = size;
        record.blobNum = blob_num;
        record.locList.assign(locs, locs + loc_count);
        record.typeList.assign(types, types + type_count);
        record.gvaList.assign(gvas, gvas + gva_count);
        std::lock_guard<std::mutex> lock(vor::hrd::g_mutex);
        vor::hrd::g_record = std::move(record);
        vor::hrd::g_staged = true;
        return HRD_OK;
    } catch (const std::bad_alloc&) {
        return HRD_ERR_OUT_OF_MEMORY;
    }
}

extern "C" void hrd_test_clear_key_info(void) {
    std::lock_guard<std::mutex> lock(vor::hrd::g_mutex);
    vor::hrd::g_staged = false;
    vor::hrd::g_record = vor::hrd::KeyInfo{};
}
