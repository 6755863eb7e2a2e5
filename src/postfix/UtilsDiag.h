// Postfix's own programs as this system runs them: where they live, how one run is made, and how
// the diagnostics they write are judged.
//
// A run passes its arguments exactly as given (an empty argument stays an argument) and always
// collects standard error. It never throws for the program's own failure: a non-zero exit or a
// death by signal is in the outcome, and the caller decides which error to raise with
// PostfixRun::message(). Failures to start the program or to serve its channels are the process
// library's exceptions and propagate unchanged.
#ifndef MAILVANE_POSTFIX_UTILSDIAG_H
#define MAILVANE_POSTFIX_UTILSDIAG_H

#include "process/ProcessUtils.h"

#include <string>
#include <vector>

namespace zavik {
namespace mail {
namespace postfix {

extern const char postconfProgram[]; // "/usr/sbin/postconf"
extern const char postmapProgram[];  // "/usr/sbin/postmap"

// True when text holds no error diagnostic. A diagnostic line is "program: severity: message";
// "panic", "fatal" and "error" are errors, and with strict set so is every severity other than
// "warning". Lines of any other shape are ignored.
bool checkOutput(const std::string& text, bool strict);

// The outcome of one run of a Postfix program.
struct PostfixRun {
    int status = 0;     // the raw wait status
    std::string errors; // everything the program wrote on standard error

    // Exited normally with status 0.
    bool succeeded() const noexcept;
    // Ended by a signal.
    bool killed() const noexcept;
    // The text for an exception: the collected errors, or "unknown error" when there are none.
    std::string message() const;
};

// Runs program with args (argument 0, the program's name, is added). Standard input comes from
// input when given, else it is inherited; standard output goes to output when given, else it is
// inherited.
PostfixRun runPostfixProgram(const std::string& program, const std::vector<std::string>& args,
                             const process::InputProducer& input = process::InputProducer(),
                             const process::OutputReceiver& output = process::OutputReceiver());

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
