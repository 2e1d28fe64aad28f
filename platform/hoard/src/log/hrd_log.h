// The library's log: one line per report, to a process-wide sink.
//
// Plain C interface so that both kinds of the library's files (older and default std::string
// layout) use the same log. By default lines go to standard error at INFO and above; the meta
// service installs its own sink (screen, rotating file or both) while it runs.
#ifndef HOARD_LOG_HRD_LOG_H
#define HOARD_LOG_HRD_LOG_H

#include <stdint.h>

#include "hoard/hrd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Receives finished lines (no trailing newline). Must be thread-safe.
typedef void (*hrd_log_sink_fn)(void *ctx, int32_t level, const char *line);

// Formats one line "<local time> <LEVEL> [pid-tid] <message>" and hands it to the sink when level
// passes the threshold. Never fails visibly: a line that cannot be formatted is dropped.
void hrd_log(int32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// True when a line of this level would be written (to skip costly formatting).
int hrd_log_enabled(int32_t level);

// Installs a sink and a minimum level (HRD_LOG_*); sink NULL restores standard error. The previous
// sink is no longer called once this returns.
void hrd_log_set_sink(hrd_log_sink_fn sink, void *ctx, int32_t min_level);

// Store clients hold their configured level (log_level) from Setup to Close. The process has one
// log, so the threshold is the most verbose level held; while none is held it is the sink's level
// (INFO by default). A sink installed with hrd_log_set_sink keeps its level as a floor: clients may
// make the log more verbose, not quieter than the meta service's own setting.
void hrd_log_hold_level(int32_t level);
void hrd_log_release_level(int32_t level);

#ifdef __cplusplus
}  // extern "C"
#endif

#define HRD_LOGE(...) hrd_log(HRD_LOG_ERROR, __VA_ARGS__)
#define HRD_LOGW(...) hrd_log(HRD_LOG_WARN, __VA_ARGS__)
#define HRD_LOGI(...) hrd_log(HRD_LOG_INFO, __VA_ARGS__)
#define HRD_LOGD(...) hrd_log(HRD_LOG_DEBUG, __VA_ARGS__)

#endif  // HOARD_LOG_HRD_LOG_H
