// The lookup-table store: the only code that changes a Postfix indexed table, always by running
// /usr/sbin/postmap. Single records are added and deleted through postmap's standard input,
// without reading the table; whole-table changes write the records to a source file beside the
// table (a mkstemp sibling of its source path, "<source>.<pid>.XXXXXX", that exists only during
// the rebuild), have postmap build a new indexed file from it and rename that over the table, so
// the table stays complete and readable until it is replaced whole; a filter run streams the
// table's dump through a record filter into that file, holding one line at a time.
//
// Every operation completes or throws. Records postmap would read otherwise than they are meant
// (an empty key, a key starting with "#" or holding a blank, tab, CR, LF or NUL, an empty value or
// one holding CR, LF or NUL, anything that is not UTF-8) are refused with PostfixDatabaseError
// before postmap runs. A failed postmap run raises the error its operation documents, with
// postmap's own diagnostics. A source file that cannot be written completely is never rebuilt
// from: PostfixDatabaseError names it and the compiled table stays as it was; a failed dump or
// build leaves the table untouched too. The rebuilt table gets the owner and mode the table had.
// The source and the built file are removed and the table lock released on every way out,
// exceptions of the process runner and the lock included; what a rebuild killed half-way left
// (its process no longer runs) is removed by the next rebuild of that table.
//
// Every operation that writes a table holds the table's lock (the hashed lock of its source path)
// for its postmap runs, so concurrent runs are serialised per table and an incremental change
// can never fall between a rebuild's dump and its rebuild. No fixed name in the table directory
// (which the postfix user may write) is ever opened for writing.
#ifndef MAILVANE_POSTFIX_DATABASEHELPER_H
#define MAILVANE_POSTFIX_DATABASEHELPER_H

#include "process/ProcessUtils.h"

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace zavik {
namespace mail {
namespace postfix {

class DatabaseHelper {
public:
    DatabaseHelper() = delete;

    // Record ranges iterate over std::pair<std::string, std::string> (key, value); key ranges
    // over std::string.
    static void addRecord(const std::string& table, const std::string& key,
                          const std::string& value);
    template <class Iterator>
    static void addRecords(const std::string& table, Iterator first, Iterator last);
    template <class Iterator>
    static void replaceRecords(const std::string& table, Iterator first, Iterator last);
    static void removeRecord(const std::string& table, const std::string& key);
    // Builds an empty indexed table when its file (the source path + ".db") does not exist, so
    // that Postfix can open a table main.cf is about to name; an existing table is not touched.
    // The check and the build are made under the table's lock.
    static void createEmptyTable(const std::string& table);
    template <class Iterator>
    static void removeRecords(const std::string& table, Iterator first, Iterator last);
    // Whether the table holds key (postmap -q). A failed look-up throws PostfixDatabaseError.
    static bool hasKey(const std::string& table, const std::string& key);
    // The values of those keys the table holds, in one postmap -q run; keys it does not hold
    // are missing from the result. A failed look-up throws PostfixDatabaseError.
    static std::map<std::string, std::string> lookup(const std::string& table,
                                                     const std::vector<std::string>& keys);
    // Hands every record of the table (postmap -s) to each as its key and value, one at a time,
    // changing nothing. A failed dump throws PostfixConfigurationError.
    static void
    scanRecords(const std::string& table,
                const std::function<void(const std::string& key, const std::string& value)>& each);
    // Filter: a record filter, bool operator()(std::string& line) const. Kept lines must still
    // be valid records; the first that is not fails the run before anything is rebuilt.
    template <class Filter>
    static void filterRecords(const std::string& table, const Filter& filter);

    // Record producer: appends the record line of *current (key, blank, value, LF) to buffer,
    // advances current, and answers whether more lines follow.
    template <class Iterator>
    static bool formRecord(std::vector<char>& buffer, Iterator& current, const Iterator& last);

    // The refusals described above, as PostfixDatabaseError naming the table.
    static void checkKey(const std::string& table, const std::string& key);
    static void checkRecord(const std::string& table, const std::string& key,
                            const std::string& value);

    // The part of a table name after the first ":", or the whole name without one.
    static std::string sourcePath(const std::string& table);

private:
    using LineFilter = std::function<bool(std::string&)>;
    using RecordWriter = std::function<void(std::ostream&)>;

    // Key producer of removeRecords: key, LF.
    template <class Iterator>
    static bool printKey(std::vector<char>& buffer, Iterator& current, const Iterator& last);

    static void runAdd(const std::string& table, const process::InputProducer& records);
    static void runRemove(const std::string& table, const process::InputProducer& keys);
    static void rebuild(const std::string& table, const RecordWriter& writeRecords);
    static void filterTable(const std::string& table, const LineFilter& filter);
};

template <class Iterator>
bool DatabaseHelper::formRecord(std::vector<char>& buffer, Iterator& current,
                                const Iterator& last) {
    const std::string& key = current->first;
    const std::string& value = current->second;
    buffer.insert(buffer.end(), key.begin(), key.end());
    buffer.push_back(' ');
    buffer.insert(buffer.end(), value.begin(), value.end());
    buffer.push_back('\n');
    return ++current != last;
}

template <class Iterator>
bool DatabaseHelper::printKey(std::vector<char>& buffer, Iterator& current, const Iterator& last) {
    const std::string& key = *current;
    buffer.insert(buffer.end(), key.begin(), key.end());
    buffer.push_back('\n');
    return ++current != last;
}

template <class Iterator>
void DatabaseHelper::addRecords(const std::string& table, Iterator first, Iterator last) {
    if (first == last) {
        return;
    }
    for (Iterator it = first; it != last; ++it) {
        checkRecord(table, it->first, it->second);
    }
    runAdd(table, [current = first, last](std::vector<char>& buffer) mutable {
        return formRecord(buffer, current, last);
    });
}

template <class Iterator>
void DatabaseHelper::replaceRecords(const std::string& table, Iterator first, Iterator last) {
    for (Iterator it = first; it != last; ++it) {
        checkRecord(table, it->first, it->second);
    }
    rebuild(table, [first, last](std::ostream& out) {
        std::vector<char> line;
        for (Iterator it = first; it != last;) {
            line.clear();
            formRecord(line, it, last);
            out.write(line.data(), static_cast<std::streamsize>(line.size()));
        }
    });
}

template <class Iterator>
void DatabaseHelper::removeRecords(const std::string& table, Iterator first, Iterator last) {
    if (first == last) {
        return;
    }
    for (Iterator it = first; it != last; ++it) {
        checkKey(table, *it);
    }
    runRemove(table, [current = first, last](std::vector<char>& buffer) mutable {
        return printKey(buffer, current, last);
    });
}

template <class Filter>
void DatabaseHelper::filterRecords(const std::string& table, const Filter& filter) {
    filterTable(table, LineFilter(filter));
}

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
