// A slow disk for tests, loaded with LD_PRELOAD: every fsync and fdatasync takes
// VOCALET_SLOW_FSYNC_MS milliseconds (400 unless set) before it syncs, and the syncs
// of other threads than the main one can be held until let through. It counts the
// syncs begun on the process's main thread and those finished on the others; a test
// finds the counts and the hold through dlsym. With VOCALET_SLOW_FSYNC_LOG set, each
// sync is also a line on standard error when it begins and when it is done
// ("slow-fsync: syncing (main thread)", "slow-fsync: synced (another thread)"); with
// VOCALET_SLOW_FSYNC_HOLD_FILE set, the syncs of other threads wait while that file
// exists (for a test that drives another process). It works in the process it is
// first loaded into and in the programs that process becomes (a launcher such as
// taskset or env executes the program in its own place), and in no process that one
// starts: there it does nothing and takes itself out of LD_PRELOAD, so that none of
// their own children loads it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long delayMs = 400;
static int passThrough = 0;  // a process started by the one it is for
static int logLines = 0;
static const char* holdFile = NULL;
static atomic_long onMainThread, finishedOffMain;

static pthread_mutex_t gateMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gateChanged = PTHREAD_COND_INITIALIZER;
static int held = 0;

// The process the preload is for, by its id: inherited by the processes it starts,
// kept by the programs it executes in its own place.
static const char* const kOwnerVariable = "VOCALET_SLOW_FSYNC_PROCESS";

__attribute__((constructor)) static void setUp(void) {
    char self[32];
    snprintf(self, sizeof self, "%ld", (long)getpid());
    const char* owner = getenv(kOwnerVariable);
    if (owner && strcmp(owner, self) != 0) {
        passThrough = 1;
        unsetenv("LD_PRELOAD");
        return;
    }
    setenv(kOwnerVariable, self, 1);
    const char* ms = getenv("VOCALET_SLOW_FSYNC_MS");
    if (ms && *ms) delayMs = atol(ms);
    logLines = getenv("VOCALET_SLOW_FSYNC_LOG") != NULL;
    const char* hold = getenv("VOCALET_SLOW_FSYNC_HOLD_FILE");
    if (hold && *hold) holdFile = strdup(hold);
}

static int isMainThread(void) { return gettid() == getpid(); }

static void logLine(const char* what) {
    if (!logLines) return;
    char line[64];
    const int n = snprintf(line, sizeof line, "slow-fsync: %s (%s)\n", what,
                           isMainThread() ? "main thread" : "another thread");
    ssize_t written = write(2, line, (size_t)n);
    (void)written;
}

// A held sync waits until let through, except on the main thread (whose test would
// wait for itself): that one is only slow, and counted.
static void slowly(void) {
    logLine("syncing");
    const int main = isMainThread();
    if (main) atomic_fetch_add(&onMainThread, 1);
    struct timespec d = {delayMs / 1000, (delayMs % 1000) * 1000000L};
    while (nanosleep(&d, &d) != 0) {
    }
    if (!main) {
        pthread_mutex_lock(&gateMutex);
        while (held) pthread_cond_wait(&gateChanged, &gateMutex);
        pthread_mutex_unlock(&gateMutex);
        while (holdFile && access(holdFile, F_OK) == 0) {
            struct timespec poll = {0, 10 * 1000000L};
            nanosleep(&poll, NULL);
        }
    }
}

static void done(void) {
    if (!isMainThread()) atomic_fetch_add(&finishedOffMain, 1);
    logLine("synced");
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (passThrough) return real(fd);
    slowly();
    const int result = real(fd);
    done();
    return result;
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    if (passThrough) return real(fd);
    slowly();
    const int result = real(fd);
    done();
    return result;
}

// ---- For the test that preloads it

long vocalet_slow_fsync_finished_off_main(void) { return atomic_load(&finishedOffMain); }
long vocalet_slow_fsync_on_main_thread(void) { return atomic_load(&onMainThread); }
// Holds the syncs of other threads than the main one after their delay (1), or lets
// them through (0).
void vocalet_slow_fsync_hold(int hold) {
    pthread_mutex_lock(&gateMutex);
    held = hold;
    pthread_cond_broadcast(&gateChanged);
    pthread_mutex_unlock(&gateMutex);
}
