/*
 * Reads debug files with LLVM in a forked child, so that a crash or a hang on a damaged file costs
 * the child and not the caller. Ask starts the child when none is running, sends one request over
 * a socket pair and waits for its one reply; Serve is the child's loop at the other end. Both
 * sides must write and read the fields in the same order, since messages carry no field names.
 * After a timeout, a dead child or a broken reply no child is left, and the next Ask forks a new
 * one.
 */
#include "DebugReader.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "BinaryInfo.h"
#include "llvm/DebugInfo/PDB/IPDBSession.h"
#include "llvm/DebugInfo/PDB/PDB.h"
#include "llvm/DebugInfo/PDB/PDBSymbolExe.h"
#include "llvm/DebugInfo/Symbolize/Symbolize.h"
#include "llvm/Object/ObjectFile.h"

namespace {

enum : uint8_t { AskSymbolize = 1, AskPdbIdentity = 2, AskDebugLink = 3 };

// Messages: a 32-bit length, then fields: numbers little-endian, strings
// as a 32-bit length and their bytes.
struct Out {
  std::string Bytes;
  void U32(uint32_t v) {
    // Low byte first on every machine: 0x0102 goes out as 02 01 00 00.
    for (int i = 0; i < 4; ++i) Bytes += char(v >> (8 * i));
  }
  void U64(uint64_t v) {
    U32(uint32_t(v));
    U32(uint32_t(v >> 32));
  }
  void Str(const std::string& s) {
    U32(uint32_t(s.size()));
    Bytes += s;
  }
};

// Keeps a reference, so the string must outlive the reader. A read past the end clears Ok and
// yields 0 or an empty string; nothing sets Ok again, so a caller can read several fields and
// check once.
struct In {
  const std::string& Bytes;
  size_t At = 0;
  bool Ok = true;
  uint32_t U32() {
    if (At + 4 > Bytes.size()) {
      Ok = false;
      return 0;
    }
    uint32_t v = 0;
    // The cast to uint8_t comes first because a signed char of 0xFF would widen to 0xFFFFFFFF and
    // spoil the higher bytes.
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(Bytes[At + i])) << (8 * i);
    At += 4;
    return v;
  }
  uint64_t U64() {
    // The low half needs a statement of its own: the operands of | have no fixed order of
    // evaluation, and two U32 calls in one expression could swap the halves.
    uint64_t low = U32();
    return low | (uint64_t(U32()) << 32);
  }
  std::string Str() {
    uint32_t n = U32();
    // Compares with the bytes left, not At + n with the size; At never passes the size, so the
    // subtraction cannot wrap.
    if (!Ok || n > Bytes.size() - At) {
      Ok = false;
      return "";
    }
    std::string s = Bytes.substr(At, n);
    At += n;
    return s;
  }
};

// 64 MiB. RecvMessage checks the announced length against it before making room for the body.
const uint32_t MessageLimit = 64u << 20;

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL a reader that has died gives an error here instead of a SIGPIPE in the
    // caller. One send may take only part of the bytes, hence the loop.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool SendMessage(int fd, const std::string& body) {
  Out head;
  head.U32(uint32_t(body.size()));
  return SendAll(fd, head.Bytes + body);
}

double Now() {
  // The monotonic clock keeps deadlines in place when the wall clock is set.
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Reads exactly n bytes; deadline 0 waits as long as it takes. False on the
// end of the stream, an error or the deadline (*late).
bool RecvAll(int fd, char* to, size_t n, double deadline, bool* late) {
  size_t done = 0;
  while (done < n) {
    if (deadline > 0) {
      // The deadline is a point in time, so bytes that trickle in do not extend the wait.
      double left = deadline - Now();
      if (left <= 0) {
        *late = true;
        return false;
      }
      pollfd p = {fd, POLLIN, 0};
      // The added millisecond rounds up: with 0.4 ms left, poll waits 1 ms instead of returning at
      // once in a busy loop. A poll that times out goes round again, and the check above sets
      // *late.
      int r = poll(&p, 1, int(left * 1000) + 1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) continue;
    }
    ssize_t got = recv(fd, to + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

bool RecvMessage(int fd, std::string* body, double deadline, bool* late) {
  char head[4];
  if (!RecvAll(fd, head, 4, deadline, late)) return false;
  std::string h(head, 4);
  In in{h};
  uint32_t n = in.U32();
  if (n > MessageLimit) return false;
  body->resize(n);
  return n == 0 || RecvAll(fd, &(*body)[0], n, deadline, late);
}

// --- the reader process ---

llvm::symbolize::LLVMSymbolizer::Options LlvmOptions() {
  llvm::symbolize::LLVMSymbolizer::Options o;
  o.PrintFunctions = llvm::symbolize::FunctionNameKind::LinkageName;
  o.Demangle = true;
  // Addresses are taken as absolute, so the caller's must include the image base the binary was
  // linked for.
  o.RelativeAddresses = false;
  // Debug files are found by the caller and staged beside the binary; LLVM
  // must not look in this machine's own debug directories.
  o.FallbackDebugPath = "/nonexistent";
  return o;
}

// Writes its three fields only once all of them are known. On any failure the reply stays empty,
// which Serve turns into "not found".
void ReadDebugLink(const std::string& path, Out* reply) {
  auto object = llvm::object::ObjectFile::createObjectFile(path);
  if (!object) {
    // LLVM requires every error to be consumed; builds with its checks on abort when one is
    // dropped.
    llvm::consumeError(object.takeError());
    return;
  }
  for (const llvm::object::SectionRef& section : object->getBinary()->sections()) {
    auto sectionName = section.getName();
    if (!sectionName) {
      llvm::consumeError(sectionName.takeError());
      continue;
    }
    if (*sectionName != ".gnu_debuglink") continue;
    auto contents = section.getContents();
    if (!contents) {
      llvm::consumeError(contents.takeError());
      return;
    }
    llvm::StringRef data = *contents;
    size_t end = data.find('\0');
    if (end == llvm::StringRef::npos || end == 0) return;
    // The CRC lies at the next multiple of 4 after the name's terminator: for names of 9 and of 11
    // characters alike it is at 12.
    size_t crcAt = (end + 4) & ~size_t(3);
    if (crcAt + 4 > data.size()) return;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + crcAt;
    reply->U32(1);
    reply->Str(data.substr(0, end).str());
    reply->U32(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
               (uint32_t(p[3]) << 24));
    return;
  }
}

void ReadPdbIdentity(const std::string& path, Out* reply) {
  std::unique_ptr<llvm::pdb::IPDBSession> session;
  if (llvm::Error error =
          llvm::pdb::loadDataForPDB(llvm::pdb::PDB_ReaderType::Native, path, session)) {
    llvm::consumeError(std::move(error));
    return;
  }
  auto exe = session->getGlobalScope();
  if (!exe) return;
  llvm::codeview::GUID g = exe->getGuid();
  reply->U32(1);
  reply->Str(GuidKey(g.Guid));
  reply->U32(exe->getAge());
}

// Lives for many requests, so the symbolizer can reuse files it has already opened. It ends when
// the socket closes, a request is malformed or a reply cannot be sent.
[[noreturn]] void Serve(int fd) {
  llvm::symbolize::LLVMSymbolizer llvm(LlvmOptions());
  std::string request;
  bool late = false;
  while (RecvMessage(fd, &request, 0, &late)) {
    In in{request};
    uint8_t kind = uint8_t(in.U32());
    uint64_t address = in.U64();
    std::string path = in.Str();
    if (!in.Ok) break;
    Out reply;
    Out found;  // the Found / Text / Number fields
    if (kind == AskSymbolize) {
      auto info =
          llvm.symbolizeInlinedCode(path, {address, llvm::object::SectionedAddress::UndefSection});
      if (!info) {
        reply.U32(1);
        reply.Str(llvm::toString(info.takeError()));
      } else {
        reply.U32(0);
        reply.Str("");
      }
      reply.U32(0);  // nothing Found, no Text, no Number
      reply.Str("");
      reply.U32(0);
      // After an error info holds no value, so the count must be 0 and the loop never touches it.
      uint32_t frames = info ? info->getNumberOfFrames() : 0;
      reply.U32(frames);
      for (uint32_t i = 0; i < frames; ++i) {
        const llvm::DILineInfo& line = info->getFrame(i);
        reply.Str(line.FunctionName == llvm::DILineInfo::BadString ? "" : line.FunctionName);
        reply.Str(line.FileName == llvm::DILineInfo::BadString ? "" : line.FileName);
        reply.U32(line.Line);
        reply.U32(line.Column);
      }
    } else {
      reply.U32(0);
      reply.Str("");
      if (kind == AskPdbIdentity)
        ReadPdbIdentity(path, &found);
      else
        ReadDebugLink(path, &found);
      // The three fields must be present even when nothing was found, or Ask would read the frame
      // count in their place.
      if (found.Bytes.empty()) {
        found.U32(0);
        found.Str("");
        found.U32(0);
      }
      reply.Bytes += found.Bytes;
      reply.U32(0);
    }
    if (!SendMessage(fd, reply.Bytes)) break;
  }
  _exit(0);
}

}  // namespace

DebugReader::DebugReader(unsigned secondsPerRequest) : seconds_(secondsPerRequest) {}

DebugReader::~DebugReader() { Stop(); }

bool DebugReader::Start() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // The reader leaves the caller's output alone (it never returns, and
    // ends with _exit: no stdio buffer is written twice), and runs none of
    // the caller's signal handlers. It ends when its socket does, with the
    // caller; an interrupt at the terminal is the caller's to handle.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    // A fault ends it at once, by its signal, whatever handler the caller
    // set up for its own faults.
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(fault, SIG_DFL);
    // Holding a copy of the caller's end would keep the socket open, and Serve would never see the
    // caller go.
    close(fds[0]);
    Serve(fds[1]);
  }
  // Likewise, only with this copy closed does the reader's death show as the end of the stream.
  close(fds[1]);
  child_ = pid;
  fd_ = fds[0];
  ++starts_;
  return true;
}

// Does nothing when no reader runs. SIGKILL also ends a reader stuck in a file, and waitpid then
// leaves no zombie behind.
void DebugReader::Stop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (child_ > 0) {
    kill(child_, SIGKILL);
    while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  child_ = -1;
}

DebugReader::Answer DebugReader::Ask(uint8_t kind, const std::string& path, uint64_t address) {
  Answer answer;
  if (child_ < 0 && !Start()) {
    // Not the file's fault: nothing is read, nothing is found damaged.
    answer.Result = Answer::Refused;
    answer.Error = "the reader process cannot be started";
    return answer;
  }
  Out request;
  request.U32(kind);
  request.U64(address);
  request.Str(path);
  std::string reply;
  bool late = false;
  bool ok =
      SendMessage(fd_, request.Bytes) && RecvMessage(fd_, &reply, Now() + double(seconds_), &late);
  if (!ok) {
    // A late reader could still send its reply, which the next request would take for its own;
    // stopping it also drops the socket.
    if (late) {
      answer.Error = "reading it took longer than " + std::to_string(seconds_) + " s";
      Stop();
      return answer;
    }
    // The reader ended: learn how.
    close(fd_);
    fd_ = -1;
    // The child is waited for without a kill, so that status tells how it ended by itself.
    int status = 0;
    pid_t done;
    while ((done = waitpid(child_, &status, 0)) < 0 && errno == EINTR) {
    }
    child_ = -1;
    if (done > 0 && WIFSIGNALED(status))
      answer.Error = "reading it ended the reader with signal " + std::to_string(WTERMSIG(status)) +
                     " (" + strsignal(WTERMSIG(status)) + ")";
    else
      answer.Error = "the reader process ended while reading it";
    return answer;
  }
  In in{reply};
  uint32_t result = in.U32();
  answer.Error = in.Str();
  answer.Found = in.U32() != 0;
  answer.Text = in.Str();
  answer.Number = in.U32();
  uint32_t frames = in.U32();
  // Testing Ok on each round ends the loop soon after the data runs out, however large the
  // announced count.
  for (uint32_t i = 0; in.Ok && i < frames; ++i) {
    SourceFrame f;
    f.Function = in.Str();
    f.File = in.Str();
    f.Line = in.U32();
    f.Column = in.U32();
    answer.Frames.push_back(f);
  }
  if (!in.Ok) {
    answer.Error = "the reader process gave a broken answer";
    Stop();
    return answer;
  }
  // Refused here means that LLVM returned an error for a symbolize request. The other two kinds
  // always send 0 and report failure through Found.
  answer.Result = result == 0 ? Answer::Ok : Answer::Refused;
  return answer;
}

DebugReader::Answer DebugReader::Symbolize(const std::string& path, uint64_t address) {
  return Ask(AskSymbolize, path, address);
}

DebugReader::Answer DebugReader::PdbIdentity(const std::string& path) {
  // The address is unused but still sent, because Serve reads that field for every kind of
  // request.
  return Ask(AskPdbIdentity, path, 0);
}

DebugReader::Answer DebugReader::DebugLink(const std::string& path) {
  return Ask(AskDebugLink, path, 0);
}
