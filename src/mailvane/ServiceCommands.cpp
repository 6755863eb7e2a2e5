// The service commands: start, stop, restart, reload and report the mail services. Postfix as a
// whole ("mta") goes through the service manager; its SMTP, SMTPS and submission listeners are
// master.cf entries switched through the module manager, with Postfix reloaded when master.cf
// was written while it runs; Courier IMAP/POP3 goes through its init script.
//
// A module command holds the master.cf lock from the read of the two files to the end of their
// write, so two commands changing modules at once both land. Failures of master.cf handling and
// of the panel connection are exceptions for the dispatcher; script failures set the exit code.
#include "mailvane/OptionTypes.h"
#include "mailvane/ProgramOptionsHelper.h"
#include "mailvane/commands.h"
#include "mailvane/usage.h"
#include "mysql/cpp_mysql.h"
#include "mysql/get.h"
#include "postfix/ModuleManager.h"
#include "postfix/ServiceManager.h"
#include "process/rst_serv.h"

#include <boost/program_options.hpp>

#include <iostream>

namespace po = boost::program_options;

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

namespace {

using Components = SelectedMailComponents;

const char* const courierService = "courier-imap";

bool selected(std::uint32_t components, std::uint32_t bits) {
    return (components & bits) != 0;
}

// The selected components; every one when none was given.
std::uint32_t getComponents(ProgramOptionsHelper& helper, int argc, char** argv) {
    helper.optionsDescription().add_options()(
        "mail-component", po::value<SelectedMailComponents>()->composing(),
        "mail component name (mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all) (default "
        "all)");
    standardOptionsParse(helper, argc, argv);
    const po::variables_map& vm = helper.variables();
    return vm.count("mail-component") ? vm["mail-component"].as<SelectedMailComponents>().bits
                                      : Components::all;
}

// The SMTPS entry: the SMTP entry under its own name, speaking TLS from the first byte.
ModuleInfo smtpsModule() {
    ModuleInfo smtps = SmtpdModule();
    smtps.name = "smtps";
    smtps.command.emplace_back("-o smtpd_tls_wrappermode=yes");
    return smtps;
}

void addOrEnable(ModuleManager& modules, const ModuleInfo& module) {
    if (!modules.hasModule(module.name, module.type, boost::logic::indeterminate))
        modules.addModule(module, true);
    else
        modules.enableModule(module.name, module.type);
}

// Whether the panel lets the submission listener run.
bool submissionAllowed() {
    zavik::mysql::Connection panel(true);
    return restore::getBoolMiscParamSafe("message_submission", panel);
}

enum class Switch { on, off };

// Switches the selected listeners on or off. True when master.cf was written while Postfix runs,
// so that it has to be reloaded. The submission listener follows the panel's policy: switched off
// whenever the panel forbids it, switched on only when the panel allows it.
bool switchPostfixModules(std::uint32_t components, Switch to) {
    if (!selected(components, Components::smtp | Components::smtps | Components::submission))
        return false;
    ModuleManager& modules = ModuleManager::getInstance();
    const ModuleManager::Transaction transaction(modules);
    modules.loadModules(false);
    for (const auto& [bit, module] : {std::make_pair(Components::smtp, ModuleInfo(SmtpdModule())),
                                      std::make_pair(Components::smtps, smtpsModule())}) {
        if (!selected(components, bit))
            continue;
        if (to == Switch::on)
            addOrEnable(modules, module);
        else
            modules.disableModule(module.name, module.type);
    }
    if (selected(components, Components::submission)) {
        const SubmissionModule submission;
        if (!submissionAllowed())
            modules.disableModule(submission.name, submission.type);
        else if (to == Switch::on)
            addOrEnable(modules, submission);
    }
    const bool written = modules.storeModules(false);
    return written && ServiceManager::statusServer(0) == 0;
}

bool checkEnablePostfixModules(std::uint32_t components) {
    return switchPostfixModules(components, Switch::on);
}

bool checkDisablePostfixModules(std::uint32_t components) {
    return switchPostfixModules(components, Switch::off);
}

// Courier IMAP/POP3 through its init script: 0 or -1.
int courier(const char* action) {
    return restart_daemon(courierService, action);
}

// The result of a Courier action on the selected components: 1 when it failed.
int courierStep(std::uint32_t components, const char* action) {
    return selected(components, Components::courier) && courier(action) != 0 ? 1 : 0;
}

void printStatus(const char* name, int status) {
    if (name != nullptr)
        std::cout << name << ' ';
    print_status(status != 0);
}

// The submission listener switched without the panel's policy; Postfix reloaded when master.cf
// was written.
int switchSubmission(Switch to) {
    ModuleManager& modules = ModuleManager::getInstance();
    bool written = false;
    {
        const ModuleManager::Transaction transaction(modules);
        modules.loadModules(false);
        const SubmissionModule submission;
        if (to == Switch::on)
            addOrEnable(modules, submission);
        else
            modules.disableModule(submission.name, submission.type);
        written = modules.storeModules(false);
    }
    if (written)
        (void)ServiceManager::reloadServer();
    return 0;
}

// Postfix after its listeners were switched: the action on the whole of it when "mta" is
// selected (1 when that failed), otherwise a reload when master.cf changed while it runs.
int postfixStep(std::uint32_t components, bool reload, int (*action)()) {
    if (selected(components, Components::mta))
        return action() != 0 ? 1 : 0;
    if (reload)
        (void)ServiceManager::reloadServer();
    return 0;
}

// The older SMTP commands: both SMTP listeners on or off, Postfix reloaded when needed.
int switchSmtpd(Switch to) {
    const std::uint32_t smtp = Components::smtp | Components::smtps;
    if (switchPostfixModules(smtp, to))
        (void)ServiceManager::reloadServer();
    return 0;
}

} // namespace

