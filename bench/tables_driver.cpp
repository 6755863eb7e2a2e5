// Benchmark driver for the lookup-table store: one table operation per run, as a command of
// the utility makes it.
//
//   tables_driver add TABLE KEY VALUE          DatabaseHelper::addRecord
//   tables_driver remove-domain TABLE DOMAIN   filterRecords with ElementsFilter<NotInDomainFilter>
//
// With --rss first, the driver's own peak resident set size (its children's excluded) goes to
// standard error as "self_max_rss_kb N". A failed operation prints its message and exits 1.
#include "postfix/DatabaseHelper.h"
#include "postfix/ElementsFilter.h"
#include "postfix/NotInDomainFilter.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

using namespace zavik::mail::postfix;

int main(int argc, char** argv) {
    bool rss = false;
    if (argc > 1 && std::strcmp(argv[1], "--rss") == 0) {
        rss = true;
        --argc;
        ++argv;
    }
    const bool add = argc == 5 && std::strcmp(argv[1], "add") == 0;
    const bool removeDomain = argc == 4 && std::strcmp(argv[1], "remove-domain") == 0;
    if (!add && !removeDomain) {
        (void)std::fprintf(stderr, "usage: tables_driver [--rss] add TABLE KEY VALUE\n"
                                   "       tables_driver [--rss] remove-domain TABLE DOMAIN\n");
        return 2;
    }
    try {
        if (add) {
            DatabaseHelper::addRecord(argv[2], argv[3], argv[4]);
        } else {
            DatabaseHelper::filterRecords(argv[2],
                                          database::ElementsFilter<database::NotInDomainFilter>(
                                              database::NotInDomainFilter(argv[3])));
        }
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "tables_driver: %s\n", e.what());
        return 1;
    }
    if (rss) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        (void)std::fprintf(stderr, "self_max_rss_kb %ld\n", usage.ru_maxrss);
    }
    return 0;
}
