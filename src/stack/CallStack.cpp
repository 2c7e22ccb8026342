#include "stack/CallStack.h"

namespace {
void WriteText(HANDLE file, const char* text) {
  DWORD written;
  WriteFile(file, text, lstrlenA(text), &written, nullptr);
}
}  // namespace

void WriteFrameChainStack(HANDLE file, const CONTEXT*) {
  WriteText(file, "\r\nCall stack:\r\n");
  WriteText(file, "Address   Frame\r\n");
  WriteText(file, "\r\nFile Version Data:\r\n");
}
int LoadDebugHelp() { return 0; }
void WriteDebugHelpStack(HANDLE file, const CONTEXT* context) { WriteFrameChainStack(file, context); }
void DebugHelpCleanup() {}
