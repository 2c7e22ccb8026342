#pragma once
#include <windows.h>
#include <stdint.h>

// The call-stack section and the "File Version Data" section that closes it.
// WriteFrameChainStack follows the saved frame pointers; the debug-help walk is
// used instead when LoadDebugHelp succeeds, followed by DebugHelpCleanup. Both
// walk and dump the faulting thread's stack (support/ThreadStack.h).
void WriteFrameChainStack(HANDLE file, const CONTEXT* context);
// Loads the debug-help library and looks up its entry points once, when the
// handler is installed, so that no report needs the loader lock for them.
// Safe to call more than once.
void PrepareCallStack();
bool LoadDebugHelp();
void WriteDebugHelpStack(HANDLE file, const CONTEXT* context);
// SymCleanup for the current process, through the entry point LoadDebugHelp took.
void DebugHelpCleanup();
// Around one report's call-stack step: the call stacks written between the two
// share one size budget (stack/StackWalk.h).
void BeginCallStackBudget();
void EndCallStackBudget();
// Whether the report is in the extended form: frames found past the frame
// chain then say so in a line of their own.
void SetCallStackExtended(bool extended);
