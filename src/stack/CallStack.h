#pragma once
#include <windows.h>

// The call-stack section and the "File Version Data" section that closes it.
// WriteFrameChainStack follows the saved frame pointers; the debug-help walk is
// used instead when LoadDebugHelp succeeds, followed by DebugHelpCleanup.
void WriteFrameChainStack(HANDLE file, const CONTEXT* context);
int LoadDebugHelp();
void WriteDebugHelpStack(HANDLE file, const CONTEXT* context);
void DebugHelpCleanup();
