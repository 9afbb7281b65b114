/* The plain C interface of alarm plug-ins: shared objects in the program's "Alarms/" folder. The
 * host loads each file ending ".so", asks CheckAuth with KV_ALARM_HOST_ID and keeps it when it
 * accepts and exports StartAlarm, Alarm and EndAlarm. Texts are UTF-8 and zero-terminated; the
 * host clears both 257-byte buffers before a call and ends them at byte 256 after it. No C++
 * exception may leave an export. Build plug-ins with hidden visibility and export these names
 * only. StartAlarm, Alarm and EndAlarm come on the thread that raised, ticked or ended the alarm
 * (a camera's thread or the UI thread) while the option panel and SaveSetting run on the UI
 * thread: a plug-in guards the settings its alarm calls read. */
#ifndef KV_ALARM_PLUGIN_H
#define KV_ALARM_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KV_ALARM_HOST_ID "Korvelin2 alarm host 1"

typedef void* kv_alarm_inst; /* the plug-in's own instance; NULL = none */

/* The host's open device settings file; valid during the call only. */
typedef struct kv_alarm_ini {
    void* ctx;
    const char* path;
    int (*read_string)(void* ctx, const char* sec, const char* key, const char* def, char* buf, int size);
    int (*write_string)(void* ctx, const char* sec, const char* key, const char* value); /* 0: refused */
    int (*read_int)(void* ctx, const char* sec, const char* key, int def);
    int (*write_int)(void* ctx, const char* sec, const char* key, int value);
    int (*erase_key)(void* ctx, const char* sec, const char* key);
    int (*erase_section)(void* ctx, const char* sec);
} kv_alarm_ini;

/* required */
typedef int (*kv_CheckAuth)(const char* host_id); /* non-zero = accepts */
typedef void (*kv_StartAlarm)(kv_alarm_inst, int dev_index, const char* dev_id, const char* dev_name);
typedef void (*kv_Alarm)(kv_alarm_inst);
typedef void (*kv_EndAlarm)(kv_alarm_inst);
/* optional */
typedef kv_alarm_inst (*kv_CreateInst)(void);
typedef void (*kv_FreeInst2)(kv_alarm_inst);
typedef void (*kv_LoadSetting)(kv_alarm_inst, const char* dev_ini_path, const char* dev_index_text);
typedef int (*kv_SaveSetting)(kv_alarm_inst, const char* dev_index_text, const kv_alarm_ini* ini, uint8_t enabled,
                              char error_control[257]); /* 0 = input rejected */
typedef void (*kv_GetName)(char caption[257]);
typedef int (*kv_GetID)(void);
typedef uint8_t (*kv_IsEnable)(kv_alarm_inst);
typedef void (*kv_SetEnable)(kv_alarm_inst, uint8_t enabled);
typedef void* (*kv_GetOption)(kv_alarm_inst, void* parent, uint8_t create); /* a QWidget*, child of parent */
typedef void (*kv_CloseOption)(kv_alarm_inst);
typedef int (*kv_GetIconPng)(unsigned char* buf, int size); /* 16x16 PNG; returns the size needed */
typedef int (*kv_GetQtVersion)(void);                        /* QT_VERSION it was built with */

#ifdef __cplusplus
}
#endif

#endif
