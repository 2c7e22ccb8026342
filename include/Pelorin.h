/* Pelorin: crash reports for 32-bit Windows applications.
 *
 * Call NewExceptionHandler once at start-up. From then on every exception that
 * nothing else handles appends a plain-text report to <applicationName>.ZRL
 * beside the executable, and is then passed on to the filter that was
 * installed before. DeleteExceptionHandler puts that filter back.
 */
#ifndef PELORIN_H
#define PELORIN_H

#include <stddef.h> /* wchar_t */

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

/* Options for NewExceptionHandlerEx. Zero the record, set Size, then set what
 * you need: a zeroed record gives the extended report (extra sections on),
 * beside the executable, without a minidump.
 *
 *   PelorinOptions options;
 *   memset(&options, 0, sizeof options);
 *   options.Size = sizeof options;
 *   options.ApplicationName = "Billing";
 *   options.ReportDirectory = L"Reports";
 *   NewExceptionHandlerEx(&options);
 *
 * Size must be at least PELORIN_OPTIONS_SIZE_1 (the size of this record in
 * its first form); a larger Size, from a caller built against a later form,
 * is accepted and only the fields known here are read. Flag bits not known
 * here are ignored. */
typedef struct PelorinOptions {
  unsigned long Size;
  /* The report's base name and the event source; NULL stands for "Tolvarn". */
  const char* ApplicationName;
  /* Where reports go instead of beside the executable; NULL or empty: beside
   * it. A relative directory is taken relative to the executable's directory.
   * A directory that is missing is created, all levels of it. When it cannot
   * be used (cannot be created, is a file, not writable, too long, or names a
   * place relative to the current directory such as "\x" or "C:x"), reports
   * go beside the executable. */
  const wchar_t* ReportDirectory;
  /* PELORIN_* flags below. */
  unsigned long Flags;
  /* The MINIDUMP_TYPE value passed when PELORIN_WRITE_MINIDUMP is set
   * (0: MiniDumpNormal). */
  unsigned long MiniDumpType;
} PelorinOptions;

#define PELORIN_OPTIONS_SIZE_1 20u

/* Leave out the extra sections (the identity lines under the date line and
 * the "Modules" section): the report then has the original form. */
#define PELORIN_NO_EXTRA_SECTIONS 0x00000001u
/* After each report, write a minidump beside it:
 * <name>-<yyyymmdd>-<hhmmss>-<mmm>-<pid>.dmp, named in the report's last line. */
#define PELORIN_WRITE_MINIDUMP 0x00000002u

/* Installs the filter as NewExceptionHandler does, with the options above.
 * Returns NULL, and installs nothing, when options is NULL, its Size is below
 * PELORIN_OPTIONS_SIZE_1, or the handle cannot be allocated. The handle is
 * removed with DeleteExceptionHandler. */
PELORIN_API ExceptionHandler* __cdecl NewExceptionHandlerEx(const PelorinOptions* options);

#ifdef __cplusplus
}
#endif

#endif /* PELORIN_H */
