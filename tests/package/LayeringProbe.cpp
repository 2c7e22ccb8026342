// Compiled once per area with that area's include path and nothing else:
// SEES_<AREA> is 1 where the area may include that area's headers. A mismatch
// either way stops the compile.
#if __has_include("support/SafeMemory.h") != SEES_SUPPORT
#error "wrong visibility of support/"
#endif
#if __has_include("disasm/Decoder.h") != SEES_DISASM
#error "wrong visibility of disasm/"
#endif
#if __has_include("image/PeImage.h") != SEES_IMAGE
#error "wrong visibility of image/"
#endif
#if __has_include("version/VersionFormat.h") != SEES_VERSION
#error "wrong visibility of version/"
#endif
#if __has_include("debuginfo/DebugImage.h") != SEES_DEBUGINFO
#error "wrong visibility of debuginfo/"
#endif
#if __has_include("stack/StackDump.h") != SEES_STACK
#error "wrong visibility of stack/"
#endif
#if __has_include("handler/CrashReport.h") != SEES_HANDLER
#error "wrong visibility of handler/"
#endif
