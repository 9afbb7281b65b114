#pragma once
/* Records that code loaded into the process (device plug-ins, alarm libraries) hands the main
   window with kv_SendMessageToMain: lParam points at the record for the length of the call, so
   these messages must be sent, not posted. Plain C, fixed-width fields. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* WM_SET_DEVICE_EXT_OSD (3127): one extended OSD line of a device. Answers 0 done, -1 not. */
typedef struct TExtOSDRecord {
    int32_t kind;            /* only 1 is handled */
    uint8_t reserved;
    char id[256];            /* device ID; empty: look the device up by key, then by text */
    char key[256];           /* device address key */
    char addrText[256];      /* a text that contains the device's address */
    char text[767];          /* OSD text; backslash + "n" is a line break */
    int32_t line;            /* 0..8 */
    int32_t pos;             /* position code of the line */
    int32_t x;
    int32_t y;
} TExtOSDRecord;

/* WM_SAVE_DEVICE_SNAPSHOT (1314), wParam: the zero-terminated device ID. Answers 0 when the
   file was written, -1 otherwise. */
typedef struct TSnapshotRecord {
    int32_t mode;            /* 1 or 2: scaled into maxWidth x maxHeight; other: JPEG as it is */
    int32_t kind;            /* picture kind of a scaled save: 1 JPEG */
    int32_t maxWidth;
    int32_t maxHeight;
    uint8_t reserved[2];
    char path[1];            /* zero-terminated target file path (runs past the record) */
} TSnapshotRecord;

/* WM_EXTERNAL_ALARM (3126): an alarm for the device with this address key. */
typedef struct TExternalAlarmRecord {
    const char* key;
    int32_t trigger;         /* 1 motion, 2 input, 3 sensor */
    int32_t param;
} TExternalAlarmRecord;

#pragma pack(pop)

#ifdef __cplusplus
}
static_assert(sizeof(TExtOSDRecord) == 1556, "layout of the OSD record");
static_assert(sizeof(TSnapshotRecord) == 19, "layout of the snapshot record");
static_assert(sizeof(TExternalAlarmRecord) == 16, "layout of the external alarm record");
#endif
