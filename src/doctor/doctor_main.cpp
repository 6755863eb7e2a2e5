// mailvane-doctor: compares every store of the mail host with the panel's rows, reports each
// difference, mends it through the same managers the commands use, and lists the mail names.
//
//   mailvane-doctor check  [--domain=D ...] [--format=text|json|tsv]
//   mailvane-doctor repair [--domain=D ...] [--dry-run] [--move-orphans] [--format=...]
//   mailvane-doctor list   [--domain=D ...] [--format=text|json|tsv]
//
// Exit status: 0 all stores agree (after repair: nothing left to mend), 1 drift found (or left),
// 2 the check could not run (usage, the panel database, popuser).
#include "common/UtilityErrorStream.h"
#include "common/idn.h"
#include "doctor/Checks.h"
#include "doctor/Host.h"
#include "doctor/Listing.h"
#include "doctor/Panel.h"
#include "doctor/Repair.h"
#include "postfix/MailModelNames.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace zavik::doctor;

const char* const kUsage =
    "usage: mailvane-doctor check  [--domain=D ...] [--format=text|json|tsv]\n"
    "       mailvane-doctor repair [--domain=D ...] [--dry-run] [--move-orphans] "
    "[--format=text|json|tsv]\n"
    "       mailvane-doctor list   [--domain=D ...] [--format=text|json|tsv]\n";

struct Options {
    std::string command;
    std::vector<std::string> domains;
    Format format = Format::text;
    RepairOptions repair;
};

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// False after a message when the arguments are not understood.
bool parse(int argc, char** argv, Options& options) {
    if (argc < 2)
        return false;
    options.command = argv[1];
    if (options.command != "check" && options.command != "repair" && options.command != "list")
        return false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (startsWith(arg, "--domain=")) {
            options.domains.push_back(zavik::mail::postfix::foldName(
                zavik::idn::toAscii(arg.substr(std::strlen("--domain=")))));
        } else if (arg == "--format=text") {
            options.format = Format::text;
        } else if (arg == "--format=json") {
            options.format = Format::json;
        } else if (arg == "--format=tsv") {
            options.format = Format::tsv;
        } else if (arg == "--dry-run" && options.command == "repair") {
            options.repair.dryRun = true;
        } else if (arg == "--move-orphans" && options.command == "repair") {
            options.repair.moveOrphans = true;
        } else {
            std::cerr << "mailvane-doctor: unknown argument " << arg << '\n';
            return false;
        }
    }
    return true;
}

int run(const Options& options) {
    const Panel panel = readPanel(options.domains);
    for (const std::string& domain : options.domains) {
        if (panel.domains.count(domain) == 0) {
            std::cerr << "mailvane-doctor: the panel has no domain " << domain << '\n';
            return 2;
        }
    }
    if (options.command == "list") {
        listMailnames(panel, options.format, std::cout);
        return 0;
    }
    const bool wholeHost = options.domains.empty();
    std::vector<Finding> findings = check(panel, readHost(), wholeHost);
    if (options.command == "check") {
        printFindings(std::cout, findings, options.format);
        return driftCount(findings) == 0 ? 0 : 1;
    }
    const int failed = repair(panel, findings, options.repair, std::cout);
    if (options.repair.dryRun)
        return driftCount(findings) == 0 ? 0 : 1;
    // What is left after the repair, read afresh.
    findings = check(panel, readHost(), wholeHost);
    printFindings(std::cout, findings, options.format);
    return failed == 0 && driftCount(findings) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    (void)std::signal(SIGCHLD, SIG_DFL);
    // Standard output is the report; the library's diagnostics go to standard error only.
    zavik::repeatDiagnosticsOnStdout(false);
    Options options;
    try {
        if (!parse(argc, argv, options)) {
            std::cerr << kUsage;
            return 2;
        }
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << "mailvane-doctor: cannot check the host: " << e.what() << '\n';
        return 2;
    }
}
