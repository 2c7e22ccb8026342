/* Fixture DLLs that all ask for one fixed base (no relocation), so that one
 * is loaded where another was: samebase_a (time stamp 0), samebase_b (the
 * same size, the link's own time stamp) and samebase_c (time stamp 0, a
 * larger image). */
#define EXPORT __declspec(dllexport)

#ifdef SAMEBASE_LARGER
volatile char Filler[0x20000] = {1};
#endif

EXPORT int __attribute__((noinline)) SameBaseAdd(int a, int b) { return a + b; }