int startService(int argc, char** argv) {
    ProgramOptionsHelper helper("start a service", commandUsage("--start-service"));
    const std::uint32_t components = getComponents(helper, argc, argv);
    const bool reload = checkEnablePostfixModules(components);
    int result = 0;
    if (selected(components, Components::mta) && ServiceManager::startServer() != 0)
        result = 1;
    if (reload)
        (void)ServiceManager::reloadServer();
    return courierStep(components, "start") != 0 ? 1 : result;
}

int stopService(int argc, char** argv) {
    ProgramOptionsHelper helper("stop a service", commandUsage("--stop-service"));
    const std::uint32_t components = getComponents(helper, argc, argv);
    const bool reload = checkDisablePostfixModules(components);
    const int result = postfixStep(components, reload, &ServiceManager::stopServer);
    return courierStep(components, "stop") != 0 ? 1 : result;
}

int restartService(int argc, char** argv) {
    ProgramOptionsHelper helper("restart a service", commandUsage("--restart-service"));
    const std::uint32_t components = getComponents(helper, argc, argv);
    const bool reload = checkEnablePostfixModules(components);
    const int result = postfixStep(components, reload, &ServiceManager::restartServer);
    return courierStep(components, "restart") != 0 ? 1 : result;
}

int reloadService(int argc, char** argv) {
    ProgramOptionsHelper helper("reload a service", commandUsage("--reload-service"));
    const std::uint32_t components = getComponents(helper, argc, argv);
    int result = 0;
    if (selected(components, Components::mta))
        result = ServiceManager::reloadServer() != 0 ? 1 : 0;
    return courierStep(components, "reload") != 0 ? 1 : result;
}

int statusService(int argc, char** argv) {
    ProgramOptionsHelper helper("get service status", commandUsage("--status-service"));
    const std::uint32_t components = getComponents(helper, argc, argv);
    if (selected(components, Components::mta))
        printStatus("mta", ServiceManager::statusServer(0));
    if (selected(components, Components::courier)) {
        const int status = courier("status");
        for (const auto& [bit, name] :
             {std::make_pair(Components::pop3, "pop3"), std::make_pair(Components::pop3s, "pop3s"),
              std::make_pair(Components::imap, "imap"),
              std::make_pair(Components::imaps, "imaps")}) {
            if (selected(components, bit))
                printStatus(name, status);
        }
    }
    return 0;
}

int startSMTPD(int, char**) {
    return switchSmtpd(Switch::on);
}

int restartSMTPD(int, char**) {
    return switchSmtpd(Switch::on);
}

int stopSMTPD(int, char**) {
    return switchSmtpd(Switch::off);
}

int statusMTA(int, char**) {
    printStatus(nullptr, ServiceManager::statusServer(0));
    return 0;
}

int startMTA(int, char**) {
    return ServiceManager::startServer();
}

int stopMTA(int, char**) {
    return ServiceManager::stopServer();
}

int startIMAP(int, char**) {
    return courier("start");
}

int stopIMAP(int, char**) {
    return courier("stop");
}

int restartIMAP(int, char**) {
    return courier("restart");
}

int statusIMAP(int, char**) {
    printStatus(nullptr, courier("status"));
    return 0;
}

int enableSubmission(int, char**) {
    return switchSubmission(Switch::on);
}

int disableSubmission(int, char**) {
    return switchSubmission(Switch::off);
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik
