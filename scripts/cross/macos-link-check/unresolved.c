// Calls a function that nothing defines.
#define EXPORT __attribute__((visibility("default")))

int nimbara_nowhere(int x);

EXPORT int g_maxon[4] = {1, 2, 3, 4};
EXPORT void (*g_CpuYieldDelegate)(void) = 0;

EXPORT int c4d_main(int action, void* p1, void* p2, void* p3) {
  (void)p1;
  (void)p2;
  (void)p3;
  // The call compiles from the declaration alone; the unresolved symbol is left for the linker to
  // meet.
  return nimbara_nowhere(action);
}
