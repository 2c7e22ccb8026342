/*
 * Posts a report to a server over WinHTTP and brings back the answer. ParseServerUrl turns an
 * address into a Server, refusing plain http except to loopback; Sender opens one session and
 * connection for it, and each Send makes a request of its own on that connection, with the form
 * body from MultipartBody. The calls block, as the session is opened without the asynchronous
 * flag, so the local buffers outlive their use.
 */
#include "Upload.h"

#include <winhttp.h>

#include <stdio.h>

namespace sending {

namespace {
const DWORD ResolveTimeoutMs = 10000, ConnectTimeoutMs = 10000, SendTimeoutMs = 60000,
            ReceiveTimeoutMs = 60000;
// The server's answer is a short JSON text; more than this is not read.
const size_t MaxAnswer = 1 << 20;

bool IsLoopback(const std::wstring& host) {
  if (host == L"localhost" || host == L"[::1]" || host == L"::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  unsigned a, b, c, d;
  wchar_t rest;
  // Exactly four conversions means that nothing follows the last number: for 127.0.0.1.example the
  // %lc matches too, the count is 5 and the host is not loopback.
  return swscanf(host.c_str(), L"%u.%u.%u.%u%lc", &a, &b, &c, &d, &rest) == 4 && a == 127 &&
         b < 256 && c < 256 && d < 256;
}

}  // namespace

bool ParseServerUrl(const std::wstring& url, Server* server, std::string* why) {
  URL_COMPONENTS parts;
  ZeroMemory(&parts, sizeof parts);
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl for pointers into url itself; the
  // parts are not terminated there, so they are read by their lengths.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      parts.dwUserNameLength = DWORD(-1);
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &parts) ||
      parts.dwHostNameLength == 0) {
    *why = "not an http:// or https:// address";
    return false;
  }
  if (parts.dwUserNameLength > 0 || parts.dwExtraInfoLength > 0) {
    *why = "the address takes no user name, query or fragment";
    return false;
  }
  server->Secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  if (!server->Secure && parts.nScheme != INTERNET_SCHEME_HTTP) {
    *why = "not an http:// or https:// address";
    return false;
  }
  server->Host.assign(parts.lpszHostName, parts.dwHostNameLength);
  server->Port = parts.nPort;
  std::wstring path(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
  while (!path.empty() && path.back() == L'/') path.pop_back();
  // A path of /base/ becomes /base/api/v1/reports, and a bare / gives just /api/v1/reports.
  server->Path = path + L"/api/v1/reports";
  // This check comes after server has been filled, so its fields may have changed even when the
  // result is false.
  if (!server->Secure && !IsLoopback(server->Host)) {
    *why = "plain http only to this machine (127.0.0.1, localhost); use https";
    return false;
  }
  return true;
}

std::string MultipartBody(const Upload& upload, std::string* boundary) {
  const std::string data(upload.Data, upload.Length);
  // A boundary the report does not hold: reports are text, so this is
  // almost always the first try.
  for (unsigned n = 0;; ++n) {
    char text[64];
    // Each retry raises n, so the text differs even within one clock tick.
    snprintf(text, sizeof text, "pelorin-send-%08lX-%u", GetTickCount(), n);
    *boundary = text;
    if (data.find(*boundary) == std::string::npos) break;
  }
  std::string body;
  auto field = [&](const char* name, const std::string& value) {
    body += "--" + *boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  };
  field("product", upload.Product);
  if (!upload.Version.empty()) field("version", upload.Version);
  body += "--" + *boundary + "\r\nContent-Disposition: form-data; name=\"report\"; filename=\"" +
          upload.FileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += data;
  // The leading CR LF belongs to the boundary, not to the report, whose bytes go out unaltered.
  body += "\r\n--" + *boundary + "--\r\n";
  return body;
}

Sender::Sender(const Server& server, const std::string& token) : Where(server) {
  Authorization = L"Authorization: Bearer ";
  for (char c : token) Authorization += wchar_t(static_cast<unsigned char>(c));
  // A loopback server is reached directly; any other through the system's proxy.
  const bool loopback = IsLoopback(server.Host);
  Session = WinHttpOpen(L"pelorin-send/1.0",
                        loopback ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!Session) return;
  WinHttpSetTimeouts(Session, ResolveTimeoutMs, ConnectTimeoutMs, SendTimeoutMs, ReceiveTimeoutMs);
  Connection = WinHttpConnect(Session, server.Host.c_str(), server.Port, 0);
}

Sender::~Sender() {
  // The string holds at least the header's prefix, so its first element exists even with an empty
  // token. SecureZeroMemory is used because a plain memset before destruction could be optimized
  // away.
  SecureZeroMemory(&Authorization[0], Authorization.size() * sizeof(wchar_t));
  if (Connection) WinHttpCloseHandle(Connection);
  if (Session) WinHttpCloseHandle(Session);
}

Answer Sender::Send(const Upload& upload) {
  Answer answer;
  if (!Connection) {
    answer.Error = GetLastError();
    return answer;
  }
  HINTERNET request =
      WinHttpOpenRequest(Connection, L"POST", Where.Path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, Where.Secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) {
    answer.Error = GetLastError();
    return answer;
  }
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  // A 3xx answer comes back as the status instead of WinHTTP following it with another request.
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  std::string boundary;
  std::string body = MultipartBody(upload, &boundary);
  std::wstring headers = Authorization + L"\r\nContent-Type: multipart/form-data; boundary=";
  for (char c : boundary) headers += wchar_t(c);
  headers += L"\r\n";
  // Headers and body go out in this one call; the last length is the total, equal to the body's,
  // so no WinHttpWriteData follows.
  BOOL sent = WinHttpSendRequest(request, headers.c_str(), DWORD(headers.size()), &body[0],
                                 DWORD(body.size()), DWORD(body.size()), 0);
  SecureZeroMemory(&headers[0], headers.size() * sizeof(wchar_t));
  if (!sent || !WinHttpReceiveResponse(request, nullptr)) {
    // Read before the handle is closed, since closing may change the last error.
    answer.Error = GetLastError();
    WinHttpCloseHandle(request);
    return answer;
  }
  // From here on the server has answered: a status of 404 or 500 still counts as reached, and a
  // body that breaks off ends the loop without setting Error.
  answer.Reached = true;
  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  answer.Status = int(status);
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available) || available == 0) break;
    // A piece that would pass the limit is dropped whole; Body keeps what came before it and may
    // then be incomplete.
    if (answer.Body.size() + available > MaxAnswer) break;
    std::string piece(available, '\0');
    DWORD read = 0;
    if (!WinHttpReadData(request, &piece[0], available, &read) || read == 0) break;
    answer.Body.append(piece, 0, read);
  }
  WinHttpCloseHandle(request);
  return answer;
}

}  // namespace sending
