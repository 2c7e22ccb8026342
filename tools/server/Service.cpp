/*
 * Turns HTTP requests into calls on the store and the symbolizer engines, and their results into
 * JSON or pages. Mount sets the server's limits and handlers and registers the routes, which share
 * one Store and one Engines by reference. Upload does the work of a posted report apart from the
 * HTTP library: it checks the token, sorts the parts, prepares the reports and stores them.
 * Reading routes first pass ApiReader or PageReader, which both rest on CheckReader and differ
 * only in how they refuse. Browsers trade a viewer token for a session cookie at the login route.
 */
#include "Service.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "Pages.h"
#include "Text.h"
#include "Tokens.h"

namespace server {

namespace {

// All that is not named is forbidden, scripts included. The pages' style sheet, login, logout and
// filter forms work because they come from and go to this server; inline styles or anything loaded
// from elsewhere would be blocked by the browser.
const char SecurityPolicy[] =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

Answer Error(int status, const std::string& message) {
  return Answer{status, nlohmann::json{{"error", message}}.dump()};
}

void Send(httplib::Response& res, const Answer& a) {
  res.status = a.Status;
  res.set_content(a.Body, "application/json");
}

// Gives the token, or "" when the header is missing, has another scheme or holds nothing after it.
// sizeof counts the closing zero, so the prefix length is 7. The scheme is matched in either case,
// and spaces at the end are cut: "bearer abc  " gives "abc".
std::string Bearer(const std::string& authorization) {
  const char prefix[] = "Bearer ";
  if (authorization.size() <= sizeof prefix - 1 ||
      strncasecmp(authorization.c_str(), prefix, sizeof prefix - 1) != 0)
    return "";
  std::string token = authorization.substr(sizeof prefix - 1);
  while (!token.empty() && token.back() == ' ') token.pop_back();
  return token;
}

// Walks the header item by item, split at ';', and returns the first match. A cookie that is
// missing and one with an empty value both give "", so callers treat "" as not there.
std::string Cookie(const httplib::Request& req, const std::string& name) {
  std::string header = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(at, end - at);
    size_t start = item.find_first_not_of(' ');
    if (start != std::string::npos) item = item.substr(start);
    // The '=' is part of the comparison, so a cookie whose name merely starts with `name` does not
    // match.
    if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

const char SessionCookie[] = "pelorin_session";
const char CsrfCookie[] = "pelorin_csrf";

// NoLogin means that no valid proof was given and logging in may help; Refused means that the
// token is known but of a kind that may not read.
enum class Reader { Allowed, NoLogin, Refused };

// A read needs a viewer's token or login session.
Reader CheckReader(Store& store, const httplib::Request& req) {
  std::string authorization = req.get_header_value("Authorization");
  // An Authorization header decides alone. When its token is unknown the answer is NoLogin, even
  // if the request also carries a good session cookie.
  if (!authorization.empty()) {
    Access a = store.CheckToken(Bearer(authorization));
    if (!a.Known) return Reader::NoLogin;
    return a.Kind == TokenKind::Viewer ? Reader::Allowed : Reader::Refused;
  }
  std::string session = Cookie(req, SessionCookie);
  if (!session.empty() && store.CheckSession(session).Known) return Reader::Allowed;
  return Reader::NoLogin;
}

// False means that the answer is already written, so the route must return at once. PageReader
// follows the same rule, but sends a browser to the login page where this one answers 401.
bool ApiReader(Store& store, const httplib::Request& req, httplib::Response& res) {
  switch (CheckReader(store, req)) {
    case Reader::Allowed: return true;
    case Reader::NoLogin: Send(res, Error(401, "a viewer token is needed")); return false;
    case Reader::Refused: Send(res, Error(403, "this token may only upload")); return false;
  }
  // None of the three values gets here. A value added to Reader without a case of its own would be
  // refused.
  return false;
}

bool PageReader(Store& store, const httplib::Request& req, httplib::Response& res) {
  switch (CheckReader(store, req)) {
    case Reader::Allowed: return true;
    case Reader::NoLogin:
      // 303 makes the browser fetch the login page with GET.
      res.status = 303;
      res.set_header("Location", "/login");
      return false;
    case Reader::Refused:
      res.status = 403;
      res.set_content(MessagePage("Not allowed", "This token may only upload reports."),
                      "text/html; charset=utf-8");
      return false;
  }
  return false;
}

// Parameters that are not given come out as empty strings.
GroupFilter FilterOf(const httplib::Request& req) {
  GroupFilter f;
  f.Product = req.get_param_value("product");
  f.Version = req.get_param_value("version");
  f.Key = req.get_param_value("key");
  f.Value = req.get_param_value("value");
  int64_t limit = 0;
  // The bound is applied while the number is still 64 bits wide, so the cast to int cannot
  // overflow upwards: 50000 becomes 10000. When ParseId fails, f keeps the limit that GroupFilter
  // starts with.
  if (ParseId(req.get_param_value("limit"), &limit)) f.Limit = int(std::min<int64_t>(limit, 10000));
  return f;
}

// The id goes out as a string, because readers that hold JSON numbers as doubles would round ids
// above 2^53. The other answers write their ids the same way.
nlohmann::json GroupJson(const GroupRow& g) {
  return nlohmann::json{{"id", std::to_string(g.Id)}, {"signature", g.Signature},
                        {"count", g.Count},           {"first_seen", g.FirstSeen},
                        {"last_seen", g.LastSeen},    {"versions", g.Versions}};
}

// A request without an Origin header passes, and the origin "null" does not. Any other must be the
// Host header's value, port included, behind http or https; both are accepted because Host does
// not tell the scheme.
bool SameOrigin(const httplib::Request& req) {
  std::string origin = req.get_header_value("Origin");
  if (origin.empty() || origin == "null") return origin.empty();
  std::string host = req.get_header_value("Host");
  return origin == "http://" + host || origin == "https://" + host;
}

void Page(httplib::Response& res, const std::string& html) {
  res.set_content(html, "text/html; charset=utf-8");
}

}  // namespace

// The order of checks is part of the behaviour: the token comes before the fields, so a caller
// without an upload token gets 401 or 403 whatever it sent. All reports are prepared before the
// first is stored, so an exception while preparing one leaves the store unchanged.
Answer Upload(Store& store, Engines& engines, const std::string& authorization,
              const std::vector<UploadPart>& parts) {
  std::string token = Bearer(authorization);
  if (token.empty()) return Error(401, "an upload token is needed (Authorization: Bearer)");
  Access access = store.CheckToken(token);
  if (!access.Known) return Error(401, "unknown token");
  if (access.Kind != TokenKind::Upload) return Error(403, "this token may not upload");

  const UploadPart *product = nullptr, *version = nullptr, *report = nullptr, *dump = nullptr;
  for (const UploadPart& p : parts) {
    // slot points at the variable for this part's name, so one test finds a repeated field of any
    // kind. Parts with other names are skipped without an error.
    const UploadPart** slot = p.Name == "product"                ? &product
                              : p.Name == "version"              ? &version
                              : p.Name == "report"               ? &report
                              : p.Name == "upload_file_minidump" ? &dump
                                                                 : nullptr;
    if (!slot) continue;
    if (*slot) return Error(400, "the field " + p.Name + " is given twice");
    *slot = &p;
  }
  if (!product) return Error(400, "the field product is missing");
  if (!GoodField(product->Content))
    return Error(400, "the product name is not a short line of text");
  if (version && !GoodField(version->Content))
    return Error(400, "the version is not a short line of text");
  if (!report) return Error(400, "the file part report is missing");
  // The upload token is bound to one product, and a sender cannot file reports under another by
  // changing the field.
  if (product->Content != access.Product) return Error(403, "this token is for another product");

  zrl::File file = zrl::Parse(report->Content);
  std::vector<NewReport> reports;
  for (const zrl::Report& r : file.Reports) {
    if (!Holds(r)) continue;
    // Without a version field an empty string is passed, which tells Prepare to take the version
    // from the report.
    reports.push_back(engines.Prepare(file, r, version ? version->Content : ""));
  }
  // Reached when the text parsed to nothing or no report in it passed Holds; the store is not
  // called with an empty list.
  if (reports.empty()) return Error(422, "the file part report holds no report");
  std::vector<StoredReport> stored =
      store.AddReports(product->Content, reports, dump ? dump->Content : "", NowUtc());
  nlohmann::json list = nlohmann::json::array();
  bool any = false;
  for (const StoredReport& s : stored) {
    list.push_back(
        {{"id", std::to_string(s.Id)}, {"group", std::to_string(s.Group)}, {"new", s.New}});
    any = any || s.New;
  }
  // One stored report with New set is enough for 201: the flags false, true, false give 201, and
  // three times false gives 200.
  return Answer{any ? 201 : 200, nlohmann::json{{"reports", list}}.dump()};
}

// The routes keep references to store and engines, so both must outlive the server. Values from
// options are copied, so options may go once this returns. Call it before the server starts to
// listen.
void Mount(httplib::Server& http, Store& store, Engines& engines, const ServiceOptions& options) {
  http.set_payload_max_length(options.MaxUpload);
  // A sender with many reports keeps its connection; an idle one lets its
  // worker go after 2 s. (With a few requests to a connection, senders at
  // once reconnect in bursts past the listen backlog of 5, and a refused
  // connection waits a second for its retry.)
  http.set_keep_alive_max_count(100);
  http.set_keep_alive_timeout(2);
  int threads = options.Threads;
  // The library calls this factory when it starts to listen, after Mount has returned, which is
  // why threads is captured by value. It also takes ownership of the pool.
  http.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };

  // Runs for every response, errors included, so the routes need not set these headers. set_header
  // adds and does not replace: a route that set one of them itself would send it twice.
  http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", SecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "same-origin");  // a form post keeps its Origin
    res.set_header("Cache-Control", "no-store");
  });
  size_t maxUpload = options.MaxUpload;
  // The library calls this for statuses from 400 up. A route that refused has already written its
  // own JSON or page, which the first test keeps; only refusals by the library itself, such as 413
  // for too large a body, get their text here.
  http.set_error_handler([maxUpload](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string why = res.status == 413
                          ? "the upload is larger than " + std::to_string(maxUpload) + " bytes"
                      : res.status == 400 ? "malformed request"
                      : res.status == 404 ? "not found"
                                          : "request refused";
    res.set_content(nlohmann::json{{"error", why}}.dump(), "application/json");
  });
  // The exception's text goes to stderr only; the caller gets a fixed message and status 500.
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr e) {
        std::string why = "internal error";
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          fprintf(stderr, "pelorin-server: %s\n", x.what());
        } catch (...) {
        }
        res.status = 500;
        res.set_content(nlohmann::json{{"error", why}}.dump(), "application/json");
      });

  // Answers without a token and without asking the store, so "ok" says only that the server takes
  // requests.
  http.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain");
  });
  // An empty 204 answers the request that browsers make on their own, which would otherwise end as
  // a 404.
  http.Get("/favicon.ico",
           [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // Open to all, because the login page needs it before there is a session.
  http.Get("/static/style.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(StyleSheet, "text/css");
  });

  http.Post("/api/v1/reports",
            [&store, &engines](const httplib::Request& req, httplib::Response& res) {
              if (!req.is_multipart_form_data()) {
                // The token is checked first: a caller without one learns nothing.
                Answer a = Upload(store, engines, req.get_header_value("Authorization"), {});
                // With no parts Upload cannot succeed: a good upload token still ends in 400 for
                // the missing product. That text would mislead here, so it is replaced, while 401
                // and 403 are passed on.
                if (a.Status != 401 && a.Status != 403)
                  a = Error(400, "multipart/form-data expected");
                Send(res, a);
                return;
              }
              std::vector<UploadPart> parts;
              // Parts of the same name are separate entries in req.files, and each is handed on,
              // so Upload can see and refuse a repeated field.
              for (const auto& f : req.files)
                parts.push_back({f.first, f.second.filename, f.second.content});
              Send(res, Upload(store, engines, req.get_header_value("Authorization"), parts));
            });

  http.Get("/api/v1/groups", [&store](const httplib::Request& req, httplib::Response& res) {
    if (!ApiReader(store, req, res)) return;
    GroupFilter f = FilterOf(req);
    // The API asks for one product by name, whereas the start page goes through all products when
    // none is given.
    if (f.Product.empty()) return Send(res, Error(400, "the parameter product is missing"));
    nlohmann::json list = nlohmann::json::array();
    for (const GroupRow& g : store.Groups(f)) list.push_back(GroupJson(g));
    Send(res, Answer{200, list.dump()});
  });
  http.Get(R"(/api/v1/groups/(\d+)/reports)",
           [&store](const httplib::Request& req, httplib::Response& res) {
             if (!ApiReader(store, req, res)) return;
             int64_t id = 0;
             // The pattern admits digits of any number, so ParseId can still fail on an id too
             // long. A bad id and an unknown one get the same 404.
             if (!ParseId(req.matches[1], &id) || !store.Group(id))
               return Send(res, Error(404, "no such group"));
             nlohmann::json list = nlohmann::json::array();
             for (const ReportRow& r : store.GroupReports(id, 1000))
               list.push_back({{"id", std::to_string(r.Id)},
                               {"group", std::to_string(r.Group)},
                               {"product", r.Product},
                               {"version", r.Version},
                               {"system", r.System},
                               {"crashed", r.Crashed},
                               {"received", r.Received}});
             Send(res, Answer{200, list.dump()});
           });
  http.Get(R"(/api/v1/reports/(\d+))",
           [&store, &engines](const httplib::Request& req, httplib::Response& res) {
             if (!ApiReader(store, req, res)) return;
             int64_t id = 0;
             std::optional<ReportRow> r;
             if (!ParseId(req.matches[1], &id) || !(r = store.Report(id)))
               return Send(res, Error(404, "no such report"));
             // The symbolizer's object as it wrote it, with the server's ids first.
             nlohmann::json notes = nlohmann::json::object();
             for (const auto& n : r->Notes) notes[n.first] = n.second;
             // Ends in a comma, ready for the members of the symbolizer's object. Ids are digits
             // and can be quoted by hand; the texts go through dump(), which quotes and escapes
             // them.
             std::string head = "{\"id\":\"" + std::to_string(r->Id) + "\",\"group\":\"" +
                                std::to_string(r->Group) +
                                "\",\"product\":" + nlohmann::json(r->Product).dump() +
                                ",\"version\":" + nlohmann::json(r->Version).dump() +
                                ",\"received\":" + nlohmann::json(r->Received).dump() +
                                ",\"annotations\":" + notes.dump() + ",";
             std::string json = engines.Json(r->Text);
             // Joins two objects as text: head plus the JSON without its opening brace, so
             // {"id":"7", and {"a":1} give {"id":"7","a":1}. This needs json to start with '{'.
             // For an empty object "{}", of size 2, the comma would be left hanging, so it is cut
             // and the brace closed.
             std::string body =
                 json.size() > 2 ? head + json.substr(1) : head.substr(0, head.size() - 1) + "}";
             Send(res, Answer{200, body});
           });
  http.Get(R"(/api/v1/reports/(\d+)/minidump)",
           [&store](const httplib::Request& req, httplib::Response& res) {
             if (!ApiReader(store, req, res)) return;
             int64_t id = 0;
             std::optional<std::string> dump;
             if (!ParseId(req.matches[1], &id) || !(dump = store.Minidump(id)))
               return Send(res, Error(404, "no minidump"));
             // The name is built from the parsed number, not from the request's text, so nothing
             // but digits can enter the header.
             res.set_header("Content-Disposition",
                            "attachment; filename=\"report-" + std::to_string(id) + ".dmp\"");
             res.set_content(*dump, "application/octet-stream");
           });

  // Pages.
  http.Get("/login", [](const httplib::Request&, httplib::Response& res) {
    // A login form is only good with the random value its cookie holds
    // (a page of another site cannot read or set it).
    std::string csrf = Hex(RandomBytes(16));
    res.set_header("Set-Cookie", std::string(CsrfCookie) + "=" + csrf +
                                     "; Path=/login; HttpOnly; SameSite=Strict");
    Page(res, LoginPage(csrf, ""));
  });
  http.Post("/login", [&store](const httplib::Request& req, httplib::Response& res) {
    std::string csrf = Cookie(req, CsrfCookie);
    std::string given = req.get_param_value("csrf");
    // An empty cookie value is refused first, since otherwise a request with neither cookie nor
    // field would compare equal.
    if (csrf.empty() || !SameHash(csrf, given) || !SameOrigin(req)) {
      res.status = 403;
      return Page(res, MessagePage("Not allowed", "The login form has expired; open it again."));
    }
    Access a = store.CheckToken(req.get_param_value("token"));
    if (!a.Known || a.Kind != TokenKind::Viewer) {
      res.status = 401;
      // The new value must go into both the cookie and the form; if only one changed, the next try
      // would be refused as expired.
      std::string fresh = Hex(RandomBytes(16));
      res.set_header("Set-Cookie", std::string(CsrfCookie) + "=" + fresh +
                                       "; Path=/login; HttpOnly; SameSite=Strict");
      return Page(res, LoginPage(fresh, "That is not a viewer token."));
    }
    std::string session = store.NewSession(a.TokenId);
    // The browser keeps the session's value and not the token. Max-Age is in seconds: 43200 / 3600
    // = 12 hours.
    res.set_header("Set-Cookie", std::string(SessionCookie) + "=" + session +
                                     "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200");
    // After 303 the browser loads the start page with GET, so reloading it does not send the token
    // again.
    res.status = 303;
    res.set_header("Location", "/");
  });
  http.Post("/logout", [&store](const httplib::Request& req, httplib::Response& res) {
    if (SameOrigin(req)) store.EndSession(Cookie(req, SessionCookie));
    // Max-Age=0 makes the browser drop the cookie. The name and Path must be those used at login,
    // or it would count as a different cookie and the old one would stay.
    res.set_header("Set-Cookie",
                   std::string(SessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    res.status = 303;
    res.set_header("Location", "/login");
  });
  http.Get("/", [&store](const httplib::Request& req, httplib::Response& res) {
    if (!PageReader(store, req, res)) return;
    GroupFilter f = FilterOf(req);
    // Only a missing limit gives 20. One that is given but does not parse leaves GroupFilter's own
    // default.
    if (!req.has_param("limit")) f.Limit = 20;
    std::vector<ProductGroups> products;
    std::vector<int64_t> ids;
    std::vector<std::string> names = store.Products();
    // A product in the filter replaces the list even if the store does not know it, and the page
    // then shows it without groups.
    if (!f.Product.empty()) names = {f.Product};
    for (const std::string& name : names) {
      GroupFilter one = f;
      one.Product = name;
      products.push_back({name, store.Groups(one)});
      // The ids of all products are gathered so that a single GroupDays call serves every chart on
      // the page.
      for (const GroupRow& g : products.back().Groups) ids.push_back(g.Id);
    }
    // 29 days back and today make the 30 days that the charts draw.
    std::string from = DaysAgo(29);
    Page(res, TopPage(products, store.GroupDays(ids, from), from, f));
  });
  http.Get(R"(/groups/(\d+))", [&store](const httplib::Request& req, httplib::Response& res) {
    if (!PageReader(store, req, res)) return;
    int64_t id = 0;
    std::optional<GroupRow> g;
    if (!ParseId(req.matches[1], &id) || !(g = store.Group(id))) {
      res.status = 404;
      return Page(res, MessagePage("Not found", "There is no such crash group."));
    }
    std::string from = DaysAgo(29);
    // Indexing the map with [id] gives an empty list when the group has no reports in these days,
    // so the chart is drawn without bars.
    Page(res, GroupPage(*g, store.GroupVersions(id), store.GroupSystems(id),
                        store.GroupReports(id, 200), store.GroupDays({id}, from)[id], from));
  });
  http.Get(R"(/reports/(\d+))",
           [&store, &engines](const httplib::Request& req, httplib::Response& res) {
             if (!PageReader(store, req, res)) return;
             int64_t id = 0;
             std::optional<ReportRow> r;
             if (!ParseId(req.matches[1], &id) || !(r = store.Report(id))) {
               res.status = 404;
               return Page(res, MessagePage("Not found", "There is no such report."));
             }
             // The JSON and the page must be made from the same text, because ReportPage parses
             // row.Text itself and pairs its frames with those of the JSON by position.
             Page(res, ReportPage(*r, engines.Json(r->Text)));
           });
}

}  // namespace server
