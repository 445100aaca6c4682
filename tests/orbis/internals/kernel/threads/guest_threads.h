/*
 * Holds two C programs as strings, which the test side compiles, loads as modules and runs on
 * threads created through the kernel's entries. A test finds a function or variable by its symbol
 * name, starts it as a thread entry or calls it directly, and reads the outcome from the thread's
 * return value, the shared report or a global counter. The main program calls into the second one
 * through the pointer other_module_tls, which a test must fill before starting threads that use
 * it. EnsureGuestEnvironment has to run first, and since the modules are loaded once, guest
 * globals keep their values from one test to the next.
 */
#pragma once
// Guest programs for the thread tests: C sources that reach the kernel's thread calls through
// import slots, as a game does.
#include <string>

namespace ThreadsTest {

// The process-wide memory manager, linker with the kernel's calls and the guest modules of these
// tests, made once; returns why they could not be made (empty when they were).
const std::string& EnsureGuestEnvironment();

// Each pair is the pointer variable in kMainSource, then the kernel symbol whose address goes into
// it. LoadGuest turns every row into an import, so a new call needs both a row here and a pointer
// of the same name in the source. Calls with an sce row beside the plain one are separate entries,
// and their results differ: a second joiner gets 45 from p_join but 0x8002002D from sce_join. The
// second module does not use this table; LoadGuest gives it its one import directly.
inline constexpr const char* kImportNames[][2] = {
    {"p_create", "pthread_create_name_np"}, {"p_join", "pthread_join"},
    {"p_timedjoin", "pthread_timedjoin_np"},  {"p_detach", "pthread_detach"},
    {"p_exit", "pthread_exit"},               {"p_once", "pthread_once"},
    {"p_key_create", "pthread_key_create"},   {"p_getspecific", "pthread_getspecific"},
    {"p_setspecific", "pthread_setspecific"}, {"p_self", "pthread_self"},
    {"p_getname", "pthread_getname_np"},      {"p_attr_init", "pthread_attr_init"},
    {"p_attr_destroy", "pthread_attr_destroy"}, {"p_attr_setstacksize", "pthread_attr_setstacksize"},
    {"p_attr_setguardsize", "pthread_attr_setguardsize"}, {"p_attr_setdetachstate", "pthread_attr_setdetachstate"},
    {"p_attr_get_np", "pthread_attr_get_np"}, {"p_attr_getstack", "pthread_attr_getstack"},
    {"p_attr_getguardsize", "pthread_attr_getguardsize"}, {"p_tls_get_addr", "__tls_get_addr"},
    {"p_getthreadid", "pthread_getthreadid_np"}, {"p_yield", "sched_yield"},
    {"sce_join", "scePthreadJoin"}, {"sce_create", "scePthreadCreate"}, {"sce_once", "scePthreadOnce"},
    {"p_set_heap_api", "_sceKernelRtldSetApplicationHeapAPI"},
};

// LoadGuest puts kGuestCallWithStack in front of this text, which supplies the call_with_stack
// that create_from_data uses. Names the host looks up must stay non-static and unchanged. The host
// reads report as longs, so report.name starts at index 64, right after values. A contended
// caller's argument packs round and entry: 7 is round 3 through sce_once, 6 the same round through
// p_once. CONTENDED_ROUNDS must match the host's kRounds. keys_counts packs three counters: 4, 1
// and 0 give 40100. tls_arrived is never reset and must equal 4, so tls_worker suits exactly four
// threads per process.
inline constexpr const char* kMainSource = R"(
typedef void* (*entry_t)(void*);
int (*p_create)(void**, void**, entry_t, void*, const char*);
int (*p_join)(void*, void**);
int (*p_timedjoin)(void*, void**, const long*);
int (*p_detach)(void*);
void (*p_exit)(void*);
int (*p_once)(int*, void (*)(void));
int (*p_key_create)(unsigned*, void (*)(void*));
void* (*p_getspecific)(unsigned);
int (*p_setspecific)(unsigned, const void*);
void* (*p_self)(void);
int (*p_getname)(void*, char*);
int (*p_attr_init)(void**);
int (*p_attr_destroy)(void**);
int (*p_attr_setstacksize)(void**, unsigned long);
int (*p_attr_setguardsize)(void**, unsigned long);
int (*p_attr_setdetachstate)(void**, int);
int (*p_attr_get_np)(void*, void**);
int (*p_attr_getstack)(void**, unsigned long*, unsigned long*);
int (*p_attr_getguardsize)(void**, unsigned long*);
void* (*p_tls_get_addr)(void*);
int (*p_getthreadid)(void);
int (*p_yield)(void);
int (*sce_join)(void*, void**);
int (*sce_create)(void**, void**, entry_t, void*, const char*);
int (*sce_once)(int*, void (*)(void));
void (*p_set_heap_api)(void**);

struct Report {
    long values[64];
    char name[32];
};
struct Report report;
/* A thread name the host side writes, as the game's own data holds its names. */
char thread_name[64];

static void wait_for(volatile int* word, int value) {
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != value) {
        p_yield();
    }
}

