// The module's exported names, and functions of default and hidden visibility that the
// exports list must keep local.
#define EXPORT __attribute__((visibility("default")))

EXPORT int g_maxon[4] = {1, 2, 3, 4};
EXPORT void (*g_CpuYieldDelegate)(void) = 0;

EXPORT int outside_the_list(int x) {
  return x + g_maxon[1];
}
static int helper(int x) {
  return x * 3;
}

EXPORT int c4d_main(int action, void* p1, void* p2, void* p3) {
  (void)p1;
  (void)p2;
  (void)p3;
  if (g_CpuYieldDelegate) g_CpuYieldDelegate();
  return helper(action) + outside_the_list(action);
}
