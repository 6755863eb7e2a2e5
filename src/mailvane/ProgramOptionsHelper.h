// The option helper every command handler uses: it collects the command's option
// declarations, parses the arguments that follow the command word, prints the command's help
// and reports option errors. standardOptionsParse returns only when the command may go on;
// every other outcome ends the process with the documented status.
#ifndef MAILVANE_MAILVANE_PROGRAMOPTIONSHELPER_H
#define MAILVANE_MAILVANE_PROGRAMOPTIONSHELPER_H

#include <boost/program_options.hpp>
#include <forward_list>
#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace mailvane_commands {

// Raised when a mandatory option is absent; reported like any other option error.
class MissingMandatoryOption : public boost::program_options::error {
public:
    explicit MissingMandatoryOption(const std::string& name);
    ~MissingMandatoryOption() override;
};

class ProgramOptionsHelper {
public:
    class OptionAppender {
    public:
        explicit OptionAppender(ProgramOptionsHelper& helper) : helper_(helper) {}
        // An option that takes a value.
        OptionAppender& operator()(const char* name,
                                   const boost::program_options::value_semantic* semantic,
                                   const char* text, bool mandatory);
        // A switch.
        OptionAppender& operator()(const char* name, const char* text, bool mandatory);

    private:
        ProgramOptionsHelper& helper_;
    };

    ProgramOptionsHelper(const std::string& description, const std::string& usage);

    OptionAppender addOptions() { return OptionAppender(*this); }

    boost::program_options::options_description& optionsDescription() { return options_; }
    boost::program_options::variables_map& variables() { return variables_; }
    const boost::program_options::variables_map& variables() const { return variables_; }
    const std::string& description() const { return description_; }
    const std::string& usage() const { return usage_; }
    const std::forward_list<std::string>& mandatory() const { return mandatory_; }

    // The help block: description, "Usage: " line, the options as the library formats them.
    void printHelp(std::ostream& out) const;

private:
    friend class OptionAppender;
    void remember(const char* name, bool mandatory);

    boost::program_options::options_description options_;
    boost::program_options::variables_map variables_;
    std::string description_;
    std::forward_list<std::string> mandatory_; // newest declaration first
    std::string usage_;
};

// The library's default style without abbreviated long options.
constexpr int standardOptionsStyle = boost::program_options::command_line_style::default_style &
                                     ~boost::program_options::command_line_style::allow_guessing;

// Parses argv (argv[0] is the command word and is skipped). Help: prints it and exits 0.
// Option error or missing mandatory option: message on the diagnostics stream, help on
// standard output, exit 1.
void standardOptionsParse(ProgramOptionsHelper& helper, int argc, char** argv);

} // namespace mailvane_commands
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
