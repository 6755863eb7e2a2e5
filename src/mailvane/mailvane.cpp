// The dispatcher: the command table (built from the command rows) and the look-up of one word,
// the reaction to a missing or unknown command word, and the last-resort report of exceptions
// that escape a handler. Nothing is rolled back here.
#include "mailvane/mailvane.h"

#include "common/Traceback.h"
#include "common/UtilityErrorStream.h"
#include "mail/mail_authenticate.h"
#include "mailvane/audit.h"
#include "mailvane/usage.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <iostream>
#include <memory>
#include <typeinfo>

namespace mvc = zavik::mail::postfix::mailvane_commands;

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

int usageShortCmd(int, char**) {
    usageShort(0, std::cout);
}
int usageCommandsCmd(int, char**) {
    usageCommands(0, std::cout);
}
int usageLegacyCmd(int, char**) {
    usageLegacy(0, std::cout);
}

CommandTable buildCommandTable() {
    CommandTable table;
    for (const CommandDescription& command : CommandRows()) {
        if (command.handler == nullptr)
            continue;
        table.emplace(command.word, command.handler);
        if (command.shortForm != nullptr)
            table.emplace(command.shortForm, command.handler);
    }
    return table;
}

const CommandDescription* findCommandRow(const char* word) {
    // The rows in their order, each word before its short form: the first match is the entry
    // buildCommandTable keeps.
    for (const CommandDescription& command : CommandRows()) {
        if (command.handler == nullptr)
            continue;
        if (std::strcmp(command.word, word) == 0 ||
            (command.shortForm != nullptr && std::strcmp(command.shortForm, word) == 0))
            return &command;
    }
    return nullptr;
}

CommandHandler findCommand(const char* word) {
    const CommandDescription* row = findCommandRow(word);
    return row != nullptr ? row->handler : nullptr;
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
    const mvc::CommandDescription* command = mvc::findCommandRow(argv[1]);
    if (command == nullptr) {
        std::cerr << "Error: "
                  << "invalid command " << argv[1] << std::endl;
        mvc::usageShort(1, std::cerr);
    }
    mvc::auditAtExit(*command, argc - 1, argv + 1);
    mailAuthDBSelectStyle(1);
    return command->handler(argc - 1, argv + 1);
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
