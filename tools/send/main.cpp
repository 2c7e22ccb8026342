// pelorin-send: sends the reports of .ZRL files that a server has not taken
// yet, each once. Run it when the application starts (never at crash time):
//
//   pelorin-send.exe --url URL --token-file FILE --product NAME [--version V] REPORT.ZRL...
//
// For each file: its reports (see SentLog.h for how they are split and
// recognised), those not in REPORT.ZRL.sent sent one request each, and the
// line of each one the server took (2xx) added to REPORT.ZRL.sent at once.
// One line of output per report. Exit status: 0 nothing left to send, 1 some
// report not sent (it stays for the next run), 2 bad usage.
//
// The token is read from FILE and goes nowhere but the Authorization header.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "SentLog.h"
#include "Upload.h"

namespace {
// A report file larger than this is not read (reports are at most a few MB).
const LONGLONG MaxReportFile = 512ll << 20;
// The library holds this byte of the report file while it writes a report.
const DWORD WriterLockOffsetHigh = 0x7FFFFFFF;
const DWORD WriterWaitMs = 3000, WriterRetryMs = 50;
// Another pelorin-send at work on the same file is waited for this long.
const DWORD SentLogWaitMs = 5000, SentLogRetryMs = 100;

const char Usage[] =
    "usage: pelorin-send.exe --url URL --token-file FILE --product NAME [--version V] "
    "REPORT.ZRL...\n";

std::string Utf8(const std::wstring& text) {
  int n =
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), int(utf8.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), int(utf8.size()), &out[0], n);
  return out;
}

// One line to standard output (or error): to a console as wide text, else UTF-8.
void Say(DWORD which, const std::wstring& line) {
  HANDLE out = GetStdHandle(which);
  DWORD mode = 0, written = 0;
  std::wstring text = line + L"\r\n";
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, text.c_str(), DWORD(text.size()), &written, nullptr);
  } else {
    std::string bytes = Utf8(text);
    WriteFile(out, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  }
}
void Say(const std::wstring& line) { Say(STD_OUTPUT_HANDLE, line); }
int BadUsage(const std::wstring& why) {
  Say(STD_ERROR_HANDLE, L"pelorin-send: " + why);
  Say(STD_ERROR_HANDLE, Wide(Usage).substr(0, Wide(Usage).size() - 1));
  return 2;
}

std::wstring Number(unsigned long long n) { return std::to_wstring(n); }

bool PlainText(const std::wstring& text) {
  for (wchar_t c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The token: the file's first line without blanks around it. It must be
// printable ASCII (it goes into a header line).
bool ReadToken(const std::wstring& path, std::string* token) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char data[4096];
  DWORD read = 0;
  BOOL ok = ReadFile(file, data, sizeof data, &read, nullptr);
  CloseHandle(file);
  if (!ok) return false;
  size_t begin = 0, end = 0;
  while (begin < read && (data[begin] == ' ' || data[begin] == '\t')) ++begin;
  end = begin;
  while (end < read && data[end] != '\r' && data[end] != '\n') ++end;
  while (end > begin && (data[end - 1] == ' ' || data[end - 1] == '\t')) --end;
  token->assign(data + begin, end - begin);
  SecureZeroMemory(data, sizeof data);
  if (token->empty() || token->size() > 1024) return false;
  for (char c : *token)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

enum class FileRead { Read, Missing, Busy, Failed };

// The whole file, read while no report is being written to it (the library
// holds one byte of the file exclusively while it writes).
FileRead ReadReportFile(const std::wstring& path, std::string* bytes, DWORD* error) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return *error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND ? FileRead::Missing
                                                                            : FileRead::Failed;
  }
  OVERLAPPED lock = {};
  lock.OffsetHigh = WriterLockOffsetHigh;
  bool locked = false;
  for (DWORD waited = 0;; waited += WriterRetryMs) {
    locked = LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock) != 0;
    if (locked || waited >= WriterWaitMs) break;
    Sleep(WriterRetryMs);
  }
  if (!locked) {
    CloseHandle(file);
    return FileRead::Busy;
  }
  FileRead result = FileRead::Read;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size) || size.QuadPart > MaxReportFile) {
    *error = size.QuadPart > MaxReportFile ? ERROR_FILE_TOO_LARGE : GetLastError();
    result = FileRead::Failed;
  } else {
    bytes->resize(size_t(size.QuadPart));
    size_t done = 0;
    while (done < bytes->size()) {
      DWORD read = 0;
      if (!ReadFile(file, &(*bytes)[done], DWORD(bytes->size() - done), &read, nullptr) ||
          read == 0)
        break;
      done += read;
    }
    bytes->resize(done);  // a file cut meanwhile: what was there
  }
  UnlockFileEx(file, 0, 1, 0, &lock);
  CloseHandle(file);
  return result;
}

