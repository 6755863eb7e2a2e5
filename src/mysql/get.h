// Single values from the panel database: panel parameters (table misc) and domain limits.
// Every value placed into a statement here is escaped for the connection. The C getters
// report failure through messlog2 (status 0) and return null; their results live in static
// buffers that the next call of the same getter overwrites.
#ifndef MAILVANE_MYSQL_GET_H
#define MAILVANE_MYSQL_GET_H

#include "mysql/cpp_mysql.h"

#include <mysql.h>
#include <string>

extern "C" {

// The value of panel parameter name; "" when it is absent or NULL.
char* get_param(const char* name, MYSQL* handle);
// Column column of the first row of query; "" when there is no row or the value is NULL.
// The query is sent as given: whoever builds it escapes what it contains.
char* get_param_from_bigquery(const char* query, MYSQL* handle, unsigned int column);
// The value of limit limitName of the domain with id domainId; "" when there is none.
char* get_dom_Limit(const char* domainId, const char* limitName, MYSQL* handle);
}

namespace zavik::mail::restore {

// The parameter's "val"; a NULL Field when there is no such parameter. Throws mError.
zavik::mysql::Field getStringMiscParam(const std::string& name, zavik::mysql::Connection& conn);
// True exactly when the parameter exists with the value "true". A database error is reported
// as a warning on zavik::uerr and answers false.
bool getBoolMiscParamSafe(const std::string& name, zavik::mysql::Connection& conn);

} // namespace zavik::mail::restore

#endif
