/* The USB output box's library as the tests build it: records the calls (fake_usbgpio_log) and,
 * on fake_usbgpio_report, calls the program back from a thread of its own, as the box's watcher
 * does (-1 connected, -2 disconnected, else the inputs). */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static char g_log[4096];
static int g_dev = 1;
static void (*g_cb)(int, void*);
static void* g_user;

static void add(const char* s) {
    size_t n = strlen(g_log);
    snprintf(g_log + n, sizeof g_log - n, "%s;", s);
}

EXPORT const char* fake_usbgpio_log(void) { return g_log; }
EXPORT void fake_usbgpio_clear(void) { g_log[0] = '\0'; }

struct report {
    int code;
};

static void* report_thread(void* arg) {
    const int code = ((struct report*)arg)->code;
    if (g_cb) g_cb(code, g_user);
    return NULL;
}

/* Reports a code from another thread and returns once the program's callback has returned; 0 when
 * no box is open. */
EXPORT int fake_usbgpio_report(int code) {
    if (!g_cb) return 0;
    struct report r = {code};
    pthread_t t;
    if (pthread_create(&t, NULL, report_thread, &r) != 0) return 0;
    pthread_join(t, NULL);
    return 1;
}

EXPORT void* usbgpio_Init(void (*cb)(int, void*), void* user) {
    add("init");
    g_cb = cb;
    g_user = user;
    if (cb) cb(-1, user);
    return &g_dev;
}

EXPORT void usbgpio_Out(void* dev, int output, unsigned char value) {
    char b[32];
    snprintf(b, sizeof b, "out%d=%d%s", output, value, dev == &g_dev ? "" : "?");
    add(b);
}

EXPORT void usbgpio_Unit(void* dev) {
    add(dev == &g_dev ? "unit" : "unit?");
    g_cb = NULL;
    g_user = NULL;
}
