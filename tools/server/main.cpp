// pelorin-server: takes crash reports in over HTTP (or from files), stores,
// symbolizes and groups them, and shows the top crashes.
//
//   pelorin-server token add --data DIR [--database URL] (--product NAME | --viewer)
//   pelorin-server serve --data DIR [--listen HOST:PORT] [--database URL] [--symbols DIR]...
//                        [--max-upload BYTES] [--threads N]
//   pelorin-server ingest --data DIR [--database URL] [--symbols DIR]... --product NAME
//                         [--version V] FILE...
//   pelorin-server reprocess --data DIR [--database URL] [--symbols DIR]... [--product NAME]
//   [--all]
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <condition_variable>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "Intake.h"
#include "Service.h"
#include "Store.h"
#include "Text.h"

namespace {

const char Usage[] =
    "usage: pelorin-server token add --data DIR [--database URL] (--product NAME | --viewer)\n"
    "       pelorin-server serve --data DIR [--listen HOST:PORT] [--database URL] [--symbols "
    "DIR]...\n"
    "                            [--max-upload BYTES] [--threads N]\n"
    "       pelorin-server ingest --data DIR [--database URL] [--symbols DIR]... --product NAME\n"
    "                             [--version V] FILE...\n"
    "       pelorin-server reprocess --data DIR [--database URL] [--symbols DIR]... [--product "
    "NAME] [--all]\n"
    "       pelorin-server prune --data DIR [--database URL] --older-than DAYS\n"
    "serve, ingest and reprocess: [--code-page NAME] (the reports' code page, 1252 by default)\n";

// One set of options for all commands: ReadOptions accepts each option with any command, and the
// command functions check what they need. OlderThan is -1 until given, because 0 days is a valid
// value.
struct Options {
  std::string Data, Database, Product, Version, Listen = "127.0.0.1:8470";
  int64_t OlderThan = -1;  // prune: days
  std::vector<std::string> Symbols, Files;
  bool Viewer = false, All = false;
  size_t MaxUpload = server::DefaultMaxUpload;
  int Threads = 8;
};

int Bad(const std::string& why) {
  std::cerr << "pelorin-server: " << why << "\n" << Usage;
  return 2;
}

// Stricter than ParseId: 0 is refused as well. On failure value stays untouched, so an option
// keeps its default.
bool Number(const std::string& text, size_t* value) {
  int64_t v = 0;
  if (!server::ParseId(text, &v) || v <= 0) return false;
  *value = size_t(v);
  return true;
}

// Reads the options after the command; false (with a message) on bad usage.
bool ReadOptions(int argc, char** argv, int first, Options* o, std::string* why) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    bool hasValue = false;
    size_t eq = a.find('=');
    // Splits --name=value: --data=x gives --data in a and x in value. Other arguments are left
    // alone, so a file name holding = stays whole.
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    // Uses the value after = when there was one, else the next argument, stepping i past it
    // through the reference capture. That argument is taken whatever it looks like, so --data
    // --all makes --all the directory.
    auto take = [&](std::string* into) {
      if (!hasValue) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
      }
      *into = value;
      return true;
    };
    std::string text;
    if (a == "--data") {
      if (!take(&o->Data)) return *why = "--data needs a directory", false;
    } else if (a == "--database") {
      if (!take(&o->Database)) return *why = "--database needs a URL", false;
    } else if (a == "--product") {
      if (!take(&o->Product)) return *why = "--product needs a name", false;
    } else if (a == "--version") {
      if (!take(&o->Version)) return *why = "--version needs a version", false;
    } else if (a == "--code-page") {
      if (!take(&text) || !server::SelectCodePage(text, why))
        return *why = "--code-page needs a code page the reader knows (" + *why + ")", false;
    } else if (a == "--older-than") {
      if (!take(&text) || !server::ParseId(text, &o->OlderThan))
        return *why = "--older-than needs a number of days", false;
    } else if (a == "--listen") {
      if (!take(&o->Listen)) return *why = "--listen needs HOST:PORT", false;
    } else if (a == "--symbols") {
      if (!take(&text)) return *why = "--symbols needs a directory", false;
      o->Symbols.push_back(text);
    } else if (a == "--max-upload") {
      if (!take(&text) || !Number(text, &o->MaxUpload))
        return *why = "--max-upload needs a number of bytes", false;
    } else if (a == "--threads") {
      size_t n = 0;
      if (!take(&text) || !Number(text, &n) || n > 256)
        return *why = "--threads needs a number from 1 to 256", false;
      o->Threads = int(n);
    } else if (a == "--viewer" && !hasValue) {
      o->Viewer = true;
    } else if (a == "--all" && !hasValue) {
      o->All = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone - has size 1 and counts as a file. --viewer=x and --all=x also end here, since the
      // two switches take no value.
      return *why = "unknown option " + a, false;
    } else {
      o->Files.push_back(a);
    }
  }
  if (o->Data.empty()) return *why = "--data DIR is needed", false;
  if (!o->Database.empty() && o->Database.compare(0, 13, "postgresql://") != 0)
    return *why = "--database takes a postgresql://USER@HOST:PORT/DB URL", false;
  return true;
}

// The data directory, made when missing, readable by its owner only.
bool DataDir(const std::string& dir) {
  // An existing directory keeps its mode; 0700 applies to one made here. mkdir makes a single
  // level, so the parent must exist.
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  return mkdir(dir.c_str(), 0700) == 0;
}

std::unique_ptr<server::Store> OpenStore(const Options& o, int connections) {
  if (!DataDir(o.Data)) {
    std::cerr << "pelorin-server: cannot use " << o.Data << " as the data directory\n";
    return nullptr;
  }
  try {
    return std::make_unique<server::Store>(o.Data, o.Database, connections);
  } catch (const std::exception& e) {
    std::cerr << "pelorin-server: " << e.what() << "\n";
    return nullptr;
  }
}

int TokenAdd(const Options& o) {
  // True when both or neither are given: --viewer with a product compares true with true, neither
  // of them false with false.
  if (o.Viewer == !o.Product.empty()) return Bad("token add takes --product NAME or --viewer");
  if (!o.Viewer && !server::GoodField(o.Product))
    return Bad("the product name is not a short line of text");
  if (!o.Files.empty()) return Bad("token add takes no files");
  auto store = OpenStore(o, 1);
  if (!store) return 1;
  std::cout << store->AddToken(o.Viewer ? server::TokenKind::Viewer : server::TokenKind::Upload,
                               o.Product)
            << std::endl;
  return 0;
}

int Serve(const Options& o) {
  if (!o.Files.empty()) return Bad("serve takes no files");
  // The last colon splits host and port, so [::1]:8470 gives host [::1] and port 8470; the
  // brackets come off below for the bind call. Port 0 is tested apart because Number refuses it,
  // and it makes the system pick a free port.
  size_t colon = o.Listen.rfind(':');
  size_t port = 0;
  if (colon == std::string::npos || colon == 0 ||
      (o.Listen.substr(colon + 1) != "0" &&
       (!Number(o.Listen.substr(colon + 1), &port) || port > 65535)))
    return Bad("--listen takes HOST:PORT");
  std::string host = o.Listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  // SIGINT and SIGTERM end the server through its own thread.
  sigset_t stopSignals;
  // Blocked before the stopper and the HTTP server start threads, because new threads inherit the
  // mask. A thread with these signals unblocked could take one and end the process at once instead
  // of leaving it to sigwait. SIGPIPE is ignored so that writing to a closed connection returns an
  // error rather than killing the server.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto store = OpenStore(o, o.Threads);
  if (!store) return 1;
  server::Engines engines(o.Symbols);
  httplib::Server http;
  server::ServiceOptions options;
  options.MaxUpload = o.MaxUpload;
  options.Threads = o.Threads;
  server::Mount(http, *store, engines, options);
  int bound = port == 0 ? http.bind_to_any_port(host)
                        : (http.bind_to_port(host, int(port)) ? int(port) : -1);
  if (bound < 0) {
    std::cerr << "pelorin-server: cannot listen on " << o.Listen << "\n";
    return 1;
  }
  std::cout << "pelorin-server: listening on http://" << o.Listen.substr(0, colon) << ":" << bound
            << std::endl;
  // Started after the bind has succeeded, so the early returns above have no thread to join. It
  // sleeps in sigwait until a stop signal arrives, and http.stop() then makes listen_after_bind
  // return.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    http.stop();
  });
  bool ok = http.listen_after_bind();
  // Ended by a signal: the stopper has returned. Otherwise wake it.
  if (stopper.joinable()) {
    // When listening ended by itself the stopper still sits in sigwait, and this signal is what
    // lets it return. Without it the join would wait on.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  return ok ? 0 : 1;
}

