#pragma once
// The HTTP interface: uploads, the JSON API and the pages, on cpp-httplib.
#include <stddef.h>

#include <string>

#include "Intake.h"
#include "Store.h"

namespace httplib {
class Server;
}

namespace server {

const size_t DefaultMaxUpload = 16 * 1024 * 1024;

struct ServiceOptions {
  size_t MaxUpload = DefaultMaxUpload;
  int Threads = 8;
};

// Routes every request of the interface to `store` and `engines`.
void Mount(httplib::Server& http, Store& store, Engines& engines, const ServiceOptions& options);

// What an upload comes to, apart from HTTP: status and JSON body. The
// multipart form is already split into its parts.
struct UploadPart {
  std::string Name, Filename, Content;
};
struct Answer {
  int Status = 500;
  std::string Body;  // JSON
};
Answer Upload(Store& store, Engines& engines, const std::string& authorization,
              const std::vector<UploadPart>& parts);

}  // namespace server
