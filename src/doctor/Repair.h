// Mending findings through the managers and library functions the commands use, in the
// commands' order of stores (tables, storage, accounts, keys), under the same locks. Only drift
// is mended; advisories stay, and so do findings nothing can mend from here (a name the panel
// holds wrongly, a table postmap cannot read, a mailbox without any account, a domain whose
// on/off state only the panel knows). Homes the panel does not know are moved aside only when
// asked, never removed; no Maildir and no message is ever deleted.
#ifndef MAILVANE_DOCTOR_REPAIR_H
#define MAILVANE_DOCTOR_REPAIR_H

#include "doctor/Finding.h"
#include "doctor/Panel.h"

#include <ostream>
#include <vector>

namespace zavik {
namespace doctor {

struct RepairOptions {
    bool dryRun = false;      // print the plan, change nothing
    bool moveOrphans = false; // move homes the panel does not know aside
};

// Prints one line per step ("repair", "would repair" or "cannot repair", with the finding it
// mends) and returns how many steps failed.
int repair(const Panel& panel, const std::vector<Finding>& findings, const RepairOptions& options,
           std::ostream& out);

} // namespace doctor
} // namespace zavik

#endif
