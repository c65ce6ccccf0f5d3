/*
 * zelkperf_collect: the host interface.
 *
 * A host initialises the collector once, may change the two settings at any
 * time, starts collection for a list of its processes, stops it and
 * uninitialises. Every message the collector writes (lifecycle lines and the
 * periodic reports) goes to the rotating log file and to the host callback.
 *
 * Threading: call Init, Start, Stop and Uninit from one thread at a time
 * (two threads that do call them at once take turns; a Start while another
 * thread is in one of the four is refused and does nothing). Configure may be
 * called at any time, from any thread. The callback runs on
 * the thread that emits the message (the caller's thread, or the collector's
 * worker thread for reports) and may be entered from both at once; it must
 * return promptly.
 *
 * Inside the callback (on either thread) each export is safe to call:
 * Configure works as anywhere else, and the message it emits while this
 * thread is already inside the callback goes to the log file only; Init,
 * Start, Stop and Uninit are refused and do nothing (Init returns 0 when the
 * collector is already initialised, -1 otherwise). exit() from the callback
 * ends the process with its status.
 *
 * Signals: none of the five exports is async-signal-safe; never call one
 * from a signal handler. The collector's worker thread blocks every
 * asynchronous signal for its whole life, so the host's handlers never run
 * on it.
 *
 * A child made by fork() (or _Fork(), or a raw clone) starts with an
 * uninitialised collector: what the parent had set up stays the parent's (no
 * message, no teardown in the child, which exits at once), and Init in the
 * child sets up a collector of its own. The log file is not
 * inherited by processes the host starts. The library may be unloaded while
 * it collects: the final report and "PerfCollector Stop" are written first.
 */
#ifndef ZELKPERF_COLLECT_H
#define ZELKPERF_COLLECT_H

#include <stdint.h>

/* The version of the library this header belongs to. */
#define ZELKPERF_COLLECT_VERSION_MAJOR 1
#define ZELKPERF_COLLECT_VERSION_MINOR 0
#define ZELKPERF_COLLECT_VERSION_PATCH 0

#if defined(_WIN32)
#if defined(ZELKPERF_COLLECT_BUILDING)
#define ZELKPERF_API __declspec(dllexport)
#else
#define ZELKPERF_API __declspec(dllimport)
#endif
#else
#define ZELKPERF_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A NUL-terminated UTF-16 path unit: wchar_t on Windows, a 16-bit unit elsewhere. */
#if defined(_WIN32)
typedef wchar_t ZelkperfPathChar;
#elif defined(__cplusplus)
typedef char16_t ZelkperfPathChar;
#else
typedef uint_least16_t ZelkperfPathChar;
#endif

/* The two settings. A value greater than zero replaces the current one;
 * zero or a negative value leaves it unchanged. */
typedef struct CollectConfig {
  int32_t print_interval_times;   /* ticks per report, default 30 */
  int32_t collection_interval_ms; /* pause between ticks, default 1000 */
} CollectConfig;

/* Receives every message, prefix included; the text is valid during the call only. */
typedef void (*HostCallback)(const char* message);

/* Returns 0 when initialised (now or earlier), -1 when the log file cannot be
 * opened (the callback then gets one message saying why; a FIFO or a socket is
 * refused) or when the callback throws during Init; after -1 nothing stays
 * installed. log_path may be null (no log file); callback may be null. The
 * file and its rotated names are opened by the UTF-16 path itself, whatever
 * the code page. The library never writes to stdout or stderr: a log file
 * that stops taking records (a full disk) is noted in the diagnostics below,
 * once, and once more when it takes them again. enable_gpu: non-zero monitors
 * GPUs.
 * Inside the callback: refused, returns 0 if initialised, else -1.
 *
 * Diagnostics: when the process environment holds ZELKPERF_COLLECT_DEBUG (read
 * here, from the process environment itself, so a host may set it at run time
 * before loading the library) with a level from 1 to 4, the collector's
 * diagnostics go to the log file and the callback until Uninit, each as one
 * message with the usual prefix: 1 errors (GPU discovery and adapters failing,
 * the log file losing records and writing again), 2 also warnings (a
 * process's GPU use unreadable), 3 also information (each GPU adapter found),
 * 4 also debug (each failing GPU query of a tick and each sampler's last
 * failing system call). Any other value: none. */
ZELKPERF_API int32_t ZelkperfCollectInit(const ZelkperfPathChar* log_path, HostCallback callback, int32_t enable_gpu);

/* config may be null (then nothing happens). Any thread, any time, inside the
 * callback too. */
ZELKPERF_API void ZelkperfCollectConfigure(const CollectConfig* config);

/* pids and names are parallel arrays of count entries; the collector copies
 * what it needs. Blocks for one collection interval (the baseline sample).
 * Inside the callback: refused, does nothing. */
ZELKPERF_API void ZelkperfCollectStart(const uint32_t* pids, const char* const* names, int32_t count);

/* Emits the final report of the running window and joins the worker.
 * Inside the callback: refused, does nothing. */
ZELKPERF_API void ZelkperfCollectStop(void);

/* Stops as Stop does, then drops the callback and closes the log file.
 * Inside the callback: refused, does nothing. */
ZELKPERF_API void ZelkperfCollectUninit(void);

/* The five exports as function-pointer types, for a host that loads the
 * library at run time (dlsym, GetProcAddress). */
typedef int32_t (*ZelkperfCollectInitFn)(const ZelkperfPathChar* log_path, HostCallback callback, int32_t enable_gpu);
typedef void (*ZelkperfCollectConfigureFn)(const CollectConfig* config);
typedef void (*ZelkperfCollectStartFn)(const uint32_t* pids, const char* const* names, int32_t count);
typedef void (*ZelkperfCollectStopFn)(void);
typedef void (*ZelkperfCollectUninitFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELKPERF_COLLECT_H */
