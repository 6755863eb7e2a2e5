// Option declarations, parsing and per-command help.
#include "mailvane/ProgramOptionsHelper.h"

#include "common/UtilityErrorStream.h"

#include <cstdlib>
#include <iostream>

namespace po = boost::program_options;

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

// A name of "size" gives the message `mandatory option "--size" is not specified`. Deriving from
// the library's error class lets the catch in standardOptionsParse report it like any parse error.
MissingMandatoryOption::MissingMandatoryOption(const std::string& name)
    : po::error("mandatory option \"--" + name + "\" is not specified") {}

MissingMandatoryOption::~MissingMandatoryOption() = default;

// The option block's caption is "Allowed options to " followed by the description, and the library
// wraps it at 80 columns. It is printed as the last part of the help block.
ProgramOptionsHelper::ProgramOptionsHelper(const std::string& description, const std::string& usage)
    : options_("Allowed options to " + description, 80), description_(description), usage_(usage) {}

namespace {

// The option's name without its ",x" short form.
std::string longName(const char* name) {
    // The mandatory list has to hold the key the variables map stores, which is the long name:
    // "help,h" gives "help", and a name without a comma is kept whole.
    std::string s(name);
    const std::string::size_type comma = s.find(',');
    return comma == std::string::npos ? s : s.substr(0, comma);
}

std::string helpText(const char* text, bool mandatory) {
    return mandatory ? std::string(text) + " (mandatory)" : std::string(text);
}

} // namespace

// Only mandatory options are recorded. Each goes to the front of the list, so the list runs from
// the newest declaration to the oldest.
void ProgramOptionsHelper::remember(const char* name, bool mandatory) {
    if (mandatory)
        mandatory_.push_front(longName(name));
}

ProgramOptionsHelper::OptionAppender& ProgramOptionsHelper::OptionAppender::operator()(
    const char* name, const po::value_semantic* semantic, const char* text, bool mandatory) {
    const std::string help = helpText(text, mandatory);
    helper_.options_.add_options()(name, semantic, help.c_str());
    helper_.remember(name, mandatory);
    return *this;
}

ProgramOptionsHelper::OptionAppender&
ProgramOptionsHelper::OptionAppender::operator()(const char* name, const char* text,
                                                 bool mandatory) {
    const std::string help = helpText(text, mandatory);
    helper_.options_.add_options()(name, help.c_str());
    helper_.remember(name, mandatory);
    return *this;
}

void ProgramOptionsHelper::printHelp(std::ostream& out) const {
    out << description_ << "\n"
        << "Usage: " << usage_ << "\n"
        << options_ << "\n";
    out.flush();
}

void standardOptionsParse(ProgramOptionsHelper& helper, int argc, char** argv) {
    try {
        // "help" is declared only at parse time, after the command's own options, so it is listed
        // last in the help block.
        helper.addOptions()("help,h", "displays this help message", false);
        po::store(
            po::parse_command_line(argc, argv, helper.optionsDescription(), standardOptionsStyle),
            helper.variables());
        // Custom validators run inside store and throw option errors, which the catch below
        // handles. A boost::bad_lexical_cast from the IPv4Mask validator is not a po::error and
        // leaves this function.
        po::notify(helper.variables());
        // Help is checked after parsing but before the mandatory options. So "--help" alone prints
        // the help and exits 0, while an unparsable value given alongside it still exits 1.
        if (helper.variables().count("help")) {
            helper.printHelp(std::cout);
            std::exit(0);
        }
        // The check happens only after store and notify, so a missing option is reported only if
        // everything given was parsed successfully.
        for (const std::string& name : helper.mandatory()) {
            if (!helper.variables().count(name))
                throw MissingMandatoryOption(name);
        }
    } catch (const po::error& e) {
        zavik::uerr << e.what() << std::endl;
        helper.printHelp(std::cout);
        std::exit(1);
    }
}

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik
