// Server-wide mail options: the capability report the panel asks for first, the size limits,
// SPF, the account format, the refused sender domains, the RBL zones, relaying and the
// white-listed networks.
//
// The commands that change main.cf reload Postfix afterwards; a reload that fails fails the
// command, and what was written stays (running the command again converges). Failures of
// main.cf and the tables reach the dispatcher as exceptions; a Courier or SPF file that cannot
// be written gives exit code 1.
#include "common/NotSupportedError.h"
#include "common/features.h"
#include "common/idn.h"
#include "common/path_component.h"
#include "common/string.h"
#include "mail/courier_configure.h"
#include "mail/spf_control.h"
#include "mailvane/MailCommandSupport.h"
#include "mailvane/OptionTypes.h"
#include "mailvane/ProgramOptionsHelper.h"
#include "mailvane/commands.h"
#include "mailvane/usage.h"
#include "postfix/MainCfManager.h"
#include "postfix/PostfixError.h"
#include "postfix/ServiceManager.h"
#include "postfix/SettingsManager.h"

#include <boost/lexical_cast.hpp>
#include <boost/program_options.hpp>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

namespace {

// One name/value pair that printFeatures hands to print_feature. Both fields are literal strings
// from the table below.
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
    // The lookup result must be a plain decimal integer that fits in 64 bits. A suffix, a blank or
    // empty text throws bad_lexical_cast, so nothing is printed.
    const std::int64_t size =
        boost::lexical_cast<std::int64_t>(MainCfManager::getInstance().getStringValue(name, false));
    std::cout << size << '\n';
    return 0;
}

const char* const shortnamesRefused =
    "short account-format is not supported for Postfix isn't supported";

// Postfix rereads main.cf; a reload that fails fails the command.
void reloadPostfix() {
    // The status is the reload command's exit status. For example, status 1 gives "unable to
    // reload Postfix: " followed by the init script, " reload exited with status 1", and main.cf
    // keeps what was written.
    if (const int status = ServiceManager::reloadServer(); status != 0)
        throw PostfixConfigurationError(
            "unable to reload Postfix: " + std::string(ServiceManager::initScript) +
            " reload exited with status " + std::to_string(status));
}

// A value of an SPF option: absent leaves the setting, "-" clears it, anything else is the value.
std::optional<std::string> spfValue(const po::variables_map& vm, const char* name) {
    // An absent option maps to nullopt, which orNull turns into a null pointer, so update_spf
    // leaves that setting alone.
    if (!vm.count(name))
        return std::nullopt;
    const std::string& value = vm[name].as<std::string>();
    // For example, "--spf-rules=-" yields an empty string, which is passed on as a non-null empty
    // C string. Any other text, including an empty value, is passed as it stands.
    return value == "-" ? std::string() : value;
}

const char* orNull(const std::optional<std::string>& value) {
    // The pointer refers to the optional's own string and is valid only while that optional lives.
    // In updateSPF the optionals outlive the update_spf call.
    return value ? value->c_str() : nullptr;
}

// The RBL zones of every --maps-zones value, split at blanks, tabs and commas. A zone is a DNS
// name that becomes part of a main.cf list: a control byte or "#" in one is refused before
// anything is written.
std::vector<std::string> mapsZones(const po::variables_map& vm) {
    std::vector<std::string> zones;
    // Without the option the list is empty, and setMapsProtection still hands the empty range to
    // setRBLHosts.
    if (!vm.count("maps-zones"))
        return zones;
    for (const std::string& value : vm["maps-zones"].as<std::vector<std::string>>()) {
        // Blanks, tabs and commas all separate zones, so one value "a.b,c.d e.f" yields three
        // zones. Repeated options add their values in the order given.
        for (std::string& zone : splitWords(value, " \t,")) {
            const bool refused = std::any_of(zone.begin(), zone.end(), [](char c) {
                // The cast keeps bytes of 0x80 and above from being negative, so only bytes below
                // 0x20, DEL and "#" are refused. Non-ASCII bytes pass.
                const auto byte = static_cast<unsigned char>(c);
                return byte < 0x20 || byte == 0x7f || c == '#';
            });
            if (refused)
                throw PostfixConfigurationError("Invalid MAPS zone '" + escapedControls(zone) +
                                                "': a zone is a DNS name");
            zones.push_back(std::move(zone));
        }
    }
    return zones;
}

