// mailvane: the mail back-end utility of the hosting panel. One command per run.
#include "mailvane/mailvane.h"

#include <csignal>

int main(int argc, char** argv) {
    // A caller that ignores SIGCHLD passes that on through exec, and then no child of ours
    // could be waited for: every postmap and postconf run would look failed.
    (void)std::signal(SIGCHLD, SIG_DFL);
    return guarded_main(argc, argv, do_main);
}
