/* The USB output box's library as the tests build it: records the calls (fake_usbgpio_log). */
#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static char g_log[4096];
static int g_dev = 1;

static void add(const char* s) {
    size_t n = strlen(g_log);
    snprintf(g_log + n, sizeof g_log - n, "%s;", s);
}

EXPORT const char* fake_usbgpio_log(void) { return g_log; }
EXPORT void fake_usbgpio_clear(void) { g_log[0] = '\0'; }

EXPORT void* usbgpio_Init(void (*cb)(int, void*), void* user) {
    add("init");
    if (cb) cb(-1, user);
    return &g_dev;
}

EXPORT void usbgpio_Out(void* dev, int output, unsigned char value) {
    char b[32];
    snprintf(b, sizeof b, "out%d=%d%s", output, value, dev == &g_dev ? "" : "?");
    add(b);
}

EXPORT void usbgpio_Unit(void* dev) { add(dev == &g_dev ? "unit" : "unit?"); }
