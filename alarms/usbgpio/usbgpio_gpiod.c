/* The USB output box as the program loads it ("usbgpio.so" in the program folder): three plain C
 * operations over libgpiod. The chip and the line offsets of outputs 1 and 2 come from
 * "usbgpio.ini" beside the library (keys chip, out1, out2; defaults gpiochip0, 0, 1). No chip:
 * usbgpio_Init answers NULL, which the program reads as "no device". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gpiod.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct usbgpio_dev {
    struct gpiod_chip* chip;
    struct gpiod_line* out[2];
};

static void read_settings(char* chip, size_t chip_size, int* out1, int* out2) {
    Dl_info info;
    char path[4096];
    snprintf(chip, chip_size, "gpiochip0");
    *out1 = 0;
    *out2 = 1;
    if (!dladdr((void*)read_settings, &info) || !info.dli_fname) return;
    snprintf(path, sizeof path, "%s", info.dli_fname);
    char* slash = strrchr(path, '/');
    if (!slash) return;
    snprintf(slash + 1, sizeof path - (size_t)(slash + 1 - path), "usbgpio.ini");
    FILE* fp = fopen(path, "r");
    if (!fp) return;
    char line[256];
    while (fgets(line, sizeof line, fp)) {
        char key[64], value[128];
        if (sscanf(line, " %63[^= ] = %127s", key, value) != 2) continue;
        if (strcmp(key, "chip") == 0) snprintf(chip, chip_size, "%s", value);
        else if (strcmp(key, "out1") == 0) *out1 = atoi(value);
        else if (strcmp(key, "out2") == 0) *out2 = atoi(value);
    }
    fclose(fp);
}

__attribute__((visibility("default"))) void* usbgpio_Init(void (*cb)(int code, void* user), void* user) {
    char chip[128];
    int offsets[2];
    read_settings(chip, sizeof chip, &offsets[0], &offsets[1]);
    struct usbgpio_dev* d = calloc(1, sizeof *d);
    if (!d) return NULL;
    d->chip = gpiod_chip_open_lookup(chip);
    if (!d->chip) {
        free(d);
        return NULL;
    }
    for (int i = 0; i < 2; ++i) {
        d->out[i] = gpiod_chip_get_line(d->chip, (unsigned)offsets[i]);
        if (d->out[i] && gpiod_line_request_output(d->out[i], "Korvelin2", 0) != 0) d->out[i] = NULL;
    }
    if (cb) cb(-1, user);
    return d;
}

__attribute__((visibility("default"))) void usbgpio_Out(void* dev, int output, unsigned char value) {
    struct usbgpio_dev* d = dev;
    if (!d || output < 1 || output > 2 || !d->out[output - 1]) return;
    gpiod_line_set_value(d->out[output - 1], value ? 1 : 0);
}

__attribute__((visibility("default"))) void usbgpio_Unit(void* dev) {
    struct usbgpio_dev* d = dev;
    if (!d) return;
    for (int i = 0; i < 2; ++i)
        if (d->out[i]) gpiod_line_release(d->out[i]);
    gpiod_chip_close(d->chip);
    free(d);
}
