#pragma once
// What the server's tests and benchmarks share: a pelorin-server process of
// their own on a free loopback port, its tokens, and report texts made from
// one real crash report.
#include <httplib.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace harness {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; its standard output in *out; returns the exit status.
inline int Shell(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline fs::path Scratch(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("pelorin-srv-" + tag + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

inline void Replace(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text->find(from, at)) != std::string::npos; at += to.size())
    text->replace(at, from.size(), to);
}

// A report of crash group `group` (its first frame's offset) and number `n`
// within the group (its date line): equal (group, n) give equal texts.
inline std::string Variant(const std::string& base, int group, int n) {
  std::string text = base;
  char offset[16], stamp[32];
  snprintf(offset, sizeof offset, "%08X", 0x795 + group * 16);
  snprintf(stamp, sizeof stamp, "12/23/2026 %02d:%02d:%02d:%03d", n / 3600000 % 24, n / 60000 % 60,
           n / 1000 % 60, n % 1000);
  Replace(&text, "Logical Address: 0001:00000795", std::string("Logical Address: 0001:") + offset);
  Replace(&text, "12/23/2026 22:59:35:822", stamp);
  return text;
}

// A pelorin-server serve process, stopped (SIGTERM) when it goes.
class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies takes its server with it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      std::string serve = "serve", listen = "--listen", where = "127.0.0.1:0";
      argv.push_back(const_cast<char*>(binary.c_str()));
      argv.push_back(serve.data());
      argv.push_back(listen.data());
      argv.push_back(where.data());
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    // "pelorin-server: listening on http://127.0.0.1:PORT"
    std::string line;
    char c;
    while (line.size() < 200 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    size_t colon = line.rfind(':');
    if (line.find("listening on") != std::string::npos && colon != std::string::npos)
      port_ = atoi(line.c_str() + colon + 1);
  }
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The exit status, after SIGTERM.
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  int Port() const { return port_; }
  bool Running() const { return pid_ > 0 && port_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    c.set_write_timeout(30, 0);
    c.set_connection_timeout(5, 0);
    return c;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
};

// An upload's multipart body, as pelorin-send sends it.
inline httplib::MultipartFormDataItems Form(const std::string& product, const std::string& report,
                                            const std::string& version = "") {
  httplib::MultipartFormDataItems items = {
      {"product", product, "", ""}, {"report", report, "App.ZRL", "application/octet-stream"}};
  if (!version.empty()) items.push_back({"version", version, "", ""});
  return items;
}

inline httplib::Headers Bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

}  // namespace harness
