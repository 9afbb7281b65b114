/* A tiny shared object the loader tests open by full path. */
static int counter = 0;
int kvtest_add(int a, int b) { return a + b; }
int kvtest_bump(void) { return ++counter; }
