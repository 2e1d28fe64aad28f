// Log lines of the store's inner code, through the library's one log (log/hrd_log.h): each line
// names the function that reports.
#pragma once

#include "log/hrd_log.h"

#define HLOG_AT(level, format, ...) \
    (hrd_log_enabled(level) ? hrd_log(level, "%s: " format, __func__ __VA_OPT__(, ) __VA_ARGS__) : (void)0)
#define HLOG_ERROR(format, ...) HLOG_AT(HRD_LOG_ERROR, format __VA_OPT__(, ) __VA_ARGS__)
#define HLOG_WARN(format, ...) HLOG_AT(HRD_LOG_WARN, format __VA_OPT__(, ) __VA_ARGS__)
#define HLOG_INFO(format, ...) HLOG_AT(HRD_LOG_INFO, format __VA_OPT__(, ) __VA_ARGS__)
#define HLOG_DEBUG(format, ...) HLOG_AT(HRD_LOG_DEBUG, format __VA_OPT__(, ) __VA_ARGS__)
