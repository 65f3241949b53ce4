// System-log lines of the sensor layer.
//
// Every line goes to the system log at information level and begins
// "zantrovia:<function>: [<line>]:" with the logging function's name and the source line
// of the logging statement. ZR_LOG fills both in; ZR_LOG_AS names another function
// (a tag) in place of the current one.
//
// Tests replace the system log with a sink of their own (zr_log_set_sink).
#pragma once

// Receives each finished line (prefix included) instead of the system log.
typedef void (*zr_log_sink_t)(const char* line, void* user);

// Installs `sink` (null restores the system log). Not meant to race with logging.
void zr_log_set_sink(zr_log_sink_t sink, void* user);

// Formats and writes one line; use the macros.
void zr_log_line(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

#define ZR_LOG(...) zr_log_line(__func__, __LINE__, __VA_ARGS__)
#define ZR_LOG_AS(func, ...) zr_log_line((func), __LINE__, __VA_ARGS__)
