// The attachment commands: list, add and remove the autoresponder attachments of a mail name.
// Names are folded and checked where they enter; the file work is the attachment library's.
#include "common/UtilityErrorStream.h"
#include "mail/attachments.h"
#include "mailvane/MailCommandSupport.h"
#include "mailvane/ProgramOptionsHelper.h"
#include "mailvane/commands.h"
#include "mailvane/usage.h"

#include <boost/program_options.hpp>

#include <string>

namespace po = boost::program_options;

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

namespace {

// A scope of --list-attachments that cannot be: the reason and the help block, both on the
// diagnostics stream; exit status 1.
int wrongScope(const ProgramOptionsHelper& helper, const char* reason) {
    // The reason goes first and the help block after it, both on the diagnostics stream rather
    // than standard output.
    uerr << reason << std::endl;
    helper.printHelp(uerr);
    // Flushed here so the reason and help are out before the caller turns the 1 into the command's
    // status.
    uerr.flush();
    return 1;
}

// Every command in this file that takes one mail name reads it through this helper, so listing,
// adding and removing all see it in the same form.
std::string attachmentMailname(const ProgramOptionsHelper& helper) {
    return localPartOption(helper, "mailname", "mail name");
}

} // namespace

// Lists one mail name's attachments or every mail name's; the exit status is 0 only when the
// library returns 0.
int listAttachments(int argc, char** argv) {
    ProgramOptionsHelper helper("list attachments", commandUsage("--list-attachments"));
    auto options = helper.addOptions();
    options("in-blocks", "report in blocks rather than bytes (false by default)",
            false)("fullname", "report full attachment paths (false by default)", false);
    domainNameOption(options)("mail-all", "report attachments for all mailnames (false by default)",
                              false)("mailname", po::value<std::string>(), "mailname", false);
    standardOptionsParse(helper, argc, argv);
    const po::variables_map& vm = helper.variables();
    // The domain is read before the scope is checked.
    const std::string domain = asciiDomainOption(helper);
    const bool all = vm.count("mail-all") != 0;
    const bool one = vm.count("mailname") != 0;
    // Exactly one scope must be given: both switches, or neither, end here with status 1 and
    // nothing listed.
    if (all && one)
        return wrongScope(helper, "you should not use --mailname and --mail-all together");
    if (!all && !one)
        return wrongScope(helper, "neither --mailname nor --mail-all are specified");
    // The library takes plain int flags: the presence of --in-blocks gives 1, its absence 0.
    const int inBlocks = vm.count("in-blocks") != 0 ? 1 : 0;
    const int fullName = vm.count("fullname") != 0 ? 1 : 0;
    // The mail name is read only on the single-name branch, since with --mail-all the option is
    // absent.
    const int result = all ? list_all_attachments(domain.c_str(), inBlocks, fullName)
                           : list_attachments(attachmentMailname(helper).c_str(), domain.c_str(),
                                              inBlocks, fullName);
    // Any non-zero library result, whatever its value, becomes exit status 1.
    return result == 0 ? 0 : 1;
}

int addAttachment(int argc, char** argv) {
    ProgramOptionsHelper helper("add an attachment", commandUsage("--add-attachment"));
    auto options = helper.addOptions();
    mailnameOptions(options)("file-name", po::value<std::string>(), "uploaded file name", true)(
        "attachment-file-name", po::value<std::string>(), "attachment file name", true);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = asciiDomainOption(helper);
    const std::string mailname = attachmentMailname(helper);
    // The c_str pointers of the temporary strings stay valid until this full expression ends,
    // which covers the whole library call.
    return add_attachment(mailname.c_str(), domain.c_str(),
                          stringOption(helper, "file-name").c_str(),
                          stringOption(helper, "attachment-file-name").c_str()) == 0
               ? 0
               : 1;
}

int removeAttachment(int argc, char** argv) {
    ProgramOptionsHelper helper("remove an attachment", commandUsage("--remove-attachment"));
    auto options = helper.addOptions();
    mailnameOptions(options)("attachment-file-name", po::value<std::string>(),
                             "attachment file name", true);
    standardOptionsParse(helper, argc, argv);
    const std::string domain = asciiDomainOption(helper);
    const std::string mailname = attachmentMailname(helper);
    // Like the add command, any non-zero result from the library maps to exit status 1.
    return remove_attachment(mailname.c_str(), domain.c_str(),
                             stringOption(helper, "attachment-file-name").c_str()) == 0
               ? 0
               : 1;
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik
