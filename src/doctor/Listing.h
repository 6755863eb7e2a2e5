// The mail names of the panel's domains as the host has them: aliases, redirects (from .qmail),
// whether the mailbox delivers, the quota limit and the usage recorded in maildirsize (read, not
// counted: no Maildir is walked).
#ifndef MAILVANE_DOCTOR_LISTING_H
#define MAILVANE_DOCTOR_LISTING_H

#include "doctor/Finding.h"
#include "doctor/Panel.h"

#include <ostream>

namespace zavik {
namespace doctor {

// One line (or JSON object) per mail name, domains and mail names in name order.
void listMailnames(const Panel& panel, Format format, std::ostream& out);

} // namespace doctor
} // namespace zavik

#endif
