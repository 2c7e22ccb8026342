/* Pelorin: crash reports for 32-bit Windows applications.
 *
 * Call NewExceptionHandler once at start-up. From then on every exception that
 * nothing else handles appends a plain-text report to <applicationName>.ZRL
 * beside the executable, and is then passed on to the filter that was
 * installed before. DeleteExceptionHandler puts that filter back.
 */
#ifndef PELORIN_H
#define PELORIN_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PELORIN_BUILDING)
#define PELORIN_API __declspec(dllexport)
#else
#define PELORIN_API __declspec(dllimport)
#endif

/* The handle NewExceptionHandler returns. It carries no data: all handler
 * state is process-wide. */
typedef struct ExceptionHandler ExceptionHandler;

/* Installs the filter. applicationName names the report file and the event
 * source; NULL stands for "Tolvarn". reserved is ignored. Returns NULL only
 * when the handle cannot be allocated, and then installs nothing. */
PELORIN_API ExceptionHandler* __cdecl NewExceptionHandler(unsigned long reserved,
                                                          const char* applicationName);

/* Restores the filter recorded at installation and frees the handle.
 * NULL does nothing. */
PELORIN_API void __cdecl DeleteExceptionHandler(ExceptionHandler* handler);

#ifdef __cplusplus
}
#endif

#endif /* PELORIN_H */