// "address/prefix" of the whitelist commands, the address a dotted quad.
std::string whitelistNetwork(ProgramOptionsHelper& helper, int argc, char** argv) {
    // Both options are mandatory. The IPv4Address and IPv4Mask validators have already restricted
    // them to a dotted quad and to 0–32.
    helper.addOptions()("ip-address", po::value<IPv4Address>(), "IPv4 address",
                        true)("netmask", po::value<IPv4Mask>(), "netmask", true);
    standardOptionsParse(helper, argc, argv);
    const po::variables_map& vm = helper.variables();
    return vm["ip-address"].as<IPv4Address>().text + "/" +
           std::to_string(vm["netmask"].as<IPv4Mask>().prefix);
}

// The refused sender domain of the black-list commands, in its ASCII form.
std::string badMailFromDomain(ProgramOptionsHelper& helper, int argc, char** argv) {
    // The option is declared through the shared helper. The value is converted to its ASCII form
    // only after parsing has succeeded.
    auto options = helper.addOptions();
    domainNameOption(options);
    standardOptionsParse(helper, argc, argv);
    return asciiDomainOption(helper);
}

} // namespace

int printFeatures(int, char**) {
    // The features are printed in table order, one print_feature call each, and the command always
    // returns 0.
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

int setMaxLetterSize(int argc, char** argv) {
    ProgramOptionsHelper helper("set maximal letter size", commandUsage("--set-max-letter-size"));
    // The size is parsed as long and then widened to 64 bits. The value is not range-checked here;
    // it is written back as decimal text.
    helper.addOptions()("size", po::value<long>(), "letter size", true);
    standardOptionsParse(helper, argc, argv);
    MainCfManager& mainCf = MainCfManager::getInstance();
    std::int64_t size = helper.variables()["size"].as<long>();
    // Zero means "as large as a mailbox". For example, with mailbox_size_limit at 51200000,
    // "--size=0" writes message_size_limit=51200000, and a non-integer limit throws before
    // anything is written.
    if (size == 0)
        size =
            boost::lexical_cast<std::int64_t>(mainCf.getStringValue("mailbox_size_limit", false));
    mainCf.replaceStringValue("message_size_limit", std::to_string(size));
    // The reload comes after the write, so a failed reload leaves the new value in main.cf and
    // fails the command.
    reloadPostfix();
    return 0;
}

int updateSPF(int argc, char** argv) {
    ProgramOptionsHelper helper("update SPF rules", commandUsage("--update-spf"));
    // All four options are optional, so a call with none of them passes four null pointers.
    helper.addOptions()("spf-behavior", po::value<std::string>(), "SPF behavior",
                        false)("spf-rules", po::value<std::string>(), "SPF rules",
                               false)("spf-guess", po::value<std::string>(), "SPF guess",
                                      false)("spf-exp", po::value<std::string>(), "SPF exp", false);
    standardOptionsParse(helper, argc, argv);
    const po::variables_map& vm = helper.variables();
    const std::optional<std::string> behavior = spfValue(vm, "spf-behavior");
    const std::optional<std::string> rules = spfValue(vm, "spf-rules");
    const std::optional<std::string> guess = spfValue(vm, "spf-guess");
    const std::optional<std::string> exp = spfValue(vm, "spf-exp");
    // Any non-zero result from update_spf becomes exit code 1. Postfix is not reloaded here.
    return update_spf(orNull(behavior), orNull(rules), orNull(guess), orNull(exp)) != 0 ? 1 : 0;
}

int setAccountsFormat(int argc, char** argv) {
    ProgramOptionsHelper helper("set accounts format",
                                "--set-accounts-format --account-format=\"compound\"");
    helper.addOptions()("account-format", po::value<ShortnameFormat>(),
                        "Accounts format (currently only compound supported)", true);
    standardOptionsParse(helper, argc, argv);
    // The validator accepts only "compound" and "both". "both" is refused here before anything
    // changes; "compound" turns Courier short names off.
    if (helper.variables()["account-format"].as<ShortnameFormat>().shortnames)
        throw NotSupportedError(shortnamesRefused);
    // The Courier function's result is returned directly as the exit code.
    return set_courier_shortnames_params(0);
}

int addBadMailFrom(int argc, char** argv) {
    ProgramOptionsHelper helper("add a badmailfrom", "--add-badmailfrom --domain-name=<domain>");
    // The argument is evaluated first, so a parse error ends the process before the settings
    // manager is called.
    SettingsManager::addBlackDomain(badMailFromDomain(helper, argc, argv));
    return 0;
}

int removeBadMailFrom(int argc, char** argv) {
    ProgramOptionsHelper helper("remove a badmailfrom",
                                "--remove-badmailfrom --domain-name=<domain>");
    SettingsManager::removeBlackDomain(badMailFromDomain(helper, argc, argv));
    return 0;
}

int setMapsProtection(int argc, char** argv) {
    ProgramOptionsHelper helper("set MAPS protection", commandUsage("--set-maps-protection"));
    // "composing" makes repeated --maps-zones options accumulate into one vector instead of being
    // rejected as duplicates.
    helper.addOptions()("maps-zones", po::value<std::vector<std::string>>()->composing(),
                        "MAPS zones", false);
    standardOptionsParse(helper, argc, argv);
    // All zones are split and checked before setRBLHosts, so a refused zone leaves the RBL setting
    // untouched.
    const std::vector<std::string> zones = mapsZones(helper.variables());
    SettingsManager::setRBLHosts(zones.begin(), zones.end());
    reloadPostfix();
    return 0;
}

int setMailParams(int argc, char** argv) {
    ProgramOptionsHelper helper("set mail server parameters", commandUsage("--set-mail-params"));
    // The first three are plain switches whose presence enables them. poplock-time defaults to -1,
    // so reading it as short always has a value.
    helper.addOptions()("relayclient", "whether to enable mail relaying (disabled by default)",
                        false)("smtpauth",
                               "whether to enable SMTP authorization (disabled by default)", false)(
        "popauth", "whether to enable POP3 before SMTP authorization (disabled by default)", false)(
        "poplock-time", po::value<short>()->default_value(-1), "POP3 authorization validity time",
        false)("shortnames", "whether to enable short names (legacy, not supported)", false);
    standardOptionsParse(helper, argc, argv);
    const po::variables_map& vm = helper.variables();
    // The legacy switch is refused before either the Courier or the Postfix settings are touched.
    if (vm.count("shortnames"))
        throw NotSupportedError(shortnamesRefused);
    const bool relayClient = vm.count("relayclient") != 0;
    const bool smtpAuth = vm.count("smtpauth") != 0;
    const bool popAuth = vm.count("popauth") != 0;
    // Courier is configured first. If that fails, the command returns 1 and Postfix's relay
    // settings and main.cf stay as they were.
    if (set_courier_params(relayClient ? 1 : 0, popAuth ? 1 : 0, vm["poplock-time"].as<short>(),
                           0) != 0)
        return 1;
    // Open relaying wins: with "--relayclient", the smtpauth and popauth switches are not passed
    // to Postfix, though popauth still reached Courier.
    if (relayClient)
        SettingsManager::setOpenRelay();
    else
        SettingsManager::setAuthRelay(smtpAuth, popAuth);
    reloadPostfix();
    return 0;
}

int addWhiteList(int argc, char** argv) {
    ProgramOptionsHelper helper("add a network to whitelist", commandUsage("--add-whitelist"));
    const std::string network = whitelistNetwork(helper, argc, argv);
    // The network is appended to the trusted-networks parameter, then Postfix is reloaded. A
    // failed reload throws and leaves the entry written.
    MainCfManager::getInstance().appendStringValue(SettingsManager::trustedNetworks, network);
    reloadPostfix();
    return 0;
}

int removeWhiteList(int argc, char** argv) {
    ProgramOptionsHelper helper("remove a network from whitelist",
                                commandUsage("--remove-whitelist"));
    const std::string network = whitelistNetwork(helper, argc, argv);
    // The network text is built exactly as addWhiteList builds it, so the list element being
    // removed is spelled the same way as the one appended.
    MainCfManager::getInstance().removeListElement(SettingsManager::trustedNetworks, network);
    reloadPostfix();
    return 0;
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik
