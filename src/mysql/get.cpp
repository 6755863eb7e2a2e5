// Single values from the panel database. Names and ids given by callers are escaped for the
// connection before they enter a statement, so a value holding quotes is looked up literally.
// The C getters print failures through messlog2 (status 0) and return null; an absent or
// NULL value is an empty string, never null. Results live in static buffers, so the getters
// are not reentrant: a caller copies a value before calling the same getter again.
#include "mysql/get.h"

#include "common/UtilityErrorStream.h"
#include "common/liblog.h"
#include "mysql/dbconnect.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <ostream>

namespace {

constexpr std::size_t valueBufferSize = 4096;

char paramValue[valueBufferSize];
char limitValue[valueBufferSize];

enum class Fetched { value, failed };

// Runs query and copies column `column` of its first row into buffer ("" for no row, a NULL
// value or a column the result does not have). A result that cannot be read is a failure,
// not an absent value: the caller must not mistake a lost connection for "no limit".
Fetched firstValue(MYSQL* handle, const std::string& query, unsigned int column,
                   char (&buffer)[valueBufferSize]) {
    if (mysql_real_query(handle, query.data(), query.size()) != 0)
        return Fetched::failed;
    MYSQL_RES* stored = mysql_store_result(handle);
    if (stored == nullptr && mysql_errno(handle) != 0)
        return Fetched::failed;
    buffer[0] = '\0';
    if (stored == nullptr)
        return Fetched::value;
    if (column < mysql_num_fields(stored)) {
        const MYSQL_ROW row = mysql_fetch_row(stored);
        const unsigned long* lengths = mysql_fetch_lengths(stored);
        if (row != nullptr && row[column] != nullptr) {
            const std::size_t length =
                lengths != nullptr ? lengths[column] : std::strlen(row[column]);
            const std::size_t copied = std::min(length, valueBufferSize - 1);
            std::memcpy(buffer, row[column], copied);
            buffer[copied] = '\0';
        }
    }
    mysql_free_result(stored);
    return Fetched::value;
}

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// The common shape of the getters: on the caller's handle or the process's panel connection, run
// the statement that build() makes for that handle and return buffer holding its first value. A
// failure is printed with failureFormat, whose first argument is subject (the statement when
// subject is null) and whose second is the reason, and gives null.
template <typename Build>
char* getValue(MYSQL* given, char (&buffer)[valueBufferSize], unsigned int column, Build build,
               const char* failureFormat, const char* subject) {
    const zavik::mysql::HandleInUse db(given);
    if (db.get() == nullptr) {
        messlog2(0, 0, "Unable to connect to the mysql database\n");
        return nullptr;
    }
    std::string query;
    try {
        query = build(db.get());
        if (firstValue(db.get(), query, column, buffer) == Fetched::value)
            return buffer;
        messlog2(0, 0, failureFormat, subject != nullptr ? subject : query.c_str(),
                 mysql_error(db.get()));
    } catch (const std::exception& e) {
        messlog2(0, 0, failureFormat, subject != nullptr ? subject : query.c_str(), e.what());
    }
    return nullptr;
}

constexpr const char* paramFailure = "Unable to query parameter by query %s: %s\n";

} // namespace

extern "C" {

char* get_param_from_bigquery(const char* query, MYSQL* handle, unsigned int column) {
    query = orEmpty(query);
    return getValue(
        handle, paramValue, column, [query](MYSQL*) { return std::string(query); }, paramFailure,
        query);
}

char* get_param(const char* name, MYSQL* handle) {
    name = orEmpty(name);
    const auto build = [name](MYSQL* db) {
        return "select val from misc where param='" + zavik::mysql::escapeString(db, name) + "'";
    };
    return getValue(handle, paramValue, 0, build, paramFailure, nullptr);
}

char* get_dom_Limit(const char* domainId, const char* limitName, MYSQL* handle) {
    domainId = orEmpty(domainId);
    limitName = orEmpty(limitName);
    const auto build = [domainId, limitName](MYSQL* db) {
        return "select l.value from domains d, Limits l \t\t\t\t where d.id='" +
               zavik::mysql::escapeString(db, domainId) +
               "' and d.limits_id=l.id  and l.limit_name='" +
               zavik::mysql::escapeString(db, limitName) + "'";
    };
    return getValue(handle, limitValue, 0, build, "Unable to query domain limit %s: %s\n",
                    limitName);
}

} // extern "C"

namespace zavik::mail::restore {

zavik::mysql::Field getStringMiscParam(const std::string& name, zavik::mysql::Connection& conn) {
    using namespace zavik::mysql;
    Result result = conn << "SELECT    val  FROM misc    WHERE param='" << asValue << name << "'"
                         << Query::fetch;
    Result::row_t row;
    if (!result.fetch(row))
        return Field();
    return row["val"];
}

bool getBoolMiscParamSafe(const std::string& name, zavik::mysql::Connection& conn) {
    try {
        const zavik::mysql::Field value = getStringMiscParam(name, conn);
        return !value.isNull() && value.str() == "true";
    } catch (const zavik::mysql::mError& e) {
        zavik::uerr << "Warning: MySQL Error on Mail Authentication Type query: " << e.what()
                    << ", ignored" << std::endl;
        return false;
    }
}

} // namespace zavik::mail::restore
