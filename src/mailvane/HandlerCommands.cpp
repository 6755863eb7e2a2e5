// The mail handler commands: register, change, enable, disable, remove and look up handlers in
// the handler store for one or several mail names or domains at once, or for all mail.
//
// The store reports its own failures; these commands turn them into the exit code and go on with
// the next name of a list. Nothing here composes a path: every value reaches the store, which
// refuses what cannot stand in its tree before anything is created.
#include "common/libfile.h"
#include "common/product_log.h"
#include "common/string.h"
#include "mail/handlers.h"
#include "mailvane/ProgramOptionsHelper.h"
#include "mailvane/commands.h"

#include <boost/program_options.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

namespace {

using CString = std::unique_ptr<char, zavik::FreeDeleter>;

#define MV_HANDLER_KEY_OPTIONS                                                                     \
    " --handler-name=<name> "                                                                      \
    "--handler-type=(global|sender|recipient|sender-domain|recipient-domain) "                     \
    "[--handler-type-name=<mailname>]"
#define MV_HANDLER_HOOK_OPTION " --hook=(before-queue|before-local|before-remote)"
#define MV_HANDLER_FULL_OPTIONS                                                                    \
    MV_HANDLER_KEY_OPTIONS " --executable=<handler> --context=<context>" MV_HANDLER_HOOK_OPTION    \
                           " --priority=<number>"

struct HandlerArguments {
    std::string tmpl;
    std::string type;
    bool hasTypeName = false;
    std::string typeName;
    std::string executable;
    std::string context;
    std::string hook;
    std::string priority;

    bool global() const { return type == "global"; }
    const char* typeValue() const { return global() ? nullptr : typeName.c_str(); }
};

// Parses the options of a handler command; withProgram adds executable, context and priority.
HandlerArguments parseHandlerOptions(int argc, char** argv, const char* description,
                                     const std::string& usage, bool withProgram) {
    ProgramOptionsHelper helper(description, usage);
    auto options = helper.addOptions();
    options("handler-name", po::value<std::string>(), "handler name",
            true)("handler-type", po::value<std::string>(),
                  "handler type (global|sender|recipient|sender-domain|recipient-domain)",
                  true)("handler-type-name", po::value<std::string>(), "handler type name", false);
    if (withProgram)
        options("executable", po::value<std::string>(), "executable",
                true)("context", po::value<std::string>(), "context", true);
    options("hook", po::value<std::string>(),
            "hook point (before-queue|before-local|before-remote)", true);
    if (withProgram)
        options("priority", po::value<std::string>(), "handler priority", true);
    standardOptionsParse(helper, argc, argv);

    const po::variables_map& vm = helper.variables();
    HandlerArguments args;
    args.tmpl = vm["handler-name"].as<std::string>();
    args.type = vm["handler-type"].as<std::string>();
    args.hook = vm["hook"].as<std::string>();
    args.hasTypeName = vm.count("handler-type-name") != 0;
    if (args.hasTypeName)
        args.typeName = vm["handler-type-name"].as<std::string>();
    if (withProgram) {
        args.executable = vm["executable"].as<std::string>();
        args.context = vm["context"].as<std::string>();
        args.priority = vm["priority"].as<std::string>();
    }
    // Only a global handler is bound to no name; the option helper cannot know that.
    if (!args.global() && !args.hasTypeName)
        throw MissingMandatoryOption("handler-type-name");
    return args;
}

// The names of a list given as one value: split at commas and blanks, empty pieces dropped.
std::vector<std::string> namePieces(const std::string& list) {
    return zavik::splitWords(list, ", ");
}

CString findHandler(const HandlerArguments& args, const char* typeValue) {
    return CString(
        get_handler_name(args.tmpl.c_str(), args.type.c_str(), typeValue, args.hook.c_str()));
}

void warnMissing(const HandlerArguments& args, const std::string& name) {
    zavik_log(ZAVIK_LOG_WARNING, "Handler %s for %s %s does not exist in queue %s",
              args.tmpl.c_str(), args.type.c_str(), name.c_str(), args.hook.c_str());
}

// Runs act on the handler of every listed name that has one (act gets the handler's name and
// the listed name) and warns about the names without one. True when an action failed.
bool eachListedHandler(const HandlerArguments& args,
                       const std::function<int(const char*, const std::string&)>& act) {
    bool failed = false;
    for (const std::string& name : namePieces(args.typeName)) {
        const CString found = findHandler(args, name.c_str());
        if (!found) {
            warnMissing(args, name);
            continue;
        }
        if (act(found.get(), name) != 0)
            failed = true;
    }
    return failed;
}

int exitCode(bool failed) {
    return failed ? 1 : 0;
}

int addOne(const HandlerArguments& args, const char* typeValue) {
    return mail_handler_add(args.tmpl.c_str(), args.type.c_str(), typeValue,
                            args.executable.c_str(), args.context.c_str(), args.hook.c_str(),
                            args.priority.c_str(), HANDLER_ACTION_ENABLE);
}

// enable and disable: the action on the named handlers, or on every handler of the template.
int switchHandlers(const HandlerArguments& args, int action, bool missingGlobalFails) {
    if (args.hasTypeName && args.typeName == "all")
        return exitCode(mass_control_handler_queue(args.tmpl.c_str(), action) != 0);
    if (args.global()) {
        const CString found = findHandler(args, nullptr);
        if (!found)
            return exitCode(missingGlobalFails);
        return exitCode(control_handler_queue(found.get(), nullptr, action) != 0);
    }
    return exitCode(eachListedHandler(args, [action](const char* handler, const std::string&) {
        return control_handler_queue(handler, nullptr, action);
    }));
}

} // namespace

