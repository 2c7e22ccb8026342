// How much stack one crash report needs: paints a thread's stack, writes a
// report on it from a captured context, and finds the deepest byte touched.
// Run by hand under Wine:  wine report_stack_need.exe [depth]
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "handler/CrashReport.h"
#include "stack/CallStack.h"

namespace {
const unsigned Painted = 2 * 1024 * 1024;
const unsigned char Paint = 0xA5;

struct Job {
  int Depth;
  int Mode;  // 0 and 2: whole report (debug-help when there), 1: frame-chain walk only
  unsigned Used;
};

__attribute__((noinline)) void PaintBelow(unsigned char* top) {
  // Downward, page by page, so each guard page moves as it should.
  for (unsigned i = 0; i < Painted; i += 4096) memset(top - i - 4096, Paint, 4096);
}

__attribute__((noinline)) int Report(Job* job, int depth) {
  if (depth > 0) return Report(job, depth - 1) + 1;
  CONTEXT context;
  memset(&context, 0, sizeof context);
  context.ContextFlags = CONTEXT_FULL;
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof record);
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  record.ExceptionAddress = reinterpret_cast<void*>(uintptr_t(context.Eip));
  EXCEPTION_POINTERS pointers = {&record, &context};
  HANDLE file = CreateFileA("stack_need.ZRL", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  volatile unsigned char mark;
  unsigned char* top = const_cast<unsigned char*>(&mark) - 256;
  PaintBelow(top);
  if (job->Mode == 0) WriteCrashReport(file, &pointers, "stack_need.ZRL");
  if (job->Mode == 1) WriteFrameChainStack(file, &context);
  if (job->Mode == 2) WriteCrashReport(file, &pointers, "stack_need.ZRL");
  CloseHandle(file);
  unsigned char* bottom = top - Painted;
  unsigned char* p = bottom;
  while (p < top && *p == Paint) ++p;
  job->Used = unsigned(top - p);
  return 0;
}

DWORD WINAPI Run(LPVOID parameter) {
  Job* job = static_cast<Job*>(parameter);
  Report(job, job->Depth);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  int depth = argc > 1 ? atoi(argv[1]) : 10;
  const char* names[] = {"whole report", "frame-chain walk", "whole report again"};
  for (int mode = 0; mode < 3; ++mode) {
    Job job = {depth, mode, 0};
    HANDLE thread = CreateThread(nullptr, 16 * 1024 * 1024, Run, &job,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    printf("%-20s depth %5d: %7u bytes of stack below the caller\n", names[mode], depth, job.Used);
  }
  return 0;
}