/* ---- identity, name and stack of a thread ---- */
void* describe_self(void* arg) {
    void* attr = 0;
    unsigned long addr = 0, size = 0, guard = 99;
    p_attr_init(&attr);
    report.values[0] = p_attr_get_np(p_self(), &attr);
    p_attr_getstack(&attr, &addr, &size);
    p_attr_getguardsize(&attr, &guard);
    p_attr_destroy(&attr);
    report.values[1] = (long)addr;
    report.values[2] = (long)size;
    report.values[3] = (long)guard;
    report.values[4] = p_getthreadid();
    report.values[5] = (long)p_self();
    __builtin_memset(report.name, 0x55, sizeof(report.name));
    p_getname(p_self(), report.name);
    /* The stack really is the one reported: a local lies inside it. */
    long here = (long)&attr;
    report.values[6] = here >= (long)addr && here < (long)(addr + size);
    return (char*)arg + 35;
}

/* ---- exit from a nested call ---- */
volatile int unwound;
__attribute__((noinline)) static long nested(int depth) {
    volatile long frame[4] = {depth, depth, depth, depth};
    if (depth == 0) {
        p_exit((void*)0x5150);
    }
    long r = nested(depth - 1) + frame[0];
    unwound = 1; /* never reached: exit leaves these frames without returning through them */
    return r;
}
void* exit_nested(void* arg) {
    (void)arg;
    nested(6);
    return (void*)1;
}

/* ---- join errors ---- */
static volatile int release_child;
void* wait_then_return(void* arg) {
    wait_for(&release_child, 1);
    return arg;
}
void* join_child(void* child) {
    void* value = 0;
    int r;
    /* The other thread's timed joins hold the joiner's place for a moment each: 45 then only
       means this join came during one of them. */
    while ((r = p_join(child, &value)) == 45) {
        p_yield();
    }
    return r == 0 ? value : (void*)-1;
}
void* join_errors(void* arg) {
    (void)arg;
    void* child = 0;
    void* second = 0;
    void* value = 0;
    long past[2] = {1, 0};
    long bad[2] = {1, 1000000000};
    release_child = 0;
    p_create(&child, 0, wait_then_return, (void*)0x77, 0);
    report.values[10] = p_timedjoin(child, &value, past);
    report.values[11] = p_timedjoin(child, &value, bad);
    report.values[12] = p_join(p_self(), &value);
    report.values[13] = p_join(0, &value);
    p_create(&second, 0, join_child, child, 0);
    int r;
    while ((r = p_timedjoin(child, &value, past)) == 60) {
        p_yield();
    }
    report.values[14] = r; /* the second joiner */
    report.values[15] = sce_join(child, &value);
    __atomic_store_n(&release_child, 1, __ATOMIC_RELEASE);
    value = 0;
    report.values[16] = p_join(second, &value);
    report.values[17] = (long)value; /* the child's value, through the first joiner */

    /* A timed join that timed out leaves the thread joinable. */
    void* third = 0;
    release_child = 0;
    p_create(&third, 0, wait_then_return, (void*)0x99, 0);
    report.values[18] = p_timedjoin(third, &value, past);
    __atomic_store_n(&release_child, 1, __ATOMIC_RELEASE);
    value = 0;
    report.values[19] = p_join(third, &value);
    report.values[20] = (long)value;
    return 0;
}

