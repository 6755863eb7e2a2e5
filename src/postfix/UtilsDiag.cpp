// Running Postfix programs and reading their diagnostics. Whatever the program does, the run
// itself reports only the outcome; see UtilsDiag.h.
#include "postfix/UtilsDiag.h"

#include "process/ProcessPipe.h"

#include <sys/wait.h>

namespace zavik {
namespace mail {
namespace postfix {

const char postconfProgram[] = "/usr/sbin/postconf";
const char postmapProgram[] = "/usr/sbin/postmap";

namespace {

// Whether one line is a Postfix diagnostic that counts as an error.
bool isErrorLine(const std::string& line, bool strict) {
    const std::string::size_type p1 = line.find(':');
    if (p1 == std::string::npos || p1 + 1 == line.size()) {
        return false;
    }
    const std::string::size_type p2 = line.find_first_not_of(' ', p1 + 1);
    if (p2 == std::string::npos || p2 + 1 == line.size()) {
        return false;
    }
    // Without a colon after the severity word this is no diagnostic but message text.
    if (line.find(':', p2 + 1) == std::string::npos) {
        return false;
    }
    const std::string severity6 = line.substr(p2, 6);
    if (severity6 == "panic:" || severity6 == "fatal:" || severity6 == "error:") {
        return true;
    }
    return strict && line.compare(p2, 8, "warning:") != 0;
}

} // namespace

bool checkOutput(const std::string& text, bool strict) {
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (isErrorLine(text.substr(start, end - start), strict)) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool PostfixRun::succeeded() const noexcept {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PostfixRun::killed() const noexcept {
    return WIFSIGNALED(status);
}

std::string PostfixRun::message() const {
    return errors.empty() ? "unknown error" : errors;
}

PostfixRun runPostfixProgram(const std::string& program, const std::vector<std::string>& args,
                             const process::InputProducer& input,
                             const process::OutputReceiver& output) {
    process::Parameters<process::PipeProcessFlags> description(program);
    description.args.insert(description.args.end(), args.begin(), args.end());

    PostfixRun outcome;
    process::Pipe pipe(description);
    pipe.stderrCode = process::fdPipe;
    pipe.stderrReceiver = process::makeStringReceiver(outcome.errors);
    if (input) {
        pipe.stdinCode = process::fdPipe;
        pipe.producer = input;
    }
    if (output) {
        pipe.stdoutCode = process::fdPipe;
        pipe.stdoutReceiver = output;
    }
    outcome.status = pipe.run();
    return outcome;
}

} // namespace postfix
} // namespace mail
} // namespace zavik
