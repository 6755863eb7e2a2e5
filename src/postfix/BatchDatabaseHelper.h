// A set of lookup-table changes made by the mail model. In immediate mode every change runs
// postmap at once; in deferred mode changes are kept per table and applied by commit(), all
// additions (tables in ascending name order) before all removals. In add mode added records are
// merged into a table; in replace mode they become its whole content.
//
// Failures of the table store pass through unchanged; changes applied before a failure stay
// applied. A failed commit() keeps every pending change. Records and keys postmap would misread
// are refused when they are given, so a deferred batch never fails half-way for that reason.
// Destruction discards what was not committed.
#ifndef MAILVANE_POSTFIX_BATCHDATABASEHELPER_H
#define MAILVANE_POSTFIX_BATCHDATABASEHELPER_H

#include "postfix/DatabaseHelper.h"

#include <list>
#include <map>
#include <string>
#include <utility>

namespace zavik {
namespace mail {
namespace postfix {

// Whether added records merge into a table or become its whole content.
enum class BatchMode { add, replace };
// Whether each change runs postmap at once or waits for commit().
enum class BatchTiming { immediate, deferred };

class BatchDatabaseHelper {
public:
    BatchDatabaseHelper(BatchMode mode, BatchTiming timing)
        : addMode_(mode == BatchMode::add), immediate_(timing == BatchTiming::immediate) {}
    BatchDatabaseHelper(const BatchDatabaseHelper&) = delete;
    BatchDatabaseHelper& operator=(const BatchDatabaseHelper&) = delete;

    void addChange(const std::string& table, const std::string& key, const std::string& value);
    // Iterator over std::pair<std::string, std::string> (key, value).
    template <class Iterator>
    void addChanges(const std::string& table, Iterator first, Iterator last);
    // Iterator over std::string keys.
    template <class Iterator>
    void removeChanges(const std::string& table, Iterator first, Iterator last);
    void commit();

private:
    using Records = std::list<std::pair<std::string, std::string>>;
    using Keys = std::list<std::string>;

    Records& pendingAdditions(const std::string& table);
    Keys& pendingRemovals(const std::string& table);

    const bool addMode_;
    const bool immediate_;
    std::map<std::string, Records> additions_;
    std::map<std::string, Keys> removals_;
};

template <class Iterator>
void BatchDatabaseHelper::addChanges(const std::string& table, Iterator first, Iterator last) {
    if (immediate_) {
        if (addMode_) {
            DatabaseHelper::addRecords(table, first, last);
        } else {
            DatabaseHelper::replaceRecords(table, first, last);
        }
        return;
    }
    for (Iterator it = first; it != last; ++it) {
        DatabaseHelper::checkRecord(table, it->first, it->second);
    }
    Records& pending = pendingAdditions(table);
    for (Iterator it = first; it != last; ++it) {
        pending.emplace_back(it->first, it->second);
    }
}

template <class Iterator>
void BatchDatabaseHelper::removeChanges(const std::string& table, Iterator first, Iterator last) {
    if (immediate_) {
        DatabaseHelper::removeRecords(table, first, last);
        return;
    }
    for (Iterator it = first; it != last; ++it) {
        DatabaseHelper::checkKey(table, *it);
    }
    Keys& pending = pendingRemovals(table);
    for (Iterator it = first; it != last; ++it) {
        pending.push_back(*it);
    }
}

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
