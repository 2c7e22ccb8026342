/* How an application sends its crash reports home: never at crash time, but
 * at its next start, in the background, and only when the user said yes.
 *
 * At start it installs the handler (extended reports, so that each report
 * names the build that crashed) and sets an annotation. When the report file
 * beside the executable holds anything, it asks the user once whether
 * reports may be sent, keeps the answer in send-reports.txt beside the
 * executable, and with a yes starts pelorin-send.exe and does not wait for
 * it. The upload token (upload-token.txt beside the executable) can only
 * upload reports for this product; pelorin-send reads it from the file, so
 * it is in no command line.
 *
 *   send_at_start.exe [--crash]      (--crash: crash, to have a report to send) */
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "Pelorin.h"

static const wchar_t ServerUrl[] = L"https://crashes.example.com";
static const wchar_t Product[] = L"Billing";
static const wchar_t Version[] = L"2.4.1";

/* The executable's folder with a file name after it. */
static int Beside(const wchar_t* name, wchar_t* path, DWORD size) {
  DWORD n = GetModuleFileNameW(NULL, path, size);
  if (n == 0 || n >= size) return 0;
  wchar_t* slash = wcsrchr(path, L'\\');
  if (!slash || (size_t)(slash + 1 - path) + wcslen(name) + 1 > size) return 0;
  wcscpy(slash + 1, name);
  return 1;
}

static int HasReports(const wchar_t* reportFile) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(reportFile, GetFileExInfoStandard, &data) &&
         (data.nFileSizeHigh != 0 || data.nFileSizeLow != 0);
}

/* The user's answer: asked once, then remembered. */
static int MaySend(void) {
  wchar_t path[MAX_PATH];
  if (!Beside(L"send-reports.txt", path, MAX_PATH)) return 0;
  char answer[8] = {0};
  FILE* file = _wfopen(path, L"r");
  if (file) {
    fgets(answer, sizeof answer, file);
    fclose(file);
    return strncmp(answer, "yes", 3) == 0;
  }
  int yes = MessageBoxW(NULL,
                        L"Billing closed unexpectedly last time. May it send the crash report "
                        L"to its makers? The report holds technical data about the program and "
                        L"may hold parts of what you were working on.",
                        L"Billing", MB_YESNO | MB_ICONQUESTION) == IDYES;
  file = _wfopen(path, L"w");
  if (file) {
    fputs(yes ? "yes\n" : "no\n", file);
    fclose(file);
  }
  return yes;
}

/* Starts pelorin-send.exe for the report file, without a window, and lets it run. */
static void StartSender(const wchar_t* reportFile) {
  wchar_t sender[MAX_PATH], token[MAX_PATH], line[4 * MAX_PATH + 256];
  if (!Beside(L"pelorin-send.exe", sender, MAX_PATH) ||
      !Beside(L"upload-token.txt", token, MAX_PATH))
    return;
  swprintf(line, sizeof line / sizeof line[0],
           L"\"%ls\" --url %ls --token-file \"%ls\" --product %ls --version %ls \"%ls\"", sender,
           ServerUrl, token, Product, Version, reportFile);
  STARTUPINFOW startup;
  PROCESS_INFORMATION process;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (CreateProcessW(sender, line, NULL, NULL, FALSE,
                     CREATE_NO_WINDOW | BELOW_NORMAL_PRIORITY_CLASS, NULL, NULL, &startup,
                     &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

int main(int argc, char** argv) {
  PelorinOptions options;
  memset(&options, 0, sizeof options);
  options.Size = sizeof options;
  options.ApplicationName = "Billing";
  ExceptionHandler* handler = NewExceptionHandlerEx(&options);
  PelorinSetAnnotation("channel", "beta");

  wchar_t reportFile[MAX_PATH];
  if (Beside(L"Billing.ZRL", reportFile, MAX_PATH) && HasReports(reportFile) && MaySend())
    StartSender(reportFile);

  if (argc > 1 && strcmp(argv[1], "--crash") == 0) *(volatile int*)0 = 1;
  /* ... the application ... */
  DeleteExceptionHandler(handler);
  return 0;
}
