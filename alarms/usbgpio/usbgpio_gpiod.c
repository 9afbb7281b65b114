/* The USB output box as the program loads it ("usbgpio.so" in the program folder): three plain C
 * operations over libgpiod. The chip and the line offsets come from "usbgpio.ini" beside the
 * library (its name in any letter case): "chip" (no default: nothing is driven until the file
 * names one, since the lines of a board's own chip may be wired to anything), "out1" and "out2"
 * (defaults 0 and 1), "in1" .. "in8" (defaults: in1 = 2, in2 = 3, the others none; -1 = none).
 * No chip named, or the named one not there: usbgpio_Init answers NULL, which the program reads
 * as "no device".
 *
 * A watcher thread waits for edges on the input lines and reports, through the program's
 * callback: -1 when the box is (again) there, -2 when it went away (its chip vanished; the watcher
 * then looks for it every second), and for an input change the state of every input as a bit
 * mask (bit 0 = in1 active). The callback runs on the watcher thread; usbgpio_Unit stops and joins
 * it, so no callback comes after it returns. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gpiod.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#define MAX_INPUTS 8

struct usbgpio_dev {
    char chip_name[128];
    int out_offset[2];
    int in_offset[MAX_INPUTS];
    int inputs;                            /* configured inputs */
    void (*cb)(int code, void* user);
    void* user;

    pthread_mutex_t lock;                  /* the chip and its lines (outputs are set from any thread) */
    struct gpiod_chip* chip;               /* NULL while the box is away */
    struct gpiod_line* out[2];
    struct gpiod_line* in[MAX_INPUTS];
    unsigned char out_value[2];            /* restored when the box comes back */

    int wake[2];                           /* pipe: a byte ends the watcher */
    pthread_t watcher;
    int watching;
    int free_at_end;                       /* usbgpio_Unit came from a callback: the watcher frees */
    int last_mask;                         /* -1 = not known */
};

/* Opens "usbgpio.ini" in the folder of path (path's last component replaced), whatever the
 * letter case of its name. */
static FILE* open_settings(char* path, size_t size) {
    char* slash = strrchr(path, '/');
    if (!slash) return NULL;
    snprintf(slash + 1, size - (size_t)(slash + 1 - path), "usbgpio.ini");
    FILE* fp = fopen(path, "r");
    if (fp) return fp;
    *slash = '\0';
    DIR* dir = opendir(path[0] ? path : "/");
    *slash = '/';
    if (!dir) return NULL;
    struct dirent* e;
    while ((e = readdir(dir)) != NULL) {
        if (strcasecmp(e->d_name, "usbgpio.ini") != 0) continue;
        snprintf(slash + 1, size - (size_t)(slash + 1 - path), "%s", e->d_name);
        fp = fopen(path, "r");
        break;
    }
    closedir(dir);
    return fp;
}

static void read_settings(struct usbgpio_dev* d) {
    Dl_info info;
    char path[4096];
    d->chip_name[0] = '\0';
    d->out_offset[0] = 0;
    d->out_offset[1] = 1;
    for (int i = 0; i < MAX_INPUTS; ++i) d->in_offset[i] = -1;
    d->in_offset[0] = 2;
    d->in_offset[1] = 3;
    if (dladdr((void*)read_settings, &info) && info.dli_fname) {
        snprintf(path, sizeof path, "%s", info.dli_fname);
        FILE* fp = open_settings(path, sizeof path);
        if (fp) {
            char line[256];
            while (fgets(line, sizeof line, fp)) {
                char key[64], value[128];
                if (sscanf(line, " %63[^= ] = %127s", key, value) != 2) continue;
                if (strcmp(key, "chip") == 0) snprintf(d->chip_name, sizeof d->chip_name, "%s", value);
                else if (strcmp(key, "out1") == 0) d->out_offset[0] = atoi(value);
                else if (strcmp(key, "out2") == 0) d->out_offset[1] = atoi(value);
                else if (key[0] == 'i' && key[1] == 'n' && key[2] >= '1' && key[2] <= '8' && key[3] == '\0')
                    d->in_offset[key[2] - '1'] = atoi(value);
            }
            fclose(fp);
        }
    }
    d->inputs = 0;
    for (int i = 0; i < MAX_INPUTS; ++i)
        if (d->in_offset[i] >= 0) d->inputs = i + 1;
}

/* With lock held. */
static void release_lines(struct usbgpio_dev* d) {
    for (int i = 0; i < 2; ++i) {
        if (d->out[i]) gpiod_line_release(d->out[i]);
        d->out[i] = NULL;
    }
    for (int i = 0; i < MAX_INPUTS; ++i) {
        if (d->in[i]) gpiod_line_release(d->in[i]);
        d->in[i] = NULL;
    }
    if (d->chip) gpiod_chip_close(d->chip);
    d->chip = NULL;
}

/* With lock held: opens the chip and requests the lines; 0 when no chip is named or it is not
 * there. */
static int open_lines(struct usbgpio_dev* d) {
    if (!d->chip_name[0]) return 0;
    d->chip = gpiod_chip_open_lookup(d->chip_name);
    if (!d->chip) return 0;
    for (int i = 0; i < 2; ++i) {
        if (d->out_offset[i] < 0) continue;
        d->out[i] = gpiod_chip_get_line(d->chip, (unsigned)d->out_offset[i]);
        if (d->out[i] && gpiod_line_request_output(d->out[i], "Korvelin2", d->out_value[i]) != 0) d->out[i] = NULL;
    }
    for (int i = 0; i < d->inputs; ++i) {
        if (d->in_offset[i] < 0) continue;
        d->in[i] = gpiod_chip_get_line(d->chip, (unsigned)d->in_offset[i]);
        if (d->in[i] && gpiod_line_request_both_edges_events(d->in[i], "Korvelin2") != 0) d->in[i] = NULL;
    }
    return 1;
}

/* With lock held: the inputs as a bit mask, -1 when a line cannot be read (the box went away). */
static int input_mask(struct usbgpio_dev* d) {
    int mask = 0;
    for (int i = 0; i < d->inputs; ++i) {
        if (!d->in[i]) continue;
        const int v = gpiod_line_get_value(d->in[i]);
        if (v < 0) return -1;
        if (v) mask |= 1 << i;
    }
    return mask;
}

static void* watch(void* arg) {
    struct usbgpio_dev* d = arg;
    int present = 1;
    for (;;) {
        struct pollfd fds[1 + MAX_INPUTS];
        struct gpiod_line* lines[MAX_INPUTS];
        int n = 0;
        fds[n].fd = d->wake[0];
        fds[n].events = POLLIN;
        ++n;
        pthread_mutex_lock(&d->lock);
        if (present) {
            for (int i = 0; i < d->inputs; ++i) {
                if (!d->in[i]) continue;
                lines[n - 1] = d->in[i];
                fds[n].fd = gpiod_line_event_get_fd(d->in[i]);
                fds[n].events = POLLIN | POLLPRI;
                ++n;
            }
        }
        pthread_mutex_unlock(&d->lock);
        /* Away: look for the box again every second. */
        const int r = poll(fds, (nfds_t)n, present ? -1 : 1000);
        if (r < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        int code = 0, report = 0;
        pthread_mutex_lock(&d->lock);
        if (!present) {
            if (open_lines(d)) {
                present = 1;
                code = -1;
                report = 1;
                d->last_mask = -1;
            }
        } else if (r > 0) {
            int gone = 0;
            for (int k = 1; k < n; ++k) {
                if (fds[k].revents & (POLLERR | POLLHUP | POLLNVAL)) gone = 1;
                if (fds[k].revents & (POLLIN | POLLPRI)) {
                    struct gpiod_line_event ev;
                    if (gpiod_line_event_read(lines[k - 1], &ev) != 0) gone = 1;
                }
            }
            const int mask = gone ? -1 : input_mask(d);
            if (mask < 0) {
                release_lines(d);
                present = 0;
                code = -2;
                report = 1;
            } else if (mask != d->last_mask) {
                d->last_mask = mask;
                code = mask;
                report = 1;
            }
        }
        pthread_mutex_unlock(&d->lock);
        if (report && d->cb) d->cb(code, d->user);
        /* After a reconnect the inputs are reported as they are now. */
        if (report && code == -1) {
            pthread_mutex_lock(&d->lock);
            const int mask = input_mask(d);
            const int changed = mask >= 0 && mask != 0 && !d->free_at_end;
            if (mask >= 0) d->last_mask = mask;
            pthread_mutex_unlock(&d->lock);
            if (changed && d->cb) d->cb(mask, d->user);
        }
    }
    if (d->free_at_end) {
        close(d->wake[0]);
        close(d->wake[1]);
        release_lines(d);
        pthread_mutex_destroy(&d->lock);
        free(d);
    }
    return NULL;
}

__attribute__((visibility("default"))) void* usbgpio_Init(void (*cb)(int code, void* user), void* user) {
    struct usbgpio_dev* d = calloc(1, sizeof *d);
    if (!d) return NULL;
    read_settings(d);
    d->cb = cb;
    d->user = user;
    d->wake[0] = d->wake[1] = -1;
    pthread_mutex_init(&d->lock, NULL);
    if (!open_lines(d)) {
        pthread_mutex_destroy(&d->lock);
        free(d);
        return NULL;
    }
    d->last_mask = input_mask(d);
    if (cb) cb(-1, user);
    if (d->inputs > 0 && pipe2(d->wake, O_CLOEXEC) == 0)
        d->watching = pthread_create(&d->watcher, NULL, watch, d) == 0;
    return d;
}

__attribute__((visibility("default"))) void usbgpio_Out(void* dev, int output, unsigned char value) {
    struct usbgpio_dev* d = dev;
    if (!d || output < 1 || output > 2) return;
    pthread_mutex_lock(&d->lock);
    d->out_value[output - 1] = value ? 1 : 0;
    if (d->out[output - 1]) gpiod_line_set_value(d->out[output - 1], value ? 1 : 0);
    pthread_mutex_unlock(&d->lock);
}

__attribute__((visibility("default"))) void usbgpio_Unit(void* dev) {
    struct usbgpio_dev* d = dev;
    if (!d) return;
    if (d->watching) {
        const char stop = 1;
        if (write(d->wake[1], &stop, 1) < 0) {
            /* the pipe cannot be full: one byte, written once */
        }
        if (pthread_equal(pthread_self(), d->watcher)) {
            /* From a callback: the watcher ends when it returns, and frees the box then. */
            pthread_mutex_lock(&d->lock);
            release_lines(d);
            d->free_at_end = 1;
            pthread_mutex_unlock(&d->lock);
            pthread_detach(d->watcher);
            return;
        }
        pthread_join(d->watcher, NULL);
    }
    if (d->wake[0] >= 0) close(d->wake[0]);
    if (d->wake[1] >= 0) close(d->wake[1]);
    pthread_mutex_lock(&d->lock);
    release_lines(d);
    pthread_mutex_unlock(&d->lock);
    pthread_mutex_destroy(&d->lock);
    free(d);
}
