/* An alarm plug-in for the tests, built in variants: KV_REFUSE answers CheckAuth with 0,
 * KV_NO_ALARM lacks the Alarm export, otherwise a full plug-in with an instance, id 77, a caption
 * that fills the whole buffer, and a settings writer that rejects an empty "Key". It records its
 * calls in a text kept for the test (test_plugin_log). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "alarms/include/alarm_plugin.h"

#define EXPORT __attribute__((visibility("default")))

static char g_log[8192];
static int g_inst_tag = 42;

static void logf_(const char* s) {
    size_t n = strlen(g_log);
    snprintf(g_log + n, sizeof g_log - n, "%s;", s);
}

EXPORT const char* test_plugin_log(void) { return g_log; }

EXPORT int CheckAuth(const char* host_id) {
#ifdef KV_REFUSE
    (void)host_id;
    return 0;
#else
    return host_id && strcmp(host_id, KV_ALARM_HOST_ID) == 0;
#endif
}

EXPORT kv_alarm_inst CreateInst(void) { return &g_inst_tag; }
EXPORT void FreeInst2(kv_alarm_inst inst) { logf_(inst == &g_inst_tag ? "free" : "free?"); }

EXPORT void StartAlarm(kv_alarm_inst inst, int dev_index, const char* dev_id, const char* dev_name) {
    char b[512];
    snprintf(b, sizeof b, "start %d %s %s %s", dev_index, dev_id, dev_name, inst == &g_inst_tag ? "inst" : "noinst");
    logf_(b);
}
#ifndef KV_NO_ALARM
EXPORT void Alarm(kv_alarm_inst inst) { logf_(inst == &g_inst_tag ? "tick" : "tick?"); }
#endif
EXPORT void EndAlarm(kv_alarm_inst inst) { logf_(inst == &g_inst_tag ? "end" : "end?"); }

EXPORT void GetName(char caption[257]) { memset(caption, 'N', 257); }
EXPORT int GetID(void) { return 77; }

EXPORT int SaveSetting(kv_alarm_inst inst, const char* dev_index_text, const kv_alarm_ini* ini, uint8_t enabled,
                       char error_control[257]) {
    (void)inst;
    (void)dev_index_text;
    char value[64];
    ini->read_string(ini->ctx, "AO_Plugin", "Key", "", value, sizeof value);
    if (enabled && value[0] == '\0') {
        strcpy(error_control, "edKey");
        return 0;
    }
    ini->write_int(ini->ctx, "AO_Plugin", "Enabled", enabled);
    return 1;
}
