// One mail name's ".qmail" file, named by its full path, in the form the mail name manager uses:
// each operation is one of the plain .qmail edits (mailname_delivery.h, mailname_forward.h), and a
// failing edit, after its message, throws zavik::SystemError "unable to modify " + path with
// errno. What the plain edits promise about ownership and planted links holds here.
#ifndef MAILVANE_MAIL_DOTQMAILMANAGER_H
#define MAILVANE_MAIL_DOTQMAILMANAGER_H

#include <string>

namespace zavik {
namespace mail {

class DotQMailManager {
public:
    // Where a caller asks a forward line to go. A forward line always goes to the end.
    enum Position { Beginning = 1, End = 2 };

    explicit DotQMailManager(const std::string& path) : path_(path) {}

    const std::string& getPath() const noexcept { return path_; }

    // The file holds the single line "| true".
    void reset();
    // The deliverquota line, once, at the end; no plain "./Maildir/" line.
    void enableDelivery();
    // Neither delivery line.
    void disableDelivery();
    // The forward line of address, once, at the end.
    void addRedirect(const std::string& address, Position position);
    // No forward line of address.
    void removeRedirect(const std::string& address);

private:
    void check(int result) const;

    std::string path_;
};

} // namespace mail
} // namespace zavik

#endif
