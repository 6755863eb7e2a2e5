// Pending changes of a deferred batch and their application.
#include "postfix/BatchDatabaseHelper.h"

#include "postfix/PostfixError.h"

#include <new>

namespace zavik {
namespace mail {
namespace postfix {

namespace {

// operator[] adds an empty list for a table not seen before. A failed allocation is reported as a
// PostfixDatabaseError.
template <class Map> typename Map::mapped_type& entryOf(Map& pending, const std::string& table) {
    try {
        return pending[table];
    } catch (const std::bad_alloc&) {
        throw PostfixDatabaseError("unable to form record cache");
    }
}

} // namespace

void BatchDatabaseHelper::addChange(const std::string& table, const std::string& key,
                                    const std::string& value) {
    // A single change is passed on as a one-record range, so it gets the same checks and timing as
    // addChanges.
    const std::pair<std::string, std::string> record(key, value);
    addChanges(table, &record, &record + 1);
}

BatchDatabaseHelper::Records& BatchDatabaseHelper::pendingAdditions(const std::string& table) {
    return entryOf(additions_, table);
}

BatchDatabaseHelper::Keys& BatchDatabaseHelper::pendingRemovals(const std::string& table) {
    return entryOf(removals_, table);
}

void BatchDatabaseHelper::commit() {
    // Additions run table by table before any removal. Because additions_ is cleared only after
    // every table succeeds, a retried commit applies the earlier tables again.
    for (const auto& [table, records] : additions_) {
        if (addMode_) {
            DatabaseHelper::addRecords(table, records.begin(), records.end());
        } else {
            DatabaseHelper::replaceRecords(table, records.begin(), records.end());
        }
    }
    additions_.clear();
    // If a removal fails, the additions are already cleared but every pending removal is kept.
    for (const auto& [table, keys] : removals_) {
        DatabaseHelper::removeRecords(table, keys.begin(), keys.end());
    }
    removals_.clear();
}

} // namespace postfix
} // namespace mail
} // namespace zavik
