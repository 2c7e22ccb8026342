/* A DLL that calls back into its caller: RunCallback(callback) calls it and
 * then goes on with code of its own, which a callback that frees this DLL
 * returns into. Built with frame pointers, like the crash programs. */
#define EXPORT __declspec(dllexport)

volatile int CallbackSink;

EXPORT void __attribute__((noinline)) RunCallback(void (*callback)(void)) {
  callback();
  CallbackSink = 1;
}
