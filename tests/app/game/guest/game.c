/* A small game: two 1280x720 display buffers in direct memory, each frame a clear and a turning
   triangle, the pad read every frame (cross changes the colour, options ends the game), and
   _exit(0) after the number of frames its param.sfo names. With FRAME_TIMES each frame's time goes
   to stderr as "frame N T us"; with FRAME_TIMES 2 the triangle's vertex program is also a new one
   every frame (a copy at a new place with the marker word VS_MARKER changed). Its own handlers of
   SIGHUP, SIGINT and SIGTERM would end it with status 77. With AUDIO it opens an audio port first;
   with SAVE_WRITER 1 a second thread writes its save file over and over (each time the whole file,
   every byte the number of that write), with 2 it stops for good half-way through its first. With
   SAVE_MEMORY a second thread sets up the game's save memory once and writes "save memory setup R"
   to stderr, R the call's result as an unsigned number. With
   SLOW_FRAME that frame and the SLOW_FRAMES - 1 after it (1 when not given) each spend about 20 ms
   in slow_frame_work. With ARENA_WRITER the
   triangle's constants live in an arena that the game's frame-range records describe, and only
   arena_write writes them: before each submission and once more after it. With BAD_BONES the
   triangle's vertex user data 4 to 7 name a palette of two bones, the first 1e5 out along x. With
   SLEEP_AFTER_SUBMIT N the game sleeps N ms after each submission (usleep and nanosleep in turn),
   and one second with sleep before it exits, and writes "sleeps S cut short C" to stderr: C of its
   S sleeps returned early or before their time had passed. With STREAM_MB N every frame maps N
   MiB of flexible memory after its submission and unmaps it again, as a game streaming data in
   does. The
   prefix the builder adds defines the scene's constants and the three programs' words (VS_WORDS,
   CLEAR_VS_WORDS, PS_WORDS). With PASS_PS_WORDS the triangle is drawn with that pixel program
   instead, and with PASS_COMPOSITE it reads the 80 bytes of constants of the game's depth-of-field
   composite: the triangle's colour in floats 0 to 2, then the blur the composite describes. With
   HEAVY_SCENE each frame also carries a game's load beside the triangle (heavy_frame). With
   GPU_BOUND, and always with HEAVY_SCENE, each frame ends with an end-of-pipe label and interrupt
   and the game flips it only once its label has come, as a game bound by its GPU does, so that it
   never runs ahead of what is drawn. */

struct Event {
    unsigned long long ident;
    short filter;
    unsigned short flags;
    unsigned fflags;
    long long data;
    unsigned long long udata;
};

int (*create_eq)(long long*, const char*);
int (*wait_eq)(long long, struct Event*, int, int*, const unsigned*);
int (*k_open)(const char*, int, unsigned short);
long long (*k_read)(int, void*, unsigned long long);
long long (*k_write)(int, const void*, unsigned long long);
unsigned long long (*process_time)(void);
int (*k_close)(int);
unsigned long long (*dmem_size)(void);
int (*dmem_allocate)(long long, long long, unsigned long long, unsigned long long, int, long long*);
int (*dmem_map)(void**, unsigned long long, int, int, long long, unsigned long long);
void (*k_exit)(int);
int (*init_state)(unsigned*, unsigned);
int (*set_vs)(unsigned*, unsigned, const unsigned*, unsigned);
int (*set_ps)(unsigned*, unsigned, const unsigned*);
int (*submit)(unsigned, const void* const*, const unsigned*, const void* const*, const unsigned*);
int (*submit_done)(void);
int (*gnm_add_eq_event)(long long, int, void*);
int (*vo_open)(int, int, int, const void*);
void (*vo_set_attribute)(void*, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned);
int (*vo_register)(int, int, const unsigned long long*, int, const void*);
int (*vo_add_flip_event)(long long, int, void*);
int (*vo_flip)(int, int, int, long long);
int (*pad_init)(void);
int (*pad_open)(int, int, int, const void*);
int (*pad_read_state)(int, void*);
int (*initial_user)(int*);
unsigned long long (*k_signal)(int, void (*)(int));
int (*audio_init)(void);
int (*audio_open)(int, unsigned, int, unsigned, unsigned, unsigned);
int (*thread_create)(void**, const void*, void* (*)(void*), void*, const char*);
int (*k_usleep)(unsigned);
int (*posix_usleep)(unsigned);
int (*posix_nanosleep)(const long long*, long long*);
unsigned (*posix_sleep)(unsigned);
int (*save_init)(const void*);
int (*save_mount)(const void*, void*);
int (*save_memory_setup)(const void*, void*);
int (*map_flexible)(void**, unsigned long long, int, int);
int (*k_munmap)(void*, unsigned long long);

void entry(void* params, void (*exit_function)(void));
/* The script context the game's menu routine reads: no script of the runtime's. */
static unsigned long long menu_context[16];

#ifdef EXTRA_WORDS
/* The programs stay whole in the executable, footers included, for the shader scan to find; the
   compiler would otherwise store only what the copies below need. */
#define KEPT __attribute__((used))
#else
#define KEPT
#endif
KEPT static const unsigned vs_words[] = {VS_WORDS};
KEPT static const unsigned clear_vs_words[] = {CLEAR_VS_WORDS};
KEPT static const unsigned ps_words[] = {PS_WORDS};
static const unsigned textured_ps_words[] = {TEXTURED_PS_WORDS};
static const unsigned heavy_cs_words[] = {HEAVY_CS_WORDS};
#ifdef PASS_PS_WORDS
static const unsigned pass_ps_words[] = {PASS_PS_WORDS};
#endif
#ifdef EXTRA_WORDS
/* Programs the game never draws. */
KEPT static const unsigned extra_words[] = {EXTRA_WORDS};
#endif

/* Where each thing lives in the game's direct memory. */
#define DMEM_SIZE 0x1200000ull
#define AT_BUFFER(i) ((unsigned long long)(i) * 0x400000ull)
#define AT_COMMANDS(i) (0x800000ull + (unsigned long long)(i) * 0x10000ull)
#define AT_VS 0x820000ull
#define AT_PS 0x821000ull
#define AT_CONSTANTS(i) (0x822000ull + (unsigned long long)(i) * 0x100ull)
#define AT_CLEAR_CONSTANTS 0x822200ull
#define AT_CLEAR_VS 0x823000ull
/* The pixel program read from a WAD, and the WAD file as read. */
#define AT_WAD_PS 0x824000ull
#define AT_WAD 0x940000ull
/* The textured program's 8 by 8 texture of 8_8_8_8 texels. */
#define AT_TEXTURE 0x825000ull
#define AT_PALETTE 0x822400ull
/* The WAD vertex program's corners and its vertex table of one V#. */
#define AT_CORNERS 0x822500ull
#define AT_VERTEX_TABLE 0x822600ull
/* The triangle's own pixel program of PASS_PS_WORDS, and the composite's constants. */
#define AT_PASS_PS 0x826000ull
#define AT_PASS_CONSTANTS 0x827000ull
/* The vertex programs made new each frame, 2048 places of 512 bytes used in turn. */
#define AT_FRESH_VS(frame) (0x830000ull + ((unsigned long long)(frame) % 2048ull) * 0x200ull)
/* The heavy scene's: its offscreen 256x256 target, each tile's constants per display buffer, the
   compute program and the buffer it stores into, the textured program and its texture, and the
   frame's commands, which outgrow AT_COMMANDS. */
#define AT_OFFSCREEN 0x1000000ull
#define OFFSCREEN_SIZE 256u
#define AT_HEAVY_CONSTANTS(b, i) (0x1040000ull + (unsigned long long)(b) * 0x4000ull + (unsigned long long)(i) * 32ull)
#define AT_HEAVY_CS 0x1050000ull
#define AT_HEAVY_STORED 0x1051000ull
#define AT_HEAVY_PS 0x1052000ull
#define AT_HEAVY_TEXTURE 0x1053000ull
#define AT_HEAVY_COMMANDS(b) (0x1080000ull + (unsigned long long)(b) * 0x40000ull)
/* The end-of-pipe label: the number of the last frame whose commands the GPU took. */
#define AT_EOP_LABEL 0x1054000ull
/* The graphics end-of-pipe interrupt's event id. */
#define EQ_EVENT_GFX_EOP 0x40
#define HEAVY_TILES (2u * HEAVY_ROWS * HEAVY_COLUMNS)
typedef char fresh_vs_fits[sizeof(vs_words) <= 0x200 ? 1 : -1];

static unsigned char psf[4096];
static unsigned char attribute[64];
static unsigned long long pad_data[16]; /* 120 bytes of pad state, aligned */

static void fail(int code) {
    k_exit(code);
    for (;;) {
    }
}

static void copy(void* to, const void* from, unsigned long long n) {
    unsigned char* t = to;
    const unsigned char* f = from;
    while (n--) {
        *t++ = *f++;
    }
}

static unsigned read32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }

static int same(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static long long psf_size;

static void on_stop_signal(int sig) {
    (void)sig;
    k_exit(77);
}

/* The save: SAVE_FILE_SIZE bytes written in chunks, a short pause after each, so that the process
   may end at any moment of a write. */
#define SAVE_FILE_SIZE 0x400000u
#define SAVE_CHUNK 0x10000u
struct DirName {
    char data[32];
};
struct Mount {
    int user;
    int pad;
    const struct DirName* name;
    unsigned long long blocks;
    unsigned mode;
    unsigned pad1;
    unsigned char reserved[32];
};
struct MountResult {
    char point[16];
    unsigned long long required;
    unsigned unused;
    unsigned status;
    unsigned char reserved[28];
};
static unsigned char save_chunk[SAVE_CHUNK];
static int save_user;

/* `arg` non-zero: the first write stops for good half-way, with the file open. */
static void* write_saves(void* arg) {
    const int stall = arg != 0;
    static const struct DirName name = {"SYNTHSAVE"};
    /* Read-write, without the corruption marker; made on the first run. */
    struct Mount mount = {save_user, 0, &name, 1024, 0x0A, 0, {0}};
    struct MountResult result;
    if (save_init(0) != 0) {
        fail(80);
    }
    if (save_mount(&mount, &result) != 0) {
        mount.mode |= 0x04; /* not there yet: made now */
        if (save_mount(&mount, &result) != 0) {
            fail(80);
        }
    }
    char path[48];
    unsigned n = 0;
    while (result.point[n] != 0 && n < sizeof(result.point)) {
        path[n] = result.point[n];
        ++n;
    }
    copy(path + n, "/save.bin", 10);
    for (unsigned write = 1;; ++write) {
        /* Through a volatile pointer: the compiler would call a memset there is none of. */
        volatile unsigned char* const fill = save_chunk;
        for (unsigned i = 0; i < SAVE_CHUNK; ++i) {
            fill[i] = (unsigned char)write;
        }
        const int fd = k_open(path, 0x601, 0666); /* write-only, created, truncated */
        if (fd < 0) {
            fail(81);
        }
        for (unsigned at = 0; at < SAVE_FILE_SIZE; at += SAVE_CHUNK) {
            if (k_write(fd, save_chunk, SAVE_CHUNK) != SAVE_CHUNK) {
                fail(82);
            }
            if (stall && at == SAVE_FILE_SIZE / 2) {
                for (;;) {
                    k_usleep(1000000);
                }
            }
            k_usleep(500);
        }
        k_close(fd);
    }
    return 0;
}

static void read_params(void) {
    const int fd = k_open("/app0/sce_sys/param.sfo", 0, 0);
    if (fd < 0) {
        fail(10);
    }
    psf_size = k_read(fd, psf, sizeof(psf));
    k_close(fd);
    if (psf_size < 20 || read32(psf) != 0x46535000u) {
        fail(11);
    }
}

/* The param.sfo integer `name`, or `fallback` when it has none. */
static unsigned param(const char* name, unsigned fallback) {
    const unsigned long long n = (unsigned long long)psf_size;
    const unsigned keys = read32(psf + 8);
    const unsigned data = read32(psf + 12);
    const unsigned count = read32(psf + 16);
    for (unsigned i = 0; i < count && 20 + i * 16 + 16 <= n; ++i) {
        const unsigned char* e = psf + 20 + i * 16;
        const unsigned key = keys + (e[0] | e[1] << 8);
        const unsigned format = e[2] | e[3] << 8;
        const unsigned at = data + read32(e + 12);
        if (key < n && format == 0x0404 && at + 4 <= n && same((const char*)psf + key, name)) {
            return read32(psf + at);
        }
    }
    return fallback;
}

/* Appends `text` and then `value` in decimal to line[*n...]. */
static void put_number(char* line, unsigned* n, const char* text, unsigned long long value) {
    while (*text) {
        line[(*n)++] = *text++;
    }
    char digits[20];
    unsigned d = 0;
    do {
        digits[d++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (d) {
        line[(*n)++] = digits[--d];
    }
}

/* 64 bytes: option, user, memory and icon sizes, the first-run param and icon, the slot. */
struct MemorySetup {
    unsigned option;
    int user;
    unsigned long long size;
    unsigned long long icon_size;
    const void* param;
    const void* icon;
    unsigned slot;
    unsigned char reserved[20];
};

static void* setup_memory(void* arg) {
    (void)arg;
    /* Static, so zeroed: the compiler would call a memset there is none of. */
    static struct MemorySetup setup;
    static unsigned long long result[3];
    setup.user = save_user;
    setup.size = 0x10000;
    if (save_init(0) != 0) {
        fail(83);
    }
    const int r = save_memory_setup(&setup, result);
    char line[48];
    unsigned n = 0;
    put_number(line, &n, "save memory setup ", (unsigned)r);
    line[n++] = '\n';
    k_write(2, line, n);
    return 0;
}

/* "frame N T us" on stderr. */
static void report_frame(unsigned frame, unsigned long long micros) {
    char line[64];
    unsigned n = 0;
    put_number(line, &n, "frame ", frame);
    put_number(line, &n, " ", micros);
    line[n++] = ' ';
    line[n++] = 'u';
    line[n++] = 's';
    line[n++] = '\n';
    k_write(2, line, n);
}

static unsigned float_bits(float f) {
    union {
        float f;
        unsigned u;
    } v = {f};
    return v.u;
}

/* A cursor over a command buffer for the packets the game writes itself. */
struct Writer {
    unsigned* at;
};
static void raw(struct Writer* w, unsigned d) { *w->at++ = d; }
static void header(struct Writer* w, unsigned op, unsigned body) { raw(w, 0xC0000000u | (body - 1) << 16 | op << 8); }
static void context(struct Writer* w, unsigned reg, unsigned v) {
    header(w, 0x69, 2);
    raw(w, reg);
    raw(w, v);
}
static void sh(struct Writer* w, unsigned reg, const unsigned* v, unsigned n) {
    header(w, 0x76, n + 1);
    raw(w, reg);
    for (unsigned i = 0; i < n; ++i) {
        raw(w, v[i]);
    }
}

/* DRAW_INDEX_AUTO of `vertices` vertices. */
static void draw(struct Writer* w, unsigned vertices) {
    header(w, 0x2D, 2);
    raw(w, vertices);
    raw(w, 2);
}

/* The colour target 0 at `base`, `width` x `height`. */
static void colour_target(struct Writer* w, unsigned long long base, unsigned width, unsigned height) {
    context(w, 0x318, (unsigned)(base >> 8)); /* CB_COLOR0_BASE */
    context(w, 0x319, width / 8 - 1);         /* CB_COLOR0_PITCH */
    context(w, 0x31A, width * height / 64 - 1); /* CB_COLOR0_SLICE */
}

/* The viewport and the screen scissor on the `size` square at (x, y). */
static void tile_view(struct Writer* w, unsigned x, unsigned y, unsigned size) {
    context(w, 0x00C, y << 16 | x);                           /* PA_SC_SCREEN_SCISSOR_TL */
    context(w, 0x00D, (y + size) << 16 | (x + size));         /* PA_SC_SCREEN_SCISSOR_BR */
    context(w, 0x10F, float_bits((float)size / 2.0f));        /* PA_CL_VPORT_XSCALE */
    context(w, 0x110, float_bits((float)x + (float)size / 2.0f));
    context(w, 0x111, float_bits(-(float)size / 2.0f));
    context(w, 0x112, float_bits((float)y + (float)size / 2.0f));
}

/* The heavy scene after the triangle: the dispatch, then every tile (the clear's full-target
   triangle within its view) with its own constants or the texture, every 32nd once more into the
   offscreen target. The display buffer's view is whole again at the end. */
static void heavy_frame(struct Writer* w, unsigned long long target, unsigned b, unsigned char* mem,
                        const unsigned* textured_regs, const unsigned* ps_regs, const unsigned* vs_regs,
                        const unsigned* textured_user, const unsigned* cs_regs, const unsigned* stored) {
    /* The compute registers and DISPATCH_DIRECT of one group of 64, on the compute shader type. */
    static const unsigned threads[3] = {64, 1, 1};
    static const unsigned cs_rsrc[2] = {0x000C0041, 4u << 1};
    unsigned* const first = w->at;
    sh(w, 0x207, threads, 3);
    sh(w, 0x20C, cs_regs, 2);
    sh(w, 0x212, cs_rsrc, 2);
    sh(w, 0x240, stored, 4);
    for (unsigned* p = first; p < w->at; p += ((*p >> 16 & 0x3FFF) + 2)) {
        *p |= 2u;
    }
    header(w, 0x15, 4);
    w->at[-1] |= 2u;
    raw(w, 1);
    raw(w, 1);
    raw(w, 1);
    raw(w, 1);
    w->at += set_vs(w->at, 29, vs_regs, 0) == 0 ? 29 : 0;
    unsigned textured = 2; /* neither program yet */
    for (unsigned i = 0; i < HEAVY_TILES; ++i) {
        const unsigned wants = i % 4 == 3;
        if (wants != textured) {
            w->at += set_ps(w->at, 40, wants ? textured_regs : ps_regs) == 0 ? 40 : 0;
            textured = wants;
        }
        if (wants) {
            sh(w, 0x00C, textured_user, 16); /* PS user data */
        } else {
            const unsigned long long k = (unsigned long long)(mem + AT_HEAVY_CONSTANTS(b, i));
            const unsigned vsharp[4] = {(unsigned)k, (unsigned)(k >> 32) & 0xFFFF, 32, 0x00027FAC};
            sh(w, 0x00C, vsharp, 4);
        }
        const unsigned row = i / HEAVY_COLUMNS % HEAVY_ROWS;
        const unsigned x = i % HEAVY_COLUMNS * HEAVY_TILE;
        const unsigned y = (i < HEAVY_TILES / 2 ? 0 : HEIGHT - HEAVY_ROWS * HEAVY_TILE) + row * HEAVY_TILE;
        tile_view(w, x, y, HEAVY_TILE);
        draw(w, 3);
        if (i % 32 == 31) {
            colour_target(w, (unsigned long long)(mem + AT_OFFSCREEN), OFFSCREEN_SIZE, OFFSCREEN_SIZE);
            tile_view(w, (i / 32) % 8 * HEAVY_TILE, i / 256 * HEAVY_TILE, HEAVY_TILE);
            draw(w, 3);
            colour_target(w, target, WIDTH, HEIGHT);
        }
    }
    context(w, 0x00C, 0);
    context(w, 0x00D, (HEIGHT << 16) | WIDTH);
    context(w, 0x10F, float_bits(WIDTH / 2.0f));
    context(w, 0x110, float_bits(WIDTH / 2.0f));
    context(w, 0x111, float_bits(-(HEIGHT / 2.0f)));
    context(w, 0x112, float_bits(HEIGHT / 2.0f));
}

/* The arena: one page of constants per display buffer, and the range record describing it. The
   builder links arena_write low in the image, where the game's own code lies. */
#define AT_ARENA 0xE00000ull
#define ARENA_BYTES 0x2000ull
#define AT_ARENA_RECORD 0xE04000ull
#define RANGE_RECORDS 0x1A78060ull
__attribute__((noinline, section(".arena_text"))) void arena_write(volatile unsigned* to, const unsigned* from,
                                                                   unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        to[i] = from[i];
    }
}

/* Keeps the calling thread inside this function, in plain arithmetic, for about `ms` ms. */
__attribute__((noinline)) void slow_frame_work(unsigned ms) {
    const unsigned long long until = process_time() + ms * 1000ull;
    volatile unsigned x = 1;
    do {
        for (unsigned i = 0; i < 100000; ++i) {
            x = x * 1664525u + 1013904223u;
        }
    } while (process_time() < until);
}

/* The sleeps of SLEEP_AFTER_SUBMIT: how many, and how many came back early. */
static unsigned sleeps, cut_short;

static void sleep_after_submit(unsigned ms, unsigned frame) {
    const unsigned long long start = process_time();
    int result;
    if (frame % 2 == 0) {
        result = posix_usleep(ms * 1000u);
    } else {
        const long long request[2] = {0, (long long)ms * 1000000ll};
        long long left[2] = {0, 0};
        result = posix_nanosleep(request, left);
    }
    ++sleeps;
    if (result != 0 || process_time() - start < ms * 1000ull) {
        ++cut_short;
    }
}

static void report_sleeps(void) {
    const unsigned long long start = process_time();
    ++sleeps;
    if (posix_sleep(1) != 0 || process_time() - start < 1000000ull) {
        ++cut_short;
    }
    char line[64];
    unsigned n = 0;
    put_number(line, &n, "sleeps ", sleeps);
    put_number(line, &n, " cut short ", cut_short);
    line[n++] = '\n';
    k_write(2, line, n);
}

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    read_params();
    const unsigned frames = param("FRAME_COUNT", 0);
    if (frames == 0) {
        fail(12);
    }
    /* From this frame on the triangle stops turning, so that a screenshot knows its angle. */
    const unsigned still = param("STILL_FRAME", 0xFFFFFFFFu);
    const unsigned timed = param("FRAME_TIMES", 0);
    const unsigned fresh = timed == 2;
    k_signal(1, on_stop_signal);
    k_signal(2, on_stop_signal);
    k_signal(15, on_stop_signal);
    if (param("AUDIO", 0) != 0 && (audio_init() != 0 || audio_open(255, 0, 0, 256, 48000, 1) < 0)) {
        fail(70);
    }
    /* A linear sRGB display buffer: the renderer writes each frame's bytes back into it. */
    const unsigned linear_display = param("LINEAR_DISPLAY", 0);

    long long phys = 0;
    if (dmem_allocate(0, (long long)dmem_size(), DMEM_SIZE, 0x10000, 3, &phys) != 0) {
        fail(20);
    }
    void* mapped = (void*)0x200000000ull;
    if (dmem_map(&mapped, DMEM_SIZE, 0x33, 0, phys, 0x10000) != 0) {
        fail(21);
    }
    unsigned char* const mem = mapped;
    /* The display buffers have to be where the GPU mirrors guest memory. */
    if ((unsigned long long)mem < 0x200000000ull) {
        fail(22);
    }
#ifdef LINKED_VS_AT
    /* The copies linked into the executable's shader tables, footers included. */
    {
        const unsigned char* image = (const unsigned char*)&entry - param("ENTRY_RVA", 0);
        copy(mem + AT_VS, image + LINKED_VS_AT, LINKED_VS_BYTES);
        copy(mem + AT_PS, image + LINKED_PS_AT, LINKED_PS_BYTES);
        copy(mem + AT_CLEAR_VS, image + LINKED_CLEAR_VS_AT, LINKED_CLEAR_VS_BYTES);
    }
#ifdef WAD_FILE
    /* The triangle's programs come from a program set of the game's WAD. */
    {
        const int fd = k_open(WAD_FILE, 0, 0);
        if (fd < 0 || k_read(fd, mem + AT_WAD, WAD_BYTES) != WAD_BYTES) {
            fail(23);
        }
        k_close(fd);
        copy(mem + AT_VS, mem + AT_WAD + WAD_VS_AT, WAD_VS_BYTES);
        copy(mem + AT_WAD_PS, mem + AT_WAD + WAD_PS_AT, WAD_PS_BYTES);
    }
#endif
#else
    copy(mem + AT_VS, vs_words, sizeof(vs_words));
    copy(mem + AT_PS, ps_words, sizeof(ps_words));
    copy(mem + AT_CLEAR_VS, clear_vs_words, sizeof(clear_vs_words));
#endif
#ifdef PASS_PS_WORDS
    copy(mem + AT_PASS_PS, pass_ps_words, sizeof(pass_ps_words));
#endif

    long long eq = 0;
    if (create_eq(&eq, "flip") != 0) {
        fail(30);
    }
    const int video = vo_open(255, 0, 0, 0);
    vo_set_attribute(attribute, 0x80000000u, 1, 0, WIDTH, HEIGHT, WIDTH);
    const unsigned long long buffers[2] = {(unsigned long long)(mem + AT_BUFFER(0)),
                                           (unsigned long long)(mem + AT_BUFFER(1))};
    if (video < 0 || vo_register(video, 0, buffers, 2, attribute) != 0 || vo_add_flip_event(eq, video, 0) != 0) {
        fail(31);
    }

    int user = 0;
    if (pad_init() != 0 || initial_user(&user) != 0) {
        fail(40);
    }
    const int pad = pad_open(user, 0, 0, 0);
    if (pad < 0) {
        fail(41);
    }
    if (param("MENU_LOOP", 0) != 0) {
        const int menu = k_open("/app0/MENU_LOOP.bin", 0, 0);
        if (menu >= 0) {
            k_close(menu);
        }
    }
    void* writer = 0;
    save_user = user;
    const unsigned save_writer = param("SAVE_WRITER", 0); /* 1 over and over, 2 stalling */
    /* The frame at which the game's menu is told to quit (-256). */
    const unsigned menu_quit = param("MENU_QUIT_FRAME", 0xFFFFFFFFu);
    const unsigned slow_frame = param("SLOW_FRAME", 0xFFFFFFFFu);
    const unsigned sleep_ms = param("SLEEP_AFTER_SUBMIT", 0);
    const unsigned long long stream_bytes = (unsigned long long)param("STREAM_MB", 0) << 20;
    const unsigned slow_frames = param("SLOW_FRAMES", 1);
    const unsigned arena_writer = param("ARENA_WRITER", 0);
    if (arena_writer) {
        /* The first of the game's range-record pointers names the arena; front and live offsets 0. */
        unsigned long long* const record = (unsigned long long*)(mem + AT_ARENA_RECORD);
        record[0] = 0;
        record[1] = (unsigned long long)(mem + AT_ARENA);
        record[2] = (unsigned long long)(mem + AT_ARENA + ARENA_BYTES);
        const unsigned long long image = (unsigned long long)&entry - param("ENTRY_RVA", 0);
        *(unsigned long long* volatile)(image + RANGE_RECORDS) = (unsigned long long)record;
    }
    const unsigned bad_bones = param("BAD_BONES", 0);
    /* Two identity bones of 16 floats, the first moved 1e5 along x; V# stride 64, 2 records. */
    float* const palette = (float*)(mem + AT_PALETTE);
    for (unsigned i = 0; i < 32; ++i) {
        palette[i] = (i % 16) % 5 == 0 ? 1.0f : 0.0f;
    }
    palette[12] = 100000.0f;
    const unsigned long long palette_base = (unsigned long long)palette;
    const unsigned palette_vsharp[4] = {(unsigned)palette_base, ((unsigned)(palette_base >> 32) & 0xFFFF) | 64u << 16, 2,
                                        0x00027FAC};
    if (save_writer != 0 && thread_create(&writer, 0, write_saves, (void*)(save_writer == 2 ? 1ull : 0ull),
                                          "SaveWriter") != 0) {
        fail(42);
    }
    void* memory_thread = 0;
    if (param("SAVE_MEMORY", 0) != 0 && thread_create(&memory_thread, 0, setup_memory, 0, "SaveMemory") != 0) {
        fail(43);
    }

    /* Programs: each VS exports a position and one parameter, PS one colour target. */
    unsigned vs_regs[7] = {(unsigned)((unsigned long long)(mem + AT_VS) >> 8), 0, 0x000C0042, 0x00000008,
                                 0x00000000, 0x00000004, 0x00000000};
    const unsigned clear_vs_regs[7] = {(unsigned)((unsigned long long)(mem + AT_CLEAR_VS) >> 8), 0, 0x000C0041,
                                       0x00000008, 0x00000000, 0x00000004, 0x00000000};
    /* The clear draws the clear colour through the same pixel program. */
    unsigned* const clear_constants = (unsigned*)(mem + AT_CLEAR_CONSTANTS);
    for (unsigned c = 0; c < 4; ++c) {
        clear_constants[4 + c] = float_bits((float)((CLEAR_COLOUR >> (8 * c)) & 0xFF) / 255.0f);
    }
    const unsigned long long clear_base = (unsigned long long)clear_constants;
    /* V#s of 8 floats (32 bytes): the format 32, float, x y z w in order. */
    const unsigned clear_vsharp[4] = {(unsigned)clear_base, (unsigned)(clear_base >> 32) & 0xFFFF, 32, 0x00027FAC};
    const unsigned ps_regs[12] = {(unsigned)((unsigned long long)(mem + AT_PS) >> 8), 0, 0x000C0001, 0x00000008,
                                  0x00000000, 0x00000004, 0x00000002, 0x00000002, 0x00000000, 0x00000000,
                                  0x00000010, 0x0000000F};
#ifdef PASS_PS_WORDS
    unsigned pass_ps_regs[12];
    copy(pass_ps_regs, ps_regs, sizeof(ps_regs));
    pass_ps_regs[0] = (unsigned)((unsigned long long)(mem + AT_PASS_PS) >> 8);
#endif
#ifdef PASS_COMPOSITE
    /* The triangle's colour, opaque; three negative weights, a positive one and a scale of 1. */
    unsigned* const pass_constants = (unsigned*)(mem + AT_PASS_CONSTANTS);
    for (unsigned c = 0; c < 3; ++c) {
        pass_constants[c] = float_bits((float)((TRIANGLE_COLOUR >> (8 * c)) & 0xFF) / 255.0f);
    }
    pass_constants[3] = float_bits(1.0f);
    pass_constants[4] = pass_constants[5] = pass_constants[6] = float_bits(-1.0f);
    pass_constants[7] = float_bits(1.0f);
    pass_constants[8] = float_bits(1.0f);
    const unsigned long long pass_base = (unsigned long long)pass_constants;
    const unsigned pass_vsharp[4] = {(unsigned)pass_base, (unsigned)(pass_base >> 32) & 0xFFFF, 80, 0x00027FAC};
#endif
#ifdef WAD_FILE
    unsigned wad_ps_regs[12];
    copy(wad_ps_regs, ps_regs, sizeof(ps_regs));
    wad_ps_regs[0] = (unsigned)((unsigned long long)(mem + AT_WAD_PS) >> 8);
    wad_ps_regs[3] = WAD_PS_RSRC2;
    /* Its texture has the triangle's colour; its T# is the one its material's texture record
       describes: 8 by 8, 8_8_8_8 unorm, z y x w, two-dimensional (linear here). */
    unsigned* const texels = (unsigned*)(mem + AT_TEXTURE);
    /* Rows of a linear-aligned texture lie a padded pitch apart (16 texels here, up to 64 for
       other rules): 8 rows of 64 texels of the one colour hold it whatever the pitch. */
    for (unsigned t = 0; t < 8 * 64; ++t) {
        /* Red and blue trade places through the selects. */
        texels[t] = (TRIANGLE_COLOUR & 0xFF00FF00u) | (TRIANGLE_COLOUR >> 16 & 0xFFu) | (TRIANGLE_COLOUR & 0xFFu) << 16;
    }
    const unsigned long long texture = (unsigned long long)texels;
    /* The triangle's corners for the WAD's vertex program, which fetches them through the fetch
       shader behind its footer with the V# its vertex table holds. */
    static const unsigned corners[9] = {0, 0x3F000000u, 0, 0xBEDD3B9Du, 0xBE800000u, 0, 0x3EDD3B9Du, 0xBE800000u, 0};
    copy(mem + AT_CORNERS, corners, sizeof(corners));
    const unsigned long long corner_base = (unsigned long long)(mem + AT_CORNERS);
    const unsigned vertex_vsharp[4] = {(unsigned)corner_base,
                                       ((unsigned)(corner_base >> 32) & 0xFFFF) | WAD_VERTEX_STRIDE << 16, 3,
                                       WAD_VERTEX_WORD3};
    copy(mem + AT_VERTEX_TABLE, vertex_vsharp, sizeof(vertex_vsharp));
    const unsigned long long fetch_at = (unsigned long long)(mem + AT_VS + WAD_FETCH_AT);
    const unsigned long long table_at = (unsigned long long)(mem + AT_VERTEX_TABLE);
    vs_regs[3] = WAD_VS_RSRC2;
    /* The constants' V#, the T# and an S# that forces degamma, as the record asks: user-data
       registers 0 to 15. */
    const unsigned textured_user[16] = {0, 0, 0, 0,
                                        (unsigned)(texture >> 8), (unsigned)(texture >> 40) | 10u << 20, 7u | 7u << 14,
                                        6u | 5u << 3 | 4u << 6 | 7u << 9 | 8u << 20 | 9u << 28, 7u << 13, 0, 0, 0,
                                        1u << 20, 0, 0, 0};
#endif

    const unsigned heavy = param("HEAVY_SCENE", 0);
    unsigned heavy_ps_regs[12];
    copy(heavy_ps_regs, ps_regs, sizeof(ps_regs));
    heavy_ps_regs[0] = (unsigned)((unsigned long long)(mem + AT_HEAVY_PS) >> 8);
    heavy_ps_regs[3] = TEXTURED_PS_RSRC2;
    unsigned heavy_user[16] = {0};
    unsigned heavy_cs_regs[2] = {0};
    unsigned heavy_stored_vsharp[4] = {0};
    const unsigned gpu_bound = heavy || param("GPU_BOUND", 0);
    long long eop_eq = 0;
    volatile unsigned* const eop_label = (volatile unsigned*)(mem + AT_EOP_LABEL);
    if (gpu_bound) {
        if (create_eq(&eop_eq, "eop") != 0 || gnm_add_eq_event(eop_eq, EQ_EVENT_GFX_EOP, 0) != 0) {
            fail(32);
        }
        *eop_label = 0;
    }
    if (heavy) {
        copy(mem + AT_HEAVY_PS, textured_ps_words, sizeof(textured_ps_words));
        copy(mem + AT_HEAVY_CS, heavy_cs_words, sizeof(heavy_cs_words));
        /* 8 rows of 64 texels whatever the pitch, red and blue traded as the selects trade them. */
        unsigned* const texels = (unsigned*)(mem + AT_HEAVY_TEXTURE);
        for (unsigned t = 0; t < 8 * 64; ++t) {
            texels[t] = (HEAVY_TEXEL & 0xFF00FF00u) | (HEAVY_TEXEL >> 16 & 0xFFu) | (HEAVY_TEXEL & 0xFFu) << 16;
        }
        const unsigned long long texture = (unsigned long long)texels;
        /* The T# of the WAD's texture (8 by 8, 8_8_8_8 unorm, z y x w, linear) and a plain S#. */
        heavy_user[4] = (unsigned)(texture >> 8);
        heavy_user[5] = (unsigned)(texture >> 40) | 10u << 20;
        heavy_user[6] = 7u | 7u << 14;
        heavy_user[7] = 6u | 5u << 3 | 4u << 6 | 7u << 9 | 8u << 20 | 9u << 28;
        heavy_user[8] = 7u << 13;
        for (unsigned b = 0; b < 2; ++b) {
            for (unsigned i = 0; i < HEAVY_TILES; ++i) {
                unsigned* const k = (unsigned*)(mem + AT_HEAVY_CONSTANTS(b, i));
                const unsigned rgb[3] = {(i * 37u) & 0xFFu, (i * 11u + 0x80u) & 0xFFu, (0xFFu - i * 5u) & 0xFFu};
                for (unsigned c = 0; c < 3; ++c) {
                    k[4 + c] = float_bits((float)rgb[c] / 255.0f);
                }
                k[7] = float_bits(1.0f);
            }
        }
        const unsigned long long cs = (unsigned long long)(mem + AT_HEAVY_CS);
        heavy_cs_regs[0] = (unsigned)(cs >> 8);
        heavy_cs_regs[1] = (unsigned)(cs >> 40);
        /* 64 floats, stride 4. */
        const unsigned long long stored = (unsigned long long)(mem + AT_HEAVY_STORED);
        heavy_stored_vsharp[0] = (unsigned)stored;
        heavy_stored_vsharp[1] = ((unsigned)(stored >> 32) & 0xFFFF) | 4u << 16;
        heavy_stored_vsharp[2] = 64;
        heavy_stored_vsharp[3] = 0x00027FAC;
    }

    unsigned long long shown = 0; /* when the last frame's flip was done */
    for (unsigned frame = 0; frame < frames; ++frame) {
        if (pad_read_state(pad, pad_data) != 0) {
            fail(50);
        }
        const unsigned buttons = (unsigned)pad_data[0];
        if (buttons & BUTTON_OPTIONS) {
            break;
        }
        const unsigned colour = (buttons & BUTTON_CROSS) ? HELD_COLOUR : TRIANGLE_COLOUR;
        if (frame == menu_quit) {
            /* The game's sites start at the image's 0; ENTRY_RVA is where entry sits in it. */
            const unsigned long long base = (unsigned long long)&entry - param("ENTRY_RVA", 0);
            ((unsigned long long (*)(void*, int))(base + 0x154970))(menu_context, -256);
        }
        const unsigned b = frame & 1;

        unsigned staged[8] = {0};
        unsigned* const constants = arena_writer ? staged : (unsigned*)(mem + AT_CONSTANTS(b));
        constants[0] = float_bits((float)(frame < still ? frame : still) * TURN_STEP);
        for (unsigned c = 0; c < 4; ++c) {
            constants[4 + c] = float_bits((float)((colour >> (8 * c)) & 0xFF) / 255.0f);
        }
        unsigned* const read_constants = arena_writer ? (unsigned*)(mem + AT_ARENA + b * 0x1000ull) : constants;
        if (arena_writer) {
            arena_write(read_constants, staged, 8);
        }
        const unsigned long long base = (unsigned long long)read_constants;
        const unsigned vsharp[4] = {(unsigned)base, (unsigned)(base >> 32) & 0xFFFF, 32, 0x00027FAC};

        if (fresh) {
            unsigned* const program = (unsigned*)(mem + AT_FRESH_VS(frame));
            copy(program, vs_words, sizeof(vs_words));
            program[VS_MARKER] = frame;
            vs_regs[0] = (unsigned)((unsigned long long)program >> 8);
        }

        unsigned* const cmd = (unsigned*)(mem + (heavy ? AT_HEAVY_COMMANDS(b) : AT_COMMANDS(b)));
        struct Writer w = {cmd + init_state(cmd, 256)};
        const unsigned long long target = buffers[b];
        /* The colour target and the viewport. */
        context(&w, 0x318, (unsigned)(target >> 8));          /* CB_COLOR0_BASE */
        context(&w, 0x319, (WIDTH / 8 - 1));                  /* CB_COLOR0_PITCH */
        context(&w, 0x31A, (WIDTH * HEIGHT / 64 - 1));        /* CB_COLOR0_SLICE */
        /* CB_COLOR0_INFO: 8_8_8_8 unorm (or sRGB), swapped; CB_COLOR0_ATTRIB: tile index 8 when linear */
        context(&w, 0x31C, 0xAu << 2 | (linear_display ? 6u : 0u) << 8 | 1u << 11);
        if (linear_display) {
            context(&w, 0x31D, 8u);
        }
        context(&w, 0x08E, 0xF);                              /* CB_TARGET_MASK */
        context(&w, 0x00D, (HEIGHT << 16) | WIDTH);           /* PA_SC_SCREEN_SCISSOR_BR */
        context(&w, 0x10F, float_bits(WIDTH / 2.0f));         /* PA_CL_VPORT_XSCALE */
        context(&w, 0x110, float_bits(WIDTH / 2.0f));
        context(&w, 0x111, float_bits(-(HEIGHT / 2.0f)));
        context(&w, 0x112, float_bits(HEIGHT / 2.0f));
        header(&w, 0x79, 2); /* VGT_PRIMITIVE_TYPE: triangle list */
        raw(&w, 0x242);
        raw(&w, 4);
        w.at += set_ps(w.at, 40, ps_regs) == 0 ? 40 : 0;
        /* The clear, then the triangle over it. */
        w.at += set_vs(w.at, 29, clear_vs_regs, 0) == 0 ? 29 : 0;
        sh(&w, 0x00C, clear_vsharp, 4); /* PS user data */
        draw(&w, 3);
        w.at += set_vs(w.at, 29, vs_regs, 0) == 0 ? 29 : 0;
#ifdef PASS_PS_WORDS
        w.at += set_ps(w.at, 40, pass_ps_regs) == 0 ? 40 : 0;
#endif
#ifdef WAD_FILE
        w.at += set_ps(w.at, 40, wad_ps_regs) == 0 ? 40 : 0;
        {
            /* The fetch shader's and the vertex table's addresses, then the constants' V#. */
            const unsigned user[8] = {(unsigned)fetch_at, (unsigned)(fetch_at >> 32), (unsigned)table_at,
                                      (unsigned)(table_at >> 32), vsharp[0], vsharp[1], vsharp[2], vsharp[3]};
            sh(&w, 0x04C, user, 8); /* VS user data */
        }
#else
        sh(&w, 0x04C, vsharp, 4); /* VS user data */
#endif
        if (bad_bones) {
            sh(&w, 0x050, palette_vsharp, 4); /* VS user data 4 to 7 */
        }
#ifdef WAD_FILE
        {
            unsigned user[16];
            copy(user, textured_user, sizeof(user));
            copy(user, vsharp, sizeof(vsharp));
            sh(&w, 0x00C, user, 16); /* PS user data */
        }
#elif defined(PASS_COMPOSITE)
        sh(&w, 0x00C, pass_vsharp, 4); /* PS user data */
#else
        sh(&w, 0x00C, vsharp, 4); /* PS user data */
#endif
        draw(&w, 3);
        if (heavy) {
            heavy_frame(&w, target, b, mem, heavy_ps_regs, ps_regs, clear_vs_regs, heavy_user, heavy_cs_regs,
                        heavy_stored_vsharp);
        }
        if (gpu_bound) {
            /* EVENT_WRITE_EOP: the frame's number (32 bits) at the label, then the interrupt. */
            const unsigned long long label = (unsigned long long)eop_label;
            header(&w, 0x47, 5);
            raw(&w, 0x14u | 5u << 8);
            raw(&w, (unsigned)label);
            raw(&w, ((unsigned)(label >> 32) & 0xFFFFu) | 2u << 24 | 1u << 29);
            raw(&w, frame + 1);
            raw(&w, 0);
        }

        if (frame >= slow_frame && frame - slow_frame < slow_frames) {
            slow_frame_work(20);
        }
        const void* addrs[1] = {cmd};
        const unsigned sizes[1] = {(unsigned)((w.at - cmd) * 4)};
        if (submit(1, addrs, sizes, 0, 0) != 0 || submit_done() != 0) {
            fail(60);
        }
        while (gpu_bound && *eop_label < frame + 1) {
            struct Event ev;
            int n = 0;
            const unsigned timeout = 60000000;
            if (wait_eq(eop_eq, &ev, 1, &n, &timeout) != 0 || n != 1) {
                fail(64);
            }
        }
        if (sleep_ms != 0) {
            sleep_after_submit(sleep_ms, frame);
        }
        if (stream_bytes != 0) {
            void* streamed = 0;
            if (map_flexible(&streamed, stream_bytes, 0x3 /* CPU read and write */, 0) != 0 ||
                k_munmap(streamed, stream_bytes) != 0) {
                fail(63);
            }
        }
        if (arena_writer) {
            arena_write(read_constants, staged, 8);
        }
        if (vo_flip(video, (int)b, 1, (long long)frame + 1) != 0) {
            fail(61);
        }
        for (;;) {
            struct Event ev;
            int n = 0;
            const unsigned timeout = 60000000;
            if (wait_eq(eq, &ev, 1, &n, &timeout) != 0 || n != 1) {
                fail(62);
            }
            if (ev.filter == -13 && ((unsigned long long)ev.data >> 16) == frame + 1) {
                break;
            }
        }
        if (timed) {
            const unsigned long long now = process_time();
            if (frame > 0) {
                report_frame(frame, now - shown);
            }
            shown = now;
        }
    }
    if (sleep_ms != 0) {
        report_sleeps();
    }
    k_exit(0);
}
int init(void) { return 0; }