/* ---- detach ---- */
static volatile int detached_done;
void* mark_done(void* arg) {
    (void)arg;
    __atomic_add_fetch(&detached_done, 1, __ATOMIC_ACQ_REL);
    return 0;
}
/* Held until released, so that a join of it meets a thread that is detached, not one gone. */
void* wait_then_mark_done(void* arg) {
    wait_for(&release_child, 1);
    return mark_done(arg);
}
void* detach_cases(void* arg) {
    (void)arg;
    void* attr = 0;
    void* a = 0;
    void* b = 0;
    void* value;
    detached_done = 0;
    release_child = 0;
    p_attr_init(&attr);
    p_attr_setdetachstate(&attr, 1);
    p_create(&a, &attr, wait_then_mark_done, 0, "detached-at-creation");
    p_attr_destroy(&attr);
    report.values[21] = p_join(a, &value);
    p_create(&b, 0, wait_then_return, 0, 0);
    report.values[22] = p_detach(b);
    report.values[23] = p_detach(b);
    report.values[24] = p_join(b, &value);
    __atomic_store_n(&release_child, 1, __ATOMIC_RELEASE);
    wait_for(&detached_done, 1);
    return 0;
}

/* ---- once ---- */
static int once_word;
static volatile int once_runs;
static void once_exits(void) {
    once_runs++;
    p_exit((void*)3);
}
static void once_returns(void) { once_runs++; }
void* once_first(void* arg) {
    (void)arg;
    p_once(&once_word, once_exits);
    return 0;
}
void* once_second(void* arg) {
    (void)arg;
    report.values[30] = p_once(&once_word, once_returns);
    report.values[31] = p_once(&once_word, once_returns);
    return 0;
}
int* once_word_address(void) { return &once_word; }
int once_run_count(void) { return once_runs; }

/* ---- once with many callers at once: rounds of callers released together, half of them through
   each entry; the routine counts its runs per round ---- */
#define CONTENDED_ROUNDS 200
#define CONTENDED_CALLERS 16
static int contended_words[CONTENDED_ROUNDS];
volatile int contended_runs[CONTENDED_ROUNDS];
volatile int contended_round, contended_go, contended_done, contended_failed_calls;
static void contended_init(void) {
    __atomic_add_fetch(&contended_runs[__atomic_load_n(&contended_round, __ATOMIC_ACQUIRE)], 1, __ATOMIC_ACQ_REL);
    /* Long enough for the other callers to come in while the routine runs. */
    for (int i = 0; i < 50; ++i) {
        p_yield();
    }
}
static void* contended_caller(void* arg) {
    int round = (int)((long)arg >> 1);
    int* word = &contended_words[round];
    wait_for(&contended_go, round + 1);
    int r = ((long)arg & 1) != 0 ? sce_once(word, contended_init) : p_once(word, contended_init);
    if (r != 0) {
        __atomic_add_fetch(&contended_failed_calls, 1, __ATOMIC_ACQ_REL);
    }
    return 0;
}
void* contended_rounds(void* arg) {
    (void)arg;
    void* threads[CONTENDED_CALLERS];
    for (int round = 0; round < CONTENDED_ROUNDS; ++round) {
        __atomic_store_n(&contended_round, round, __ATOMIC_RELEASE);
        for (long i = 0; i < CONTENDED_CALLERS; ++i) {
            threads[i] = 0;
            if (p_create(&threads[i], 0, contended_caller, (void*)((long)round * 2 + (i & 1)), 0) != 0) {
                __atomic_add_fetch(&contended_failed_calls, 1, __ATOMIC_ACQ_REL);
            }
        }
        __atomic_store_n(&contended_go, round + 1, __ATOMIC_RELEASE);
        for (int i = 0; i < CONTENDED_CALLERS; ++i) {
            if (threads[i] != 0) {
                p_join(threads[i], 0);
            }
        }
    }
    __atomic_store_n(&contended_done, 1, __ATOMIC_RELEASE);
    return 0;
}

