// The library's one exception barrier: no exception leaves through the C interface or the plain
// entry points of the client. A call's escaping exception becomes a status and an ERROR line that
// names the call: out of memory for std::bad_alloc, an internal failure for anything else.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "hoard/hrd_records.h"
#include "log/hrd_log.h"

namespace hoard {

template <typename Fn>
int32_t CallBarrier(const char* call, Fn&& fn) noexcept
{
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        HRD_LOGE("%s: out of memory", call);
        return HRD_ERR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        HRD_LOGE("%s: %s", call, e.what());
        return HRD_ERR_INTERNAL;
    } catch (...) {
        HRD_LOGE("%s: unknown exception", call);
        return HRD_ERR_INTERNAL;
    }
}

}  // namespace hoard