// Prepares the files' reports on this thread and passes them in batches to the writer thread. The
// vector waiting is a handover slot for one batch: flush fills it when ready is false, the writer
// empties it when ready is true. A file that gives no report sets the exit status to 1 and the
// rest go on; a failed store ends the run.
int Ingest(const Options& o) {
  if (o.Product.empty() || !server::GoodField(o.Product)) return Bad("ingest needs --product NAME");
  if (!o.Version.empty() && !server::GoodField(o.Version))
    return Bad("the version is not a short line of text");
  if (o.Files.empty()) return Bad("ingest needs report files");
  auto store = OpenStore(o, 1);
  if (!store) return 1;
  server::Engines engines(o.Symbols);
  bool terminal = isatty(2);
  size_t read = 0, unreadable = 0;
  int status = 0;

  // Storing overlaps reading and symbolizing: a thread of its own stores
  // each batch, in order, while the next one is made. One batch at most
  // waits for it, so memory stays bounded whatever the files hold.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<server::NewReport> waiting;
  bool ready = false, finished = false;
  std::exception_ptr failure;
  size_t stored = 0, fresh = 0;
  std::thread writer([&] {
    for (;;) {
      std::vector<server::NewReport> batch;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return ready || finished; });
        // ready counts before finished, so a batch handed over just before stopWriter is still
        // stored; the thread leaves only with nothing waiting.
        if (!ready) return;
        batch.swap(waiting);
        ready = false;
      }
      changed.notify_all();
      try {
        size_t added = 0;
        // The totals grow only after AddReports has returned, so a failed batch is not counted.
        // New is false for a report the product already has: a batch of 100 with 30 repeats adds
        // 100 to stored and 70 to fresh.
        for (const auto& s : store->AddReports(o.Product, batch, "", server::NowUtc()))
          added += s.New;
        std::lock_guard<std::mutex> lock(mutex);
        stored += batch.size();
        fresh += added;
        if (terminal) std::cerr << "\r" << stored << " reports, " << fresh << " new" << std::flush;
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        // An exception leaving a thread function would end the process, so it is kept for the main
        // thread to rethrow after the join. The notify wakes a flush that may be waiting for the
        // slot.
        failure = std::current_exception();
        changed.notify_all();
        return;
      }
    }
  });
  std::vector<server::NewReport> batch;
  // Hands the batch to the writer; false once the writer has failed.
  auto flush = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !ready || failure; });
    if (failure) return false;
    if (batch.empty()) return true;
    waiting.swap(batch);
    batch.clear();
    ready = true;
    changed.notify_all();
    return true;
  };
  auto complain = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    std::cerr << (terminal ? "\n" : "") << "pelorin-server: " << what << "\n";
    status = 1;
  };
  // Must run on every way out once the writer exists: destroying a joinable thread ends the
  // process, and the writer uses this function's locals by reference. finished is set under the
  // lock so that the writer cannot miss it between its test and its wait.
  auto stopWriter = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    changed.notify_all();
    writer.join();
  };
  bool writing = true;
  try {
    for (size_t f = 0; f < o.Files.size() && writing; ++f) {
      const std::string& path = o.Files[f];
      struct stat st;
      std::ifstream in;
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) in.open(path, std::ios::binary);
      if (!in) {
        complain("cannot read " + path);
        continue;
      }
      zrl::ReportStream stream(in);
      zrl::File piece;
      size_t before = read;
      while (writing && stream.Next(&piece)) {
        for (const zrl::Report& r : piece.Reports) {
          if (!server::Holds(r)) continue;
          batch.push_back(engines.Prepare(piece, r, o.Version));
          ++read;
          // A hundred reports to a transaction: few round trips per report,
          // and little left to store once the last is read.
          if (batch.size() >= 100 && !(writing = flush())) break;
        }
        unreadable += piece.ProblemCount();
      }
      // Skipped once the writer has failed, as the file may have been left half read.
      if (writing && read == before) complain(path + " holds no report");
    }
    if (writing) flush();
  } catch (...) {
    // The writer is joined before the exception goes on; a batch already in the slot still gets
    // its turn.
    stopWriter();
    throw;
  }
  stopWriter();
  if (failure) {
    if (terminal) std::cerr << "\n";
    std::rethrow_exception(failure);
  }
  if (terminal) std::cerr << "\n";
  std::cout << stored << " reports read, " << fresh << " new";
  if (unreadable) std::cout << ", " << unreadable << " lines not understood";
  std::cout << std::endl;
  return status;
}

