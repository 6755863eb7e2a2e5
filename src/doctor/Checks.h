// The comparison: for every panel domain, what its records, homes, quota files, .qmail files,
// accounts and DomainKeys copies should be, against what the host holds. Only what follows from
// the panel's rows, or from one store's copy of what another holds, is expected; history the
// commands leave behind on purpose (an alias account made before its mailbox had a password, a
// limit that attachments added since have left behind) is advisory.
#ifndef MAILVANE_DOCTOR_CHECKS_H
#define MAILVANE_DOCTOR_CHECKS_H

#include "doctor/Finding.h"
#include "doctor/Host.h"
#include "doctor/Panel.h"

#include <vector>

namespace zavik {
namespace doctor {

// The findings, in the commands' order of stores: tables, storage, accounts, keys. wholeHost:
// every domain was read, so records, homes and accounts of domains the panel does not know
// are reported too.
std::vector<Finding> check(const Panel& panel, const Host& host, bool wholeHost);

// The drift among findings (advisories left out).
std::size_t driftCount(const std::vector<Finding>& findings);

} // namespace doctor
} // namespace zavik

#endif
