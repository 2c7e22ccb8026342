#pragma once
// One upload of one report: POST <url>/api/v1/reports, multipart/form-data
// with the fields product and (when given) version and the file part report,
// the upload token as "Authorization: Bearer <token>". Through WinHTTP:
// https (certificates checked as the system checks them) or plain http to a
// loopback address only, no redirects followed (they would carry the token
// elsewhere), bounded by time at every stage.
#include <windows.h>
#include <winhttp.h>

#include <string>

namespace sending {

struct Server {
  bool Secure = false;
  std::wstring Host;
  INTERNET_PORT Port = 0;
  std::wstring Path;  // ends in /api/v1/reports
};

// The server's address from --url: http(s)://host[:port][/prefix]. False,
// with the reason in *why, for an address that is not one, or plain http to
// a host that is not a loopback address (the token would travel in the clear).
bool ParseServerUrl(const std::wstring& url, Server* server, std::string* why);

struct Answer {
  bool Reached = false;  // false: no answer at all (the server is down, unreachable)
  DWORD Error = 0;       // the WinHTTP error when not reached
  int Status = 0;
  std::string Body;
};

struct Upload {
  std::string Product;  // UTF-8
  std::string Version;  // empty: not sent
  std::string FileName;
  const char* Data;
  size_t Length;
};

class Sender {
 public:
  Sender(const Server& server, const std::string& token);
  ~Sender();
  Answer Send(const Upload& upload);

 private:
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  Server Where;
  std::wstring Authorization;
  void* Session = nullptr;
  void* Connection = nullptr;
};

// The multipart body and its boundary (a boundary that the data does not hold).
std::string MultipartBody(const Upload& upload, std::string* boundary);

}  // namespace sending
