// mailvane: the mail back-end utility of the hosting panel. One command per run.
#include "mailvane/mailvane.h"

int main(int argc, char** argv) {
    return guarded_main(argc, argv, do_main);
}
