// The undo of a rename in the lookup tables, shared by the mail name and domain renames. When a
// later step of a rename fails, the table rewrites already done are reversed, last first. An undo
// step that fails too must not hide the error that started the undo, nor stop the undo steps
// still to come: its failure is swallowed and reported as the rollback message (head, the table's
// title, tail, line end) on the diagnostics stream, the only trace it leaves. Nothing here throws.
#ifndef MAILVANE_POSTFIX_RENAMEUNDO_H
#define MAILVANE_POSTFIX_RENAMEUNDO_H

#include "common/UtilityErrorStream.h"
#include "postfix/DatabaseHelper.h"
#include "postfix/MailnameManager.h"

#include <ostream>
#include <string>

namespace zavik {
namespace mail {
namespace postfix {
namespace renameundo {

// Runs step, one undo step of a rename; its failure becomes the rollback message with title.
template <class Step> void undoStep(const char* title, const Step& step) noexcept {
    try {
        step();
    } catch (...) {
        try {
            uerr << MailnameManager::doubleErrorHead << title << MailnameManager::doubleErrorTail
                 << std::endl;
        } catch (...) {
            // Nowhere left to report to.
        }
    }
}

// The undo step that runs filter over table.
template <class Filter>
void undoFilter(const std::string& table, const Filter& filter, const char* title) noexcept {
    undoStep(title, [&table, &filter] { DatabaseHelper::filterRecords(table, filter); });
}

} // namespace renameundo
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
