// Server-wide mail options: the capability report the panel asks for first, and (as they
// arrive) the size limits, SPF, account format, black lists, RBL zones, relaying and the
// white-listed networks.
#include "common/features.h"
#include "mailvane/commands.h"
#include "postfix/MainCfManager.h"

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <iostream>

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

namespace {

struct Feature {
    const char* name;
    const char* value;
};

// What this back-end supports, in the order the panel reads it.
const Feature features[] = {
    {"MailName_SetName", "true"},
    {"MailName_SetDomain", "true"},
    {"MailName_Quota", "true"},
    {"MailName_SetQuota", "true"},
    {"MailName_Size", "true"},
    {"MailName_Password", "true"},
    {"MailName_SetPassword", "true"},
    {"MailName_Postbox", "true"},
    {"MailName_SetPostbox", "true"},
    {"MailName_Forward", "true"},
    {"MailName_MultiForward", "true"},
    {"MailName_SetForward", "true"},
    {"MailName_AutoResponder", "true"},
    {"MailName_SetAutoResponder", "true"},
    {"MailName_Aliases", "true"},
    {"Domain_SetName", "true"},
    {"Domain_Enable", "true"},
    {"Domain_SetEnable", "true"},
    {"Domain_Quota", "true"},
    {"Domain_SetQuota", "true"},
    {"Domain_Bounce", "true"},
    {"Domain_SetBounce", "true"},
    {"Domain_Catch", "true"},
    {"Domain_SetCatch", "true"},
    {"Domain_Reject", "true"},
    {"Common_BadMail", "true"},
    {"Common_MaxLetterSize", "true"},
    {"Common_SetMaxLetterSize", "true"},
    {"Relay", "true"},
    {"Relay_Set", "true"},
    {"Relay_Open", "true"},
    {"Relay_Closed", "true"},
    {"Relay_AuthorizationIsRequired", "true"},
    {"Relay_AuthType_None", "true"},
    {"Relay_AuthType_POP3_SMTP", "true"},
    {"Relay_AuthType_POP3", "false"},
    {"Relay_AuthType_SMTP", "true"},
    {"Relay_POP3_LockTime", "true"},
    {"Relay_WhiteList", "true"},
    {"Relay_WhiteList_Mask", "true"},
    {"Relay_BlackList", "true"},
    {"Relay_WhiteList_BlackList", "true"},
    {"MapsProtection", "true"},
    {"SetMapsProtection", "true"},
    {"AccountsFormat_Simple", "false"},
    {"AccountsFormat_Compound", "true"},
    {"AccountsFormat_Both", "false"},
    {"AccountsFormat_Set", "true"},
    {"Mail_Send", "true"},
    {"Mail_Attachments", "true"},
    {"Mail_Forward", "true"},
    {"SMTP_Server", "Postfix"},
    {"IMAP_POP3_Server", "Courier-IMAP"},
    {"SMTP_Server_package", "postfix"},
    {"IMAP_POP3_Server_package", "courier-imap"},
    {"Message_Submission", "true"},
    {"Message_Submission_all_IP", "true"},
    {"Message_Submission_Dedicated_IP", "false"},
};

// Prints a main.cf size parameter as a number. Text that is not a plain integer ends the
// command with the conversion error before anything reaches standard output.
int printSizeParameter(const char* name) {
    const std::int64_t size =
        boost::lexical_cast<std::int64_t>(MainCfManager::getInstance().getStringValue(name, false));
    std::cout << size << '\n';
    return 0;
}

} // namespace

int printFeatures(int, char**) {
    for (const Feature& f : features)
        print_feature(f.name, f.value);
    return 0;
}

int getMaxLetterSize(int, char**) {
    return printSizeParameter("message_size_limit");
}

int getMailboxLimit(int, char**) {
    return printSizeParameter("mailbox_size_limit");
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik
