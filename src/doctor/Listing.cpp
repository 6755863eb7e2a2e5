// The listing; see Listing.h.
#include "doctor/Listing.h"

#include "common/path_component.h"
#include "doctor/Host.h"
#include "mail/MaildirManager.h"
#include "mail/mailname_delivery.h"

#include <fcntl.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace zavik {
namespace doctor {

namespace {

struct Row {
    std::string domain;
    std::string mailname;
    std::vector<std::string> aliases;
    std::vector<std::string> redirects;
    bool mailbox = false;
    long long limit = -1; // bytes; 0 for "no limit"; -1 when maildirsize cannot be read
    long long usage = 0;  // bytes, as maildirsize records it
};

// Both files are read whole, up to 1U << 20 = 1048576 bytes. A file that cannot be read counts as
// empty, so the row keeps mailbox false, no redirects, limit -1 and usage 0.
Row rowOf(const PanelDomain& d, const std::string& name, const PanelMailname& m) {
    Row row{d.name, name, m.aliases, {}, false, -1, 0};
    const std::string home = mail::MaildirManager::getInstance().getMailnameHome(d.name, name);
    std::istringstream qmail(readAt(AT_FDCWD, (home + "/.qmail").c_str(), 1U << 20).value_or(""));
    std::string line;
    while (std::getline(qmail, line)) {
        // Only the exact delivery line marks the mailbox. A line of "&" alone is skipped, and any
        // other line is ignored.
        if (line == DOTQMAIL_DELIVERY_LINE)
            row.mailbox = true;
        else if (line.size() > 1 && line[0] == '&')
            row.redirects.push_back(line.substr(1));
    }
    std::istringstream quota(
        readAt(AT_FDCWD, (home + "/Maildir/maildirsize").c_str(), 1U << 20).value_or(""));
    // The first line is the limit. "1048576S" gives 1048576, while "1000C" or a line without a
    // leading number leaves -1. Every later line adds its leading number to the usage, so "500 2"
    // then "-100 -1" sums to 400.
    if (std::getline(quota, line)) {
        char* end = nullptr;
        const long long limit = std::strtoll(line.c_str(), &end, 10);
        if (end != line.c_str() && *end == 'S')
            row.limit = limit;
        while (std::getline(quota, line))
            row.usage += std::strtoll(line.c_str(), nullptr, 10);
    }
    return row;
}

// Control bytes in each item are escaped, and the separator goes only between items. An empty list
// gives "".
std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : separator) + escapedControls(item);
    return out;
}

// A size above 1 means an element already follows "[", so ["a","b"] comes out as ["a","b"] with
// each element quoted by jsonString.
std::string jsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items)
        out += (out.size() > 1 ? "," : "") + jsonString(item);
    return out + "]";
}

} // namespace

// The TSV header is printed once, before any row. Rows follow the maps' key order: domains first,
// then mail names within each domain.
void listMailnames(const Panel& panel, Format format, std::ostream& out) {
    if (format == Format::tsv)
        out << "domain\tmailname\taliases\tredirects\tmailbox\tquota\tusage\n";
    for (const auto& [domainName, d] : panel.domains) {
        for (const auto& [name, m] : d.mailnames) {
            const Row row = rowOf(d, name, m);
            // The words are for the text form only. A limit of -1 prints "unknown", 0 prints
            // "unlimited" and 1048576 prints "1048576". TSV and JSON print the raw number, -1 and
            // 0 included.
            const std::string quota = row.limit < 0    ? "unknown"
                                      : row.limit == 0 ? "unlimited"
                                                       : std::to_string(row.limit);
            switch (format) {
            case Format::text:
                out << row.mailname << '@' << row.domain << ": mailbox "
                    << (row.mailbox ? "yes" : "no") << ", quota " << quota << ", usage "
                    << row.usage << ", aliases "
                    << (row.aliases.empty() ? "-" : joined(row.aliases, ",")) << ", redirects "
                    << (row.redirects.empty() ? "-" : joined(row.redirects, ",")) << '\n';
                break;
            case Format::tsv:
                out << row.domain << '\t' << row.mailname << '\t' << joined(row.aliases, ",")
                    << '\t' << joined(row.redirects, ",") << '\t' << (row.mailbox ? 1 : 0) << '\t'
                    << row.limit << '\t' << row.usage << '\n';
                break;
            case Format::json:
                out << "{\"domain\":" << jsonString(row.domain)
                    << ",\"mailname\":" << jsonString(row.mailname)
                    << ",\"aliases\":" << jsonList(row.aliases)
                    << ",\"redirects\":" << jsonList(row.redirects)
                    << ",\"mailbox\":" << (row.mailbox ? "true" : "false")
                    << ",\"quota\":" << row.limit << ",\"usage\":" << row.usage << "}\n";
                break;
            }
        }
    }
}

} // namespace doctor
} // namespace zavik