int Reprocess(const Options& o) {
  if (!o.Files.empty()) return Bad("reprocess takes no files");
  auto store = OpenStore(o, 1);
  if (!store) return 1;
  server::Engines engines(o.Symbols);
  std::vector<int64_t> ids = store->ReportsToReprocess(o.All, o.Product);
  size_t moved = 0, done = 0;
  bool terminal = isatty(2);
  for (int64_t id : ids) {
    std::optional<server::ReportRow> r = store->Report(id);
    // The ids were fetched up front, so a report may be gone when its turn comes, for example
    // through a prune running alongside.
    if (!r) continue;
    server::NewReport again = engines.Again(r->Text);
    if (again.Hash.empty()) continue;
    // Compared with the row read before the update. Resymbolized is called even for an unchanged
    // signature, because the number of unresolved frames may differ.
    moved += again.Signature != r->Signature;
    store->Resymbolized(id, again.Signature, again.Unresolved);
    if (terminal && ++done % 100 == 0)
      std::cerr << "\r" << done << " of " << ids.size() << std::flush;
  }
  if (terminal) std::cerr << "\n";
  std::cout << ids.size() << " reports symbolized again, " << moved << " moved to another group"
            << std::endl;
  return 0;
}

int Prune(const Options& o) {
  if (o.OlderThan < 0) return Bad("prune needs --older-than DAYS");
  if (!o.Files.empty()) return Bad("prune takes no files");
  auto store = OpenStore(o, 1);
  if (!store) return 1;
  time_t when = time(nullptr) - time_t(o.OlderThan) * 86400;
  struct tm t;
  gmtime_r(&when, &t);
  char cutoff[32];
  // The same fixed-width form as NowUtc, which ingest passes as the received time, so the two
  // compare as text in time order. With --older-than 30 the cutoff lies 30 times 86400 seconds
  // back.
  strftime(cutoff, sizeof cutoff, "%Y-%m-%dT%H:%M:%SZ", &t);
  std::cout << store->Prune(cutoff) << " reports received at or before " << cutoff << " deleted"
            << std::endl;
  return 0;
}

}  // namespace

// Picks out the command, reads the options after it and runs one function. Only token has a second
// word, so its options start at argument 3 and those of the others at 2. Wrong usage returns 2; an
// exception from a command ends here as a message and status 1.
int main(int argc, char** argv) {
  if (argc < 2) return Bad("a command is needed");
  std::string command = argv[1];
  int first = 2;
  if (command == "token") {
    if (argc < 3 || std::string(argv[2]) != "add") return Bad("the token command is token add");
    first = 3;
  } else if (command != "serve" && command != "ingest" && command != "reprocess" &&
             command != "prune") {
    return Bad("unknown command " + command);
  }
  Options o;
  std::string why;
  if (!ReadOptions(argc, argv, first, &o, &why)) return Bad(why);
  try {
    if (command == "token") return TokenAdd(o);
    if (command == "serve") return Serve(o);
    if (command == "ingest") return Ingest(o);
    if (command == "prune") return Prune(o);
    return Reprocess(o);
  } catch (const std::exception& e) {
    std::cerr << "pelorin-server: " << e.what() << "\n";
    return 1;
  }
}
