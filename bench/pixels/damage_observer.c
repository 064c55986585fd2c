/* Says when each card reaches the screen. It watches every change the X server
 * applies to the root window (XDamage, raw rectangles), takes the time of each
 * batch of changes on CLOCK_MONOTONIC, and reads a column of pixels through
 * the cards' left borders in each watched strip of the screen. A card's border
 * is painted in a colour that carries its code (red = code, green = 255 - code,
 * blue = 0xA5), so every frame says which cards are on screen. For each strip
 * it prints a line when a code appears that the strip's column did not show
 * before, and a line per frame while it counts frames:
 *
 *     card T_NS STRIP CODE     a card's border reached the screen
 *     frame T_NS STRIP TOP     a change in the strip: the code of the topmost
 *                              card at full colour, or -1 for none
 *
 * Usage: damage_observer LEFT:RIGHT [LEFT:RIGHT ...]  (strips of x, in pixels)
 * The column of a strip is found from the first changes that show a card's
 * border; it runs until it is ended (SIGTERM) or the X server goes.
 */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { MAX_STRIPS = 8, CODES = 256, MARK_BLUE = 0xA5 };

struct strip {
    int left, right;
    int column; /* -1 until a border was seen */
    int damaged;
    unsigned char shown[CODES];
};

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* The code a border pixel carries, or -1. */
static int code_of(unsigned long pixel) {
    const unsigned red = (pixel >> 16) & 0xff, green = (pixel >> 8) & 0xff, blue = pixel & 0xff;
    return blue == MARK_BLUE && red + green == 0xff ? (int)red : -1;
}

/* A card's border is 4 px wide and its corners round: the column goes through
 * the leftmost run of three or more border pixels, one in from its edge. */
static void find_column(Display *display, Window root, struct strip *strip, XRectangle area) {
    const int left = area.x > strip->left ? area.x : strip->left;
    const int right = area.x + area.width < strip->right ? area.x + area.width : strip->right;
    if (left >= right)
        return;
    XImage *image = XGetImage(display, root, left, area.y, (unsigned)(right - left), area.height,
                              AllPlanes, ZPixmap);
    if (image == NULL)
        return;
    int best = -1;
    for (int y = 0; y < area.height; ++y) {
        int run = 0;
        for (int x = 0; x < right - left && (best < 0 || x < best); ++x) {
            run = code_of(XGetPixel(image, x, y)) >= 0 ? run + 1 : 0;
            if (run == 3) {
                best = x - 2;
                break;
            }
        }
    }
    if (best >= 0)
        strip->column = left + best + 1;
    XDestroyImage(image);
}

static void read_column(Display *display, Window root, int height, struct strip *strip, int index,
                        long long when) {
    XImage *image = XGetImage(display, root, strip->column, 0, 1, (unsigned)height, AllPlanes, ZPixmap);
    if (image == NULL)
        return;
    unsigned char now_shown[CODES] = {0};
    int top = -1;
    for (int y = 0; y < height; ++y) {
        const int code = code_of(XGetPixel(image, 0, y));
        if (code < 0 || now_shown[code])
            continue;
        now_shown[code] = 1;
        if (top < 0)
            top = code;
        if (!strip->shown[code])
            printf("card %lld %d %d\n", when, index, code);
    }
    printf("frame %lld %d %d\n", when, index, top);
    memcpy(strip->shown, now_shown, sizeof now_shown);
    XDestroyImage(image);
}

static int parse_strips(int argc, char **argv, struct strip *strips) {
    int count = 0;
    for (int i = 1; i < argc && count < MAX_STRIPS; ++i) {
        struct strip *strip = &strips[count];
        memset(strip, 0, sizeof *strip);
        if (sscanf(argv[i], "%d:%d", &strip->left, &strip->right) != 2 || strip->left >= strip->right)
            return -1;
        strip->column = -1;
        ++count;
    }
    return count;
}

int main(int argc, char **argv) {
    struct strip strips[MAX_STRIPS];
    const int strip_count = parse_strips(argc, argv, strips);
    if (strip_count <= 0) {
        fprintf(stderr, "usage: damage_observer LEFT:RIGHT [LEFT:RIGHT ...]\n");
        return 2;
    }
    Display *display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "damage_observer: cannot open the display (is DISPLAY set?)\n");
        return 1;
    }
    int event_base = 0, error_base = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) {
        fprintf(stderr, "damage_observer: the X server has no DAMAGE extension\n");
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    const Window root = DefaultRootWindow(display);
    const int height = DisplayHeight(display, DefaultScreen(display));
    XDamageCreate(display, root, XDamageReportRawRectangles);
    printf("ready %lld\n", now_ns());

    for (;;) {
        XEvent event;
        XNextEvent(display, &event); /* returns only when the server has sent a change */
        const long long when = now_ns();
        for (int more = 1; more;) {
            if (event.type == event_base + XDamageNotify) {
                const XRectangle area = ((XDamageNotifyEvent *)&event)->area;
                for (int i = 0; i < strip_count; ++i) {
                    struct strip *strip = &strips[i];
                    if (area.x >= strip->right || area.x + area.width <= strip->left)
                        continue;
                    strip->damaged = 1;
                    if (strip->column < 0)
                        find_column(display, root, strip, area);
                }
            }
            more = XPending(display) > 0;
            if (more)
                XNextEvent(display, &event);
        }
        for (int i = 0; i < strip_count; ++i) {
            if (strips[i].damaged && strips[i].column >= 0)
                read_column(display, root, height, &strips[i], i, when);
            strips[i].damaged = 0;
        }
    }
}
