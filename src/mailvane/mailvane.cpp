// The dispatcher: the command table, the reaction to a missing or unknown command word, and
// the last-resort report of exceptions that escape a handler. Nothing is rolled back here.
#include "mailvane/mailvane.h"

#include "common/Traceback.h"
#include "common/UtilityErrorStream.h"
#include "mail/mail_authenticate.h"
#include "mailvane/usage.h"

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <iostream>
#include <memory>
#include <typeinfo>

namespace mvc = zavik::mail::postfix::mailvane_commands;

int usageShortCmd(int, char**) {
    mvc::usageShort(0, std::cout);
}
int usageCommandsCmd(int, char**) {
    mvc::usageCommands(0, std::cout);
}
int usageLegacyCmd(int, char**) {
    mvc::usageLegacy(0, std::cout);
}

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

CommandTable buildCommandTable() {
    return CommandTable{
        // mail names
        {"--add-mailname", addMailname},
        {"--remove-mailname", removeMailname},
        {"--rename-mailname", renameMailname},
        {"--add-mailbox", addMailbox},
        {"--remove-mailbox", removeMailbox},
        {"--get-mailbox-size", getMailboxSize},
        {"--set-password", setPassword},
        {"--set-mailbox-disk-quota", setMailboxDiskQuota},
        {"--add-redirect", addRedirect},
        {"--remove-redirect", removeRedirect},
        {"--set-autoresponder", addAutoresponder},
        {"--reset-autoresponder", removeAutoresponder},
        {"--add-alias", addAlias},
        {"--remove-alias", removeAlias},
        // mail domains
        {"--add-domain", addDomain},
        {"--remove-domain", removeDomain},
        {"--turn-on-domain", enableDomain},
        {"--turn-off-domain", disableDomain},
        {"--set-domain-disk-quota", setDomainDiskQuota},
        // server options
        {"--features", printFeatures},
        {"--get-max-letter-size", getMaxLetterSize},
        {"--get-mailbox-size-limit", getMailboxLimit},
        // mail handlers
        {"--add-handler", addHandler},
        {"--update-handler", updateHandler},
        {"--remove-handler", removeHandler},
        {"--disable-handler", disableHandler},
        {"--enable-handler", enableHandler},
        {"--check-handler", checkHandler},
        // help
        {"--help", usageShortCmd},
        {"-h", usageShortCmd},
        {"--help-commands", usageCommandsCmd},
        {"--help-legacy", usageLegacyCmd},
    };
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik

int do_main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "Error: "
                  << "no command specified" << std::endl;
        mvc::usageShort(1, std::cerr);
    }
    const mvc::CommandTable table = mvc::buildCommandTable();
    const auto found = table.find(argv[1]);
    if (found == table.end()) {
        std::cerr << "Error: "
                  << "invalid command " << argv[1] << std::endl;
        mvc::usageShort(1, std::cerr);
    }
    mailAuthDBSelectStyle(1);
    return found->second(argc - 1, argv + 1);
}

namespace {

std::string demangledTypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

} // namespace

int guarded_main(int argc, char** argv, int (*body)(int, char**)) {
    try {
        return body(argc, argv);
    } catch (const std::exception& e) {
        zavik::uerr << "Fatal error: " << demangledTypeName(typeid(e)) << "(" << e.what() << ")"
                    << std::endl;
        if (const auto* trace = dynamic_cast<const zavik::Traceback*>(&e))
            zavik::uerr << *trace;
        return 1;
    } catch (...) {
        zavik::uerr << "UNSPECIFIED ERROR OCCURED" << std::endl;
        return 2;
    }
}
