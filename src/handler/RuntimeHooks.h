#pragma once
// Reports for the ways a C runtime ends the process without raising an
// exception: abort() (and what ends in it: a failed assert, std::terminate
// under g++, a pure virtual call under g++), the runtime's pure-virtual-call
// handler and its invalid-parameter handler.
//
// Each C runtime loaded in the process (msvcrt.dll, ucrtbase.dll, the
// versioned msvcr*.dll) is hooked through its own exported functions:
// signal(SIGABRT), _set_purecall_handler, _set_invalid_parameter_handler,
// whichever it has. A hook writes a report of the calling thread (its
// registers as the runtime called the hook, a synthetic exception record with
// one of the codes below), then hands on exactly as the runtime would have
// without it: the handler that was there before runs, or the runtime's own
// default ending, so the exit code stays what it was.
//
// An invalid-parameter handler of the application's own, installed before
// ours, decides alone and gets no report: when it returns, the call fails and
// the program goes on. SIGABRT: a handler already ignoring it is left alone. The invalid-parameter
// handler is not hooked in msvcrt.dll, whose default lets the call fail with
// EINVAL and the program go on. A runtime loaded after installation is hooked
// as soon as its load is over (the loader's load notification, then a short
// thread of ours that the loader starts only once its lock is free); one that
// aborts before that gets no report.
#include <windows.h>

// Codes of the application-defined range (customer bit set), "PL" in the middle.
const DWORD AbortCode = 0xE0504C01;  // "ABORT": SIGABRT, from abort() or raise()
const DWORD AssertionFailedCode =
    0xE0504C02;  // "ASSERTION_FAILED": abort() from the runtime's _assert/_wassert
const DWORD TerminateCode = 0xE0504C03;  // "TERMINATE": abort() from the runtime's terminate()
const DWORD PureVirtualCallCode =
    0xE0504C04;  // "PURE_VIRTUAL_CALL": the runtime's pure-virtual-call handler
const DWORD InvalidParameterCode =
    0xE0504C05;  // "INVALID_PARAMETER": the runtime's invalid-parameter handler

// Hooks every C runtime loaded now that is not hooked yet, and watches for
// runtimes loaded later. Safe to call again.
void InstallRuntimeHooks();

// Stops watching and takes out every hook that InstallRuntimeHooks put in; a
// handler that the application installed over one of ours since stays in place.
void RemoveRuntimeHooks();

// How many runtimes are hooked (for the tests).
int HookedRuntimeCount();

// Whether a module's file name is a C runtime's: msvcrt.dll, ucrtbase.dll,
// ucrtbased.dll, msvcr<digits>.dll and msvcr<digits>d.dll, in any case.
bool IsRuntimeName(const char* name);
