#include "host/dialog.h"

#include <SDL.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/display_loss.h"

namespace Host {
namespace {

Uint32 Flags(DialogIcon icon) {
    switch (icon) {
    case DialogIcon::Error:
        return SDL_MESSAGEBOX_ERROR;
    case DialogIcon::Warning:
        return SDL_MESSAGEBOX_WARNING;
    case DialogIcon::Information:
        break;
    }
    return SDL_MESSAGEBOX_INFORMATION;
}

// SDL shows its box in a process it forks from the calling thread (its own X11 box, or the
// desktop's box program when that fails). That process is a copy of the runtime's, which it must
// never act as: it takes stop signals at their default actions (the runtime's threads block them for
// their watcher, which the copy lacks), goes with the thread that waits for it, and ends at once
// when its display goes away.
thread_local bool t_forking_box = false;
pid_t g_box_parent = 0;

void OnForkedChild() {
    if (!t_forking_box) {
        return;
    }
    EndAtOnceOnDisplayLoss();
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            sigaction(sig, &standard, nullptr);
        }
    }
    // A write to a lost display fails, and the box ends as its display's loss ends it, rather than
    // by the signal, which would pass as any other failure of the box.
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignored, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // SDL answers a failed box with its next kind (its own X11 box, then the desktop's box
    // program): after a box whose display went away, the next would go to whatever server answers
    // at the display's name by then, and hold the run for good. It ends as the answer "closed".
    if (getppid() != g_box_parent || BoxDisplayLost()) {
        _exit(1);
    }
}

// At start-up: a box may be shown on a dying path, which must not register anything.
[[maybe_unused]] const int g_fork_hook = pthread_atfork(nullptr, nullptr, &OnForkedChild);

// Runs `show`, which shows a box, with the forked box process set up as above.
template <typename Show>
int InBoxProcess(Show show) {
    GuardForkedBoxes();
    g_box_parent = getpid();
    t_forking_box = true;
    const int result = show();
    t_forking_box = false;
    return result;
}

void ToStderr(const std::string& caption, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
}

} // namespace

bool HasDisplay() {
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver != nullptr && std::strcmp(driver, "dummy") == 0) {
        return false;
    }
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (wl != nullptr && *wl != '\0');
}

void ShowMessageBox(const std::string& caption, const std::string& text, DialogIcon icon) {
    // A scripted run answers its prompts through ZEPH_PROMPT_ANSWER and has nobody to close a box
    // (a crash's box would hold the process for good): the text goes to stderr only.
    if (std::getenv("ZEPH_PROMPT_ANSWER") != nullptr || !HasDisplay() ||
        InBoxProcess([&] { return SDL_ShowSimpleMessageBox(Flags(icon), caption.c_str(), text.c_str(), nullptr); }) !=
            0) {
        ToStderr(caption, text);
    }
}

} // namespace Host