// REPORT.ZRL.sent, held open (and so kept from another pelorin-send) for the
// run: its entries read, new lines appended and flushed one by one. It is
// made only when the first report has been taken.
class SentLog {
 public:
  ~SentLog() {
    if (File != INVALID_HANDLE_VALUE) CloseHandle(File);
  }
  bool Open(const std::wstring& path, DWORD* error) {
    Path = path;
    if (!OpenFile(OPEN_EXISTING, error)) return *error == ERROR_FILE_NOT_FOUND;
    std::string text;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(File, buffer, sizeof buffer, &read, nullptr) && read > 0)
      text.append(buffer, read);
    Entries = sending::ParseSentLog(text);
    return true;
  }
  bool Add(const std::string& line) {
    DWORD error = 0;
    if (File == INVALID_HANDLE_VALUE && !OpenFile(OPEN_ALWAYS, &error)) return false;
    LARGE_INTEGER zero = {}, end = {};
    if (!SetFilePointerEx(File, zero, &end, FILE_END)) return false;
    std::string text = end.QuadPart == 0 ? sending::SentLogHeading + line : line;
    DWORD written = 0;
    return WriteFile(File, text.data(), DWORD(text.size()), &written, nullptr) &&
           written == text.size() && FlushFileBuffers(File);
  }
  std::vector<sending::SentEntry> Entries;

 private:
  bool OpenFile(DWORD disposition, DWORD* error) {
    for (DWORD waited = 0;; waited += SentLogRetryMs) {
      File = CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (File != INVALID_HANDLE_VALUE) return true;
      *error = GetLastError();
      if (*error != ERROR_SHARING_VIOLATION || waited >= SentLogWaitMs) return false;
      Sleep(SentLogRetryMs);
    }
  }
  std::wstring Path;
  HANDLE File = INVALID_HANDLE_VALUE;
};

// The first "id" value in the server's answer, as text.
std::string FirstId(const std::string& body) {
  size_t at = body.find("\"id\"");
  if (at == std::string::npos) return "";
  at = body.find('"', body.find(':', at) + 1);
  if (at == std::string::npos) return "";
  size_t end = body.find('"', at + 1);
  return end == std::string::npos ? "" : body.substr(at + 1, end - at - 1);
}

std::wstring Reason(const sending::Answer& answer) {
  if (!answer.Reached) {
    switch (answer.Error) {
      case ERROR_WINHTTP_CANNOT_CONNECT: return L"the server does not answer (cannot connect)";
      case ERROR_WINHTTP_TIMEOUT: return L"the server does not answer (timed out)";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: return L"the server's name is not known";
      case ERROR_WINHTTP_SECURE_FAILURE: return L"the server's certificate is not trusted";
      default: return L"no answer (error " + Number(answer.Error) + L")";
    }
  }
  switch (answer.Status) {
    case 400: return L"refused: malformed request (400)";
    case 401: return L"refused: the token is not known (401)";
    case 403: return L"refused: the token is for another product (403)";
    case 413: return L"refused: larger than the server takes (413)";
    case 422: return L"refused: the server found no report in it (422)";
    default: return L"the server answered " + Number(answer.Status);
  }
}

struct Run {
  sending::Sender* Sender;
  std::string Product, Version;
  bool ServerDown = false;  // once it did not answer, the rest wait for the next run
  bool AllDone = true;
};

