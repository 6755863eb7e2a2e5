// What happens to a removed owner's mail storage: RemoveMail deletes it, BackupMail moves it to
// its backup name, and any other value (KeepMail among them) leaves it on disk.
#ifndef MAILVANE_MAIL_ONREMOVAL_H
#define MAILVANE_MAIL_ONREMOVAL_H

namespace zavik {
namespace mail {

enum OnRemoval { KeepMail = 0, RemoveMail = 1, BackupMail = 2 };

} // namespace mail
} // namespace zavik

#endif
