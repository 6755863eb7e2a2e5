// The listing; see Listing.h.
#include "doctor/Listing.h"

#include "common/UniqueFd.h"
#include "common/libfile.h"
#include "common/path_component.h"
#include "mail/MaildirManager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace zavik {
namespace doctor {

namespace {

const char* const kDeliveryLine = "| /usr/bin/deliverquota ./Maildir";

// A file below a home, read without following a link in its last component (up to 1 MB).
std::string readSmall(const std::string& path) {
    const UniqueFd fd(zavik::retryOnEintr([&] {
        return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode))
        return "";
    std::string content;
    char buffer[8192];
    while (content.size() < (1U << 20)) {
        const ssize_t n = zavik::readSome(fd.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

struct Row {
    std::string domain;
    std::string mailname;
    std::vector<std::string> aliases;
    std::vector<std::string> redirects;
    bool mailbox = false;
    long long limit = -1; // bytes; 0 for "no limit"; -1 when maildirsize cannot be read
    long long usage = 0;  // bytes, as maildirsize records it
};

Row rowOf(const PanelDomain& d, const std::string& name, const PanelMailname& m) {
    Row row{d.name, name, m.aliases, {}, false, -1, 0};
    const std::string home = mail::MaildirManager::getInstance().getMailnameHome(d.name, name);
    std::istringstream qmail(readSmall(home + "/.qmail"));
    std::string line;
    while (std::getline(qmail, line)) {
        if (line == kDeliveryLine)
            row.mailbox = true;
        else if (line.size() > 1 && line[0] == '&')
            row.redirects.push_back(line.substr(1));
    }
    std::istringstream quota(readSmall(home + "/Maildir/maildirsize"));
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

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : separator) + escapedControls(item);
    return out;
}

std::string jsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items)
        out += (out.size() > 1 ? "," : "") + jsonString(item);
    return out + "]";
}

} // namespace

void listMailnames(const Panel& panel, Format format, std::ostream& out) {
    if (format == Format::tsv)
        out << "domain\tmailname\taliases\tredirects\tmailbox\tquota\tusage\n";
    for (const auto& [domainName, d] : panel.domains) {
        for (const auto& [name, m] : d.mailnames) {
            const Row row = rowOf(d, name, m);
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
