/* A tiny shared object the loader tests open by full path. Its constructor and destructor write
   its state, as a plug-in's static objects do when it is opened and closed. */
static int counter = 0;
__attribute__((constructor)) static void kvtest_opened(void) { counter = 0; }
__attribute__((destructor)) static void kvtest_closed(void) { counter = -1; }
int kvtest_add(int a, int b) { return a + b; }
int kvtest_bump(void) { return ++counter; }
