// Helpers for the master.cf tests (and the fuzzer): the parser over text in memory, and a
// content that records every line the grammar hands over, in order, before anything is merged,
// so a test sees exactly how the grammar cut the input.
#ifndef MAILVANE_TESTS_UNIT_POSTFIX_MASTER_CF_SUPPORT_H
#define MAILVANE_TESTS_UNIT_POSTFIX_MASTER_CF_SUPPORT_H

#include "postfix/MasterCfContent.h"
#include "postfix/MasterCfParser.h"

#include <string>
#include <vector>

namespace mailvane_test {

using zavik::mail::postfix::MasterCfContent;
using zavik::mail::postfix::ModuleInfo;

// One line as the grammar matched it: an entry with its fields, or a comment or blank line.
struct MatchedLine {
    bool entry;
    std::string text;
    ModuleInfo info; // entries only
};

class RecordingContent {
public:
    void addModule(const ModuleInfo& info, const std::string& text) {
        matched.push_back({true, text, info});
    }
    void appendLine(const std::string& text) { matched.push_back({false, text, ModuleInfo()}); }

    std::vector<MatchedLine> matched;
};

template <class Content> bool parseText(const std::string& text, Content& content) {
    const char* const first = text.data();
    return zavik::mail::postfix::parseMasterCf(first, first + text.size(), content);
}

// The matched texts joined by newlines: the input again when the grammar lost nothing.
inline std::string joined(const std::vector<MatchedLine>& matched) {
    std::string text;
    for (std::size_t i = 0; i < matched.size(); ++i) {
        text += (i ? "\n" : "") + matched[i].text;
    }
    return text;
}

} // namespace mailvane_test

#endif