int addHandler(int argc, char** argv) {
    const HandlerArguments args = parseHandlerOptions(
        argc, argv, "add a mail-handler", "--add-handler" MV_HANDLER_FULL_OPTIONS, true);
    // A second global handler of the template would have the runner start it twice; like a
    // named one, an existing global handler is kept as it is.
    if (args.global())
        return exitCode(!findHandler(args, nullptr) && addOne(args, nullptr) != 0);
    bool failed = false;
    for (const std::string& name : namePieces(args.typeName)) {
        if (!findHandler(args, name.c_str()) && addOne(args, name.c_str()) != 0)
            failed = true;
    }
    return exitCode(failed);
}

int updateHandler(int argc, char** argv) {
    const HandlerArguments args =
        parseHandlerOptions(argc, argv, "update a given mail-handler",
                            "--update-handler" MV_HANDLER_FULL_OPTIONS, true);
    auto update = [&args](const char* typeValue) {
        return mail_handler_update(args.tmpl.c_str(), args.type.c_str(), typeValue,
                                   args.executable.c_str(), args.context.c_str(), args.hook.c_str(),
                                   args.priority.c_str());
    };
    if (args.global())
        return exitCode(update(nullptr) != 0);
    return exitCode(eachListedHandler(
        args, [&update](const char*, const std::string& name) { return update(name.c_str()); }));
}

int enableHandler(int argc, char** argv) {
    const HandlerArguments args = parseHandlerOptions(
        argc, argv, "enable a mail-handler",
        "--enable-handler" MV_HANDLER_KEY_OPTIONS MV_HANDLER_HOOK_OPTION, false);
    return switchHandlers(args, HANDLER_ACTION_ENABLE, true);
}

int disableHandler(int argc, char** argv) {
    const HandlerArguments args = parseHandlerOptions(
        argc, argv, "disable a mail-handler",
        "--disable-handler" MV_HANDLER_KEY_OPTIONS MV_HANDLER_HOOK_OPTION, false);
    return switchHandlers(args, HANDLER_ACTION_DISABLE, false);
}

int removeHandler(int argc, char** argv) {
    const HandlerArguments args = parseHandlerOptions(
        argc, argv, "remove a mail-handler",
        "--remove-handler" MV_HANDLER_KEY_OPTIONS MV_HANDLER_HOOK_OPTION, false);
    // A mass removal reports what it could not remove; that does not make the command fail.
    if (args.hasTypeName && args.typeName == "all") {
        (void)mass_control_handler_queue(args.tmpl.c_str(), HANDLER_ACTION_REMOVE);
        return 0;
    }
    if (args.global()) {
        const CString found = findHandler(args, nullptr);
        return exitCode(found && mail_handler_remove(found.get()) != 0);
    }
    return exitCode(eachListedHandler(args, [](const char* handler, const std::string&) {
        return mail_handler_remove(handler);
    }));
}

int checkHandler(int argc, char** argv) {
    const HandlerArguments args =
        parseHandlerOptions(argc, argv, "check a mail-handler",
                            "--check-handler" MV_HANDLER_KEY_OPTIONS MV_HANDLER_HOOK_OPTION, false);
    // A query: 1 says the handler exists.
    return findHandler(args, args.typeValue()) ? 1 : 0;
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik
