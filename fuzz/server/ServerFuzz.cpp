// The upload intake as a sender reaches it: each input is the body of a
// multipart POST /api/v1/reports (boundary "B", a valid upload token) to a
// server of this process on a loopback port, over SQLite. What must hold:
// an answer of the interface's statuses (403 when the product is not the
// token's), a JSON body, nothing stored for a
// refused upload, a stored one readable, and the server still serving.
#include <httplib.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "Intake.h"
#include "Service.h"
#include "Store.h"

namespace {

struct Fixture {
  std::unique_ptr<server::Store> Store;
  std::unique_ptr<server::Engines> Engines;
  httplib::Server Http;
  std::thread Thread;
  std::unique_ptr<httplib::Client> Client;
  std::string Upload;
  int Port = 0;

  Fixture() {
    char pattern[] = "/tmp/pelorin-server-fuzz.XXXXXX";
    std::string dir = mkdtemp(pattern);
    Store = std::make_unique<server::Store>(dir, "", 2);
    Upload = Store->AddToken(server::TokenKind::Upload, "Fuzz");
    Engines = std::make_unique<server::Engines>(std::vector<std::string>());
    server::ServiceOptions options;
    options.MaxUpload = 1 << 20;
    options.Threads = 2;
    server::Mount(Http, *Store, *Engines, options);
    Port = Http.bind_to_any_port("127.0.0.1");
    Thread = std::thread([this] { Http.listen_after_bind(); });
    Client = std::make_unique<httplib::Client>("127.0.0.1", Port);
    Client->set_read_timeout(10, 0);
    // The database goes with the process; its directory need not stay.
    std::filesystem::remove_all(dir);
  }
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = TheFixture();
  std::string body(reinterpret_cast<const char*>(data), size);
  int64_t before = f.Store->ReportCount();
  auto r = f.Client->Post("/api/v1/reports", {{"Authorization", "Bearer " + f.Upload}}, body,
                          "multipart/form-data; boundary=B");
  if (!r) abort();  // no answer at all
  int status = r->status;
  if (status != 200 && status != 201 && status != 400 && status != 403 && status != 413 &&
      status != 422)
    abort();
  nlohmann::json answer = nlohmann::json::parse(r->body, nullptr, false);
  if (answer.is_discarded()) abort();
  int64_t after = f.Store->ReportCount();
  if (status >= 400 && after != before) abort();  // a refused upload stored something
  if (status == 201 && after <= before) abort();
  if (status == 200 && after != before) abort();
  if (status < 300) {
    for (const auto& report : answer["reports"]) {
      int64_t id = std::stoll(report["id"].get<std::string>());
      std::optional<server::ReportRow> row = f.Store->Report(id);
      if (!row || nlohmann::json::parse(f.Engines->Json(row->Text), nullptr, false).is_discarded())
        abort();
    }
  }
  return 0;
}
