/* Shared pieces of the crash programs the end-to-end tests run: a log the
 * test reads, and calling the installed filter the way the system would. */
#ifndef PELORIN_CRASH_KIT_H
#define PELORIN_CRASH_KIT_H

#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static FILE* Log __attribute__((unused));

/* One line to the log, flushed at once: the process may end at any moment. */
static inline void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(Log, format, args);
  va_end(args);
  fputc('\n', Log);
  fflush(Log);
}

/* The top-level filter in force, without changing it. */
static inline LPTOP_LEVEL_EXCEPTION_FILTER CurrentFilter(void) {
  LPTOP_LEVEL_EXCEPTION_FILTER f = SetUnhandledExceptionFilter(NULL);
  SetUnhandledExceptionFilter(f);
  return f;
}

/* Calls the installed filter directly with an exception record of its own. */
static inline LONG CallFilter(DWORD code, void* address, CONTEXT* context) {
  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof record);
  record.ExceptionCode = code;
  record.ExceptionAddress = address;
  EXCEPTION_POINTERS pointers = {&record, context};
  return CurrentFilter()(&pointers);
}

/* The same with the caller's own registers, captured here. */
static __attribute__((unused, noinline)) LONG CallFilterCaptured(DWORD code) {
  CONTEXT context;
  memset(&context, 0, sizeof context);
  context.ContextFlags = CONTEXT_FULL;
  RtlCaptureContext(&context);
  return CallFilter(code, (void*)(ULONG_PTR)context.Eip, &context);
}

#endif
