/* Holds the byte of a report file that Pelorin.dll locks while it writes a
 * report (ReportSession.cpp: one byte at offset 0x7FFFFFFF00000000), as a
 * process in the middle of a report would.
 *
 *   hold_report_lock FILE MILLISECONDS
 *
 * Makes FILE.held once it holds the lock, then keeps it that long. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  HANDLE file = CreateFileA(argv[1], FILE_APPEND_DATA | FILE_READ_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 3;
  OVERLAPPED lock;
  ZeroMemory(&lock, sizeof lock);
  lock.OffsetHigh = 0x7FFFFFFF;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock))
    return 4;
  char held[MAX_PATH];
  snprintf(held, sizeof held, "%s.held", argv[1]);
  FILE* mark = fopen(held, "w");
  if (mark) fclose(mark);
  Sleep(strtoul(argv[2], NULL, 10));
  UnlockFileEx(file, 0, 1, 0, &lock);
  CloseHandle(file);
  return 0;
}
