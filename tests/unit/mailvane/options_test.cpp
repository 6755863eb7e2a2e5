// The option helper: parsing style, help before the mandatory check, the mandatory-option
// message, option errors, and the custom value types.
#include "mailvane/MailnameValidators.h"
#include "mailvane/OptionTypes.h"
#include "mailvane/ProgramOptionsHelper.h"
#include "support/captured.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace po = boost::program_options;
using namespace zavik::mail::postfix::mailvane_commands;
using mailvane_test::runCaptured;

namespace {

// Parses args (after the command word) with the options of --set-domain-disk-quota plus a
// switch; on success prints the values read and returns 0.
int parseQuotaCommand(std::vector<std::string> args) {
    // Puts the command word at argv[0], where the parser expects the program name, so argc counts
    // it as well; the trailing null keeps argv terminated like a real one.
    args.insert(args.begin(), "--set-domain-disk-quota");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The caption and the usage line become the first two lines of the help block, and the caption
    // is repeated in the "Allowed options" heading (see quotaHelp).
    ProgramOptionsHelper helper(
        "set a domain disk quota",
        "--set-domain-disk-quota --domain-name=<domain> --disk-quota=quota");
    // The fourth argument set to true marks an option as mandatory, and the help shows it as
    // "(mandatory)"; "mail-domain-disabled,D" also gives the short form -D, and because it has no
    // value type it is a plain switch.
    helper.addOptions()("domain-name", po::value<std::string>(), "domain name",
                        true)("disk-quota", po::value<long>(), "disk quota",
                              true)("mail-domain-disabled,D", "the domain is disabled", false);
    // On help or on an error the parse ends the child itself, with status 0 or 1, before the
    // values are printed, as the tests below show; execution only goes past this line when every
    // mandatory option has a valid value.
    standardOptionsParse(helper, static_cast<int>(args.size()), argv.data());
    const po::variables_map& vm = helper.variables();
    // count() gives 1 if the switch was given and 0 if not, so the third printed field shows the
    // switch.
    std::cout << vm["domain-name"].as<std::string>() << " " << vm["disk-quota"].as<long>() << " "
              << vm.count("mail-domain-disabled") << std::endl;
    return 0;
}

// Expected help text as the helper prints it: -h/--help is added by the helper and is not declared
// in parseQuotaCommand, the descriptions are aligned in one column, and a blank line ends the
// block.
const std::string quotaHelp = "set a domain disk quota\n"
                              "Usage: --set-domain-disk-quota --domain-name=<domain> "
                              "--disk-quota=quota\n"
                              "Allowed options to set a domain disk quota:\n"
                              "  --domain-name arg              domain name (mandatory)\n"
                              "  --disk-quota arg               disk quota (mandatory)\n"
                              "  -D [ --mail-domain-disabled ]  the domain is disabled\n"
                              "  -h [ --help ]                  displays this help message\n"
                              "\n";

} // namespace

// Covers the "=value" form and the separate form; "-1" is taken as the value of --disk-quota and
// not as an option, and the order of the options does not matter.
TEST(StandardOptionsParse, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--domain-name=a.example", "--disk-quota=5"}, "a.example 5 0\n"},
        {{"--domain-name", "a.example", "--disk-quota", "-1", "-D"}, "a.example -1 1\n"},
        {{"--disk-quota=7", "--mail-domain-disabled", "--domain-name=x"}, "x 7 1\n"},
    };
    for (const Case& c : cases) {
        auto r = runCaptured([&] { return parseQuotaCommand(c.args); });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(StandardOptionsParse, HelpComesBeforeTheMandatoryCheck) {
    for (const char* help : {"--help", "-h"}) {
        auto r = runCaptured([&] { return parseQuotaCommand({help}); });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, quotaHelp);
        EXPECT_EQ(r.err, "");
    }
}

// Each error message is printed once on standard error and again on standard output, followed
// there by the full help block; the exit status is 1.
TEST(StandardOptionsParse, ErrorsPrintMessageAndHelpAndExit1) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        // Two mandatory options missing: the one declared last is named.
        {{}, "mandatory option \"--disk-quota\" is not specified"},
        {{"--disk-quota=1"}, "mandatory option \"--domain-name\" is not specified"},
        // No abbreviations.
        {{"--domain-nam=x", "--disk-quota=1"}, "unrecognised option '--domain-nam=x'"},
        {{"--domain-name=x", "--disk-quota=abc"},
         "the argument ('abc') for option '--disk-quota' is invalid"},
        {{"--domain-name=x", "--domain-name=y", "--disk-quota=1"},
         "option '--domain-name' cannot be specified more than once"},
        {{"--domain-name"}, "the required argument for option '--domain-name' is missing"},
    };
    for (const Case& c : cases) {
        auto r = runCaptured([&] { return parseQuotaCommand(c.args); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message + "\n");
        // The message is repeated on standard output before the help block.
        EXPECT_EQ(r.out, c.message + "\n" + quotaHelp);
    }
}

namespace {

// Calls the validate overload of T directly, as program_options does: the null T* and the trailing
// int only pick the overload. Success leaves a T in value; a refused token throws out of validate.
template <typename T> T parseCustom(const std::vector<std::string>& tokens) {
    boost::any value;
    validate(value, tokens, static_cast<T*>(nullptr), 0);
    return boost::any_cast<T>(value);
}

} // namespace

TEST(CustomOptionTypes, AcceptedAndRefusedTokens) {
    // The accepted tokens match case-sensitively: "compound" gives shortnames false, "both" gives
    // true, and anything else, including "Compound", is refused.
    EXPECT_FALSE(parseCustom<ShortnameFormat>({"compound"}).shortnames);
    EXPECT_TRUE(parseCustom<ShortnameFormat>({"both"}).shortnames);
    for (const char* bad : {"Compound", "simple", ""})
        EXPECT_THROW(parseCustom<ShortnameFormat>({bad}), po::invalid_option_value) << bad;

    // Both ends of the 0..32 range are accepted; everything outside it, a negative value included,
    // is refused with invalid_option_value.
    EXPECT_EQ(parseCustom<IPv4Mask>({"0"}).prefix, 0);
    EXPECT_EQ(parseCustom<IPv4Mask>({"32"}).prefix, 32);
    // A negative length is refused, never wrapped around into the range ("-65504" as 32).
    for (const char* bad : {"33", "65535", "-65504", "-65535", "-1", "-0"})
        EXPECT_THROW(parseCustom<IPv4Mask>({bad}), po::invalid_option_value) << bad;
    // "#11111" made the conversion to the narrow type overflow an int (UBSan in the sanitizer
    // pass); it is no number all the same.
    for (const char* notNumber : {"x", "", "24x", "70000", "#11111", "99999999999"})
        EXPECT_THROW(parseCustom<IPv4Mask>({notNumber}), boost::bad_lexical_cast) << notNumber;

    // Only four decimal parts are accepted, and the text is kept exactly as it was given.
    for (const char* address : {"10.0.0.0", "0.0.0.0", "255.255.255.255", "127.0.0.2"})
        EXPECT_EQ(parseCustom<IPv4Address>({address}).text, address);
    // Forms other resolvers take (short, hexadecimal, with a prefix) and text that would become
    // a second element of the list.
    for (const char* bad : {"10.0.0", "10.0.0.0.1", "10.0.0.256", "0x0a.0.0.1", "10.0.0.0/8",
                            "10.0.0.0 x", " 10.0.0.1", "10.0.0.1,", "::1", "host.example", ""})
        EXPECT_THROW(parseCustom<IPv4Address>({bad}), po::invalid_option_value) << bad;
    // The length of the token is checked in full: a valid address followed by a NUL byte and more
    // text is refused, not cut off at the NUL.
    EXPECT_THROW(parseCustom<IPv4Address>({std::string("10.0.0.1\0x", 10)}),
                 po::invalid_option_value);
}

// A value already in the any counts as an earlier occurrence, so the second call throws
// multiple_occurrences even though "16" is a valid mask on its own.
TEST(CustomOptionTypes, SecondOccurrenceIsRefused) {
    boost::any value;
    validate(value, {"24"}, static_cast<IPv4Mask*>(nullptr), 0);
    EXPECT_THROW(validate(value, {"16"}, static_cast<IPv4Mask*>(nullptr), 0),
                 po::multiple_occurrences);
}

// For type 0, mail_validate returns 1 or 0 and refuses a name only when it contains "..", even the
// empty name or SQL-like text pass; the exception form throws std::invalid_argument whose what()
// is the refused name.
TEST(MailValidate, DoubleDotIsTheOnlyRule) {
    struct Case {
        const char* name;
        bool valid;
    };
    const Case cases[] = {{"a.b", true},   {".a", true},   {"a.", true},   {"", true},
                          {"a..b", false}, {"..x", false}, {"x..", false}, {"'; DROP", true}};
    namespace mv = zavik::mail::postfix::mailname_validators;
    for (const Case& c : cases) {
        EXPECT_EQ(mail_validate(c.name, 0), c.valid ? 1 : 0) << c.name;
        if (c.valid) {
            EXPECT_NO_THROW(mv::mailValidateExc(c.name, mv::mailname)) << c.name;
        } else {
            try {
                mv::mailValidateExc(c.name, mv::mailname);
                ADD_FAILURE() << "accepted " << c.name;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.name);
            }
        }
    }
    // An unknown type is reported on standard error and mail_validate returns 0; it runs in a
    // child so that the message can be captured.
    auto r = runCaptured([] { return mail_validate("abc", 7); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "unknown validation_type: 7\n");
}

// The std::string form checks the whole length, so a ".." after an embedded NUL byte is still
// found, while a single dot after one is accepted.
TEST(MailValidate, DoubleDotAfterANulByteIsRefusedByTheStringForm) {
    namespace mv = zavik::mail::postfix::mailname_validators;
    for (const std::string& name : {std::string("a\0..b", 5), std::string("\0..", 3)})
        EXPECT_THROW(mv::mailValidateExc(name, mv::mailname), std::invalid_argument);
    EXPECT_NO_THROW(mv::mailValidateExc(std::string("a\0.b", 4), mv::mailname));
}