/* ---- keys ---- */
static unsigned key_restore, key_plain, key_null;
static volatile int restore_calls, plain_calls, null_calls;
static void restore_dtor(void* value) {
    restore_calls++;
    p_setspecific(key_restore, value);
}
static void plain_dtor(void* value) {
    if (value == (void*)0x22) {
        plain_calls++;
    }
}
static void null_dtor(void* value) {
    (void)value;
    null_calls++;
}
void* keys_user(void* arg) {
    (void)arg;
    p_setspecific(key_restore, (void*)0x11);
    p_setspecific(key_plain, (void*)0x22);
    p_setspecific(key_null, 0);
    report.values[40] = (long)p_getspecific(key_plain);
    return 0;
}
int keys_setup(void) {
    int r = p_key_create(&key_restore, restore_dtor);
    r |= p_key_create(&key_plain, plain_dtor);
    r |= p_key_create(&key_null, null_dtor);
    restore_calls = plain_calls = null_calls = 0;
    return r;
}
long keys_counts(void) { return restore_calls * 10000 + plain_calls * 100 + null_calls; }

/* ---- TLS ---- */
__thread long tls_value = 5;
struct TlsIndex { unsigned long module, offset; };
extern struct TlsIndex main_tls_index;
struct TlsIndex main_tls_index = {1, 0};
long (*other_module_tls)(long);
static volatile int tls_arrived;
void* tls_worker(void* arg) {
    long mine = (long)arg;
    long initial = tls_value;
    tls_value = mine;
    long* through_lookup = (long*)p_tls_get_addr(&main_tls_index);
    long other_initial = other_module_tls(mine * 100);
    __atomic_add_fetch(&tls_arrived, 1, __ATOMIC_ACQ_REL);
    wait_for(&tls_arrived, 4);
    /* Each failed check sets its own bit. */
    long failed = (initial != 5) | (tls_value != mine) << 1 | (through_lookup != &tls_value) << 2 |
                  (*through_lookup != mine) << 3 | (other_initial != 9) << 4 | (other_module_tls(0) != mine * 100) << 5;
    return (void*)failed;
}

/* ---- the game's own heap, given to the runtime: blocks from a fixed pool, each free checked ---- */
#define HEAP_SLOTS 512
static char heap_pool[HEAP_SLOTS][32] __attribute__((aligned(32)));
static int heap_used[HEAP_SLOTS];
volatile int heap_allocs, heap_frees, heap_foreign;
static void* heap_alloc(unsigned long size) {
    for (int i = 0; size <= sizeof(heap_pool[0]) && i < HEAP_SLOTS; ++i) {
        int expected = 0;
        if (__atomic_compare_exchange_n(&heap_used[i], &expected, 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            __atomic_add_fetch(&heap_allocs, 1, __ATOMIC_ACQ_REL);
            return heap_pool[i];
        }
    }
    return 0;
}
/* A pointer it never handed out, or one freed twice, is foreign. */
static void heap_free(void* p) {
    unsigned long at = (unsigned long)p - (unsigned long)heap_pool;
    unsigned long i = at / sizeof(heap_pool[0]);
    if (i >= HEAP_SLOTS || at % sizeof(heap_pool[0]) != 0 || !__atomic_exchange_n(&heap_used[i], 0, __ATOMIC_ACQ_REL)) {
        __atomic_add_fetch(&heap_foreign, 1, __ATOMIC_ACQ_REL);
        return;
    }
    __atomic_add_fetch(&heap_frees, 1, __ATOMIC_ACQ_REL);
}
static void* heap_table[16];
void register_heap(void) {
    heap_table[0] = (void*)heap_alloc;
    heap_table[1] = (void*)heap_free;
    p_set_heap_api(heap_table);
}
/* Threads that take a block of the other module's TLS; the first kind then waits to be let go. */
volatile int tls_touched, tls_hold;
void* tls_touch(void* arg) {
    (void)arg;
    other_module_tls(0);
    __atomic_add_fetch(&tls_touched, 1, __ATOMIC_ACQ_REL);
    return 0;
}
void* tls_touch_then_wait(void* arg) {
    tls_touch(arg);
    wait_for(&tls_hold, 1);
    return 0;
}
/* n such threads, one after another. */
void* tls_threads(void* arg) {
    long bad = 0;
    for (long i = 0; i < (long)arg; ++i) {
        void* t = 0;
        if (p_create(&t, 0, tls_touch, 0, 0) != 0 || p_join(t, 0) != 0) {
            bad++;
        }
    }
    return (void*)bad;
}

/* ---- reclamation ---- */
void* short_lived(void* arg) { return arg; }
void* churn(void* arg) {
    long n = (long)arg;
    long bad = 0;
    for (long i = 0; i < n; ++i) {
        void* t = 0;
        void* value = 0;
        if (p_create(&t, 0, short_lived, (void*)i, 0) != 0 || p_join(t, &value) != 0 || value != (void*)i) {
            bad++;
        }
    }
    void* attr = 0;
    p_attr_init(&attr);
    p_attr_setdetachstate(&attr, 1);
    detached_done = 0;
    for (long i = 0; i < n; ++i) {
        void* t = 0;
        if (p_create(&t, &attr, mark_done, 0, 0) != 0) {
            bad++;
        }
        /* One at a time, so that reuse and not the host's scheduling decides the stack count. */
        wait_for(&detached_done, (int)(i + 1));
    }
    p_attr_destroy(&attr);
    return (void*)bad;
}

/* ---- raw system calls: the call in arg[0] on descriptor arg[1], arg[2] times; rax and the
   carry flag of the last call go to arg[3] and arg[4] ---- */
void* raw_call(void* arg) {
    long* a = (long*)arg;
    for (long i = 0; i < a[2]; ++i) {
        long rax = a[0];
        unsigned char carry = 0;
        __asm__ volatile("syscall\n\tsetc %1" : "+a"(rax), "=r"(carry) : "D"(a[1]), "S"(0L), "d"(0L)
                         : "rcx", "r11", "memory");
        a[3] = rax;
        a[4] = carry;
    }
    return 0;
}
/* A thread creation made with the stack pointer in the program's own data, `shift` bytes below
   where the convention would have it. */
static char own_data[16384] __attribute__((aligned(16)));
static void* made_from_data(void* arg) { return arg; }
static const char made_name[] = "from data";
void* create_from_data(void* shift) {
    void* t = 0;
    void* value = 0;
    unsigned long sp = ((unsigned long)(own_data + sizeof(own_data)) & ~15ul) - (unsigned long)shift;
    long r = call_with_stack((void*)sce_create, (long)&t, 0, (long)made_from_data, 0x600d, (long)made_name, sp);
    if (r != 0) {
        return (void*)r;
    }
    if (sce_join(t, &value) != 0) {
        return (void*)1;
    }
    return value;
}
int init(void) { return 0; }
)";

// A second module with TLS of its own, reached only through the TLS lookup.
inline constexpr const char* kOtherSource = R"(
void* (*p_tls_get_addr)(void*);
struct TlsIndex { unsigned long module, offset; };
struct TlsIndex other_tls_index = {0, 0};
long other_module_tls(long store) {
    long* value = (long*)p_tls_get_addr(&other_tls_index);
    long old = *value;
    if (store != 0) {
        *value = store;
    }
    return old;
}
int init(void) { return 0; }
)";

} // namespace ThreadsTest