std::wstring BaseName(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The file name as the upload names it: its plain characters.
std::string UploadName(const std::wstring& path) {
  std::string name = Utf8(BaseName(path));
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') c = '_';
  return name.empty() ? "report.ZRL" : name;
}

void SendFile(Run& run, const std::wstring& path) {
  std::string bytes;
  DWORD error = 0;
  switch (ReadReportFile(path, &bytes, &error)) {
    case FileRead::Missing: Say(path + L": no reports"); return;
    case FileRead::Busy:
      Say(path + L": a report is being written to it; left for the next run");
      run.AllDone = false;
      return;
    case FileRead::Failed:
      Say(path + L": cannot be read (error " + Number(error) + L"); left for the next run");
      run.AllDone = false;
      return;
    case FileRead::Read: break;
  }
  std::vector<sending::ReportSpan> spans = sending::SplitReports(bytes);
  if (spans.empty()) {
    Say(path + L": no reports");
    return;
  }
  SentLog log;
  if (!log.Open(path + L".sent", &error)) {
    Say(path + L": its .sent file cannot be opened (error " + Number(error) +
        L"); left for the next run");
    run.AllDone = false;
    return;
  }
  std::vector<bool> pending = sending::Pending(bytes, spans, log.Entries);
  for (size_t i = 0; i < spans.size(); ++i) {
    const sending::ReportSpan& span = spans[i];
    std::wstring head = path + L": report " + Number(i + 1) + L" at " + Number(span.Offset) +
                        L" (" + Number(span.Length) + L" bytes): ";
    if (!pending[i]) {
      Say(head + L"sent before");
      continue;
    }
    if (run.ServerDown) {
      Say(head + L"not sent: the server did not answer; left for the next run");
      run.AllDone = false;
      continue;
    }
    sending::Upload upload = {run.Product, run.Version, UploadName(path),
                              bytes.data() + span.Offset, size_t(span.Length)};
    sending::Answer answer = run.Sender->Send(upload);
    if (!answer.Reached) run.ServerDown = true;
    if (!answer.Reached || answer.Status < 200 || answer.Status > 299) {
      Say(head + L"not sent: " + Reason(answer) + L"; left for the next run");
      run.AllDone = false;
      continue;
    }
    sending::SentEntry entry = {
        span.Offset, span.Length,
        sending::ReportHash(bytes.data() + span.Offset, size_t(span.Length))};
    const std::string id = FirstId(answer.Body);
    if (!log.Add(sending::SentLine(entry, answer.Status, id))) {
      Say(head + L"sent (" + Number(answer.Status) +
          L"), but not recorded: the .sent file cannot be written; it will be sent again");
      run.AllDone = false;
      continue;
    }
    std::wstring what = answer.Status == 201 ? L"sent, new" : L"sent, the server had it";
    Say(head + what + L" (" + Number(answer.Status) + (id.empty() ? L"" : L", id " + Wide(id)) +
        L")");
  }
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring url, tokenFile, product, version;
  bool haveVersion = false;
  std::vector<std::wstring> files;
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    std::wstring* value = nullptr;
    if (arg == L"--url") value = &url;
    if (arg == L"--token-file") value = &tokenFile;
    if (arg == L"--product") value = &product;
    if (arg == L"--version") value = &version, haveVersion = true;
    if (value) {
      if (i + 1 >= argc) return BadUsage(arg + L" needs a value");
      *value = argv[++i];
    } else if (arg == L"--") {
      for (++i; i < argc; ++i) files.push_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == L'-') {
      return BadUsage(L"unknown option " + arg);
    } else {
      files.push_back(arg);
    }
  }
  if (url.empty() || tokenFile.empty() || product.empty())
    return BadUsage(L"--url, --token-file and --product are needed");
  if (files.empty()) return BadUsage(L"no report file given");
  if (!PlainText(product) || (haveVersion && (version.empty() || !PlainText(version))))
    return BadUsage(L"the product and the version are one line of text each");
  sending::Server server;
  std::string why;
  if (!sending::ParseServerUrl(url, &server, &why))
    return BadUsage(L"--url " + url + L": " + Wide(why));
  std::string token;
  if (!ReadToken(tokenFile, &token))
    return BadUsage(L"--token-file " + tokenFile +
                    L": cannot be read, or its first line is not a token");

  sending::Sender sender(server, token);
  SecureZeroMemory(&token[0], token.size());
  Run run = {&sender, Utf8(product), haveVersion ? Utf8(version) : std::string()};
  for (const std::wstring& file : files) SendFile(run, file);
  return run.AllDone ? 0 : 1;
}
