// The object layer over the panel database: query building by stream insertion, running,
// and rows fetched by column name. Values reach the query text only escaped for the
// connection (asValue) or with back quotes doubled (asName); raw insertion is for the
// statement's own text. Failures throw mError; owners release the handle and result sets.
#include "mysql/cpp_mysql.h"

#include <boost/lexical_cast.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

namespace zavik::mysql {

namespace {

// The context is appended directly after the newline, so callers pass it with a leading space ("
// executing query"). A null handle counts as error number 0 and gives "Unknown error".
std::string formatHandleError(MYSQL* handle, const std::string& context) {
    const unsigned int number = handle != nullptr ? mysql_errno(handle) : 0;
    if (number == 0)
        return "Unknown error\n" + context;
    return "Mysql error " + std::to_string(number) + ": " + mysql_error(handle) + "\n" + context;
}

// A null pointer becomes an empty view; a length of 0 means the text runs to its NUL, so an empty
// string given with length 0 still comes out empty.
std::string_view textOf(const char* text, std::size_t length) {
    if (text == nullptr)
        return {};
    return {text, length != 0 ? length : std::strlen(text)};
}

// Each back quote is written twice, so "a`b" becomes "a``b" and the name cannot close the
// enclosing `...`. The reserve is only a first guess and grows as quotes are added.
std::string doubleBackQuotes(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (const char c : in) {
        out += c;
        if (c == '`')
            out += '`';
    }
    return out;
}

} // namespace

mError::mError(std::string message) : message_(std::move(message)) {}

mError::mError(MYSQL* handle, const std::string& context)
    : message_(formatHandleError(handle, context)) {}

const char* mError::what() const noexcept {
    return message_.c_str();
}

Field::Field(std::string text, bool isNull) : text_(std::move(text)), null_(isNull) {}

// A NULL field has empty text, so each of these conversions throws on it; check isNull() first.
Field::operator short() const {
    return boost::lexical_cast<short>(text_);
}
Field::operator int() const {
    return boost::lexical_cast<int>(text_);
}
Field::operator unsigned int() const {
    return boost::lexical_cast<unsigned int>(text_);
}
Field::operator long() const {
    return boost::lexical_cast<long>(text_);
}

const Field& Result::row_t::operator[](const std::string& name) const {
    const auto found = fields_.find(name);
    if (found == fields_.end())
        throw mError("No field named " + name + " in result set");
    return found->second;
}

// fields_ points into the stored result, so it stays valid only while result_ owns it.
Result::Result(MYSQL_RES* stored)
    : result_(stored), fields_(mysql_fetch_fields(stored)), fieldCount_(mysql_num_fields(stored)) {}

// The lengths keep values with embedded NUL bytes whole; without them a value is cut at its first
// NUL.
bool Result::fetch(row_t& row) {
    const MYSQL_ROW values = mysql_fetch_row(result_.get());
    if (values == nullptr)
        return false;
    const unsigned long* lengths = mysql_fetch_lengths(result_.get());
    // The row is refilled rather than merged, so no column from the previous row can survive into
    // this one.
    row.fields_.clear();
    for (unsigned int i = 0; i < fieldCount_; ++i) {
        std::string name(fields_[i].name, fields_[i].name_length);
        Field field;
        if (values[i] != nullptr) {
            field = lengths != nullptr ? Field(std::string(values[i], lengths[i]), false)
                                       : Field(std::string(values[i]), false);
        }
        // Two columns with the same name, as in "SELECT a.id, b.id", would otherwise silently keep
        // only the first.
        if (!row.fields_.emplace(name, std::move(field)).second)
            throw mError("duplicated field " + name + " in query");
    }
    return true;
}

std::string escapeString(MYSQL* handle, std::string_view text) {
    // The client library may write up to two bytes per input byte plus a NUL: "O'Neil" (6 bytes)
    // gets a 13-byte buffer and comes back as "O\'Neil", length 7, to which the string is then
    // cut.
    std::string escaped(text.size() * 2 + 1, '\0');
    const unsigned long length =
        mysql_real_escape_string(handle, escaped.data(), text.data(), text.size());
    if (length == static_cast<unsigned long>(-1))
        throw mError(handle, " escaping value");
    escaped.resize(length);
    return escaped;
}

Connection::Connection(bool openNow) {
    if (openNow)
        open();
}

// The handle is the shared panel connection and is never closed here, so a move only hands the
// pointer over and leaves the source closed and in raw mode.
Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), query_(std::move(other.query_)),
      mode_(std::exchange(other.mode_, Mode::raw)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    handle_ = std::exchange(other.handle_, nullptr);
    query_ = std::move(other.query_);
    mode_ = std::exchange(other.mode_, Mode::raw);
    return *this;
}

void Connection::open() {
    if (handle_ != nullptr)
        return;
    handle_ = panelConnection();
    if (handle_ == nullptr)
        throw mError("connection failed");
}

// Escaping depends on the connection's character set, hence the open; escape_name needs no
// connection and is static.
std::string Connection::escape(const char* text, std::size_t length) {
    open();
    return escapeString(handle_, textOf(text, length));
}

std::string Connection::escape_name(const char* text, std::size_t length) {
    return doubleBackQuotes(textOf(text, length));
}

Connection& Connection::insert(std::string_view text) {
    // The mode is reset before the text is written, so a manipulator applies to exactly one
    // insertion, and an escaping failure that throws still leaves raw mode behind.
    const Mode mode = mode_;
    mode_ = Mode::raw;
    switch (mode) {
    case Mode::value:
        open();
        query_ += escapeString(handle_, text);
        break;
    case Mode::name:
        query_ += doubleBackQuotes(text);
        break;
    case Mode::raw:
        query_ += text;
        break;
    }
    return *this;
}

Connection& Connection::operator<<(const char* text) {
    return insert(textOf(text, 0));
}

Connection& Connection::operator<<(const std::string& text) {
    return insert(text);
}

Connection& Connection::operator<<(double number) {
    char text[512];
    // "%f" always gives six decimals, so 2.5 is written as "2.500000"; the buffer holds even the
    // largest double in this format.
    static_cast<void>(std::snprintf(text, sizeof text, "%f", number));
    return insert(text);
}

Connection& Connection::operator<<(value_manip_t) noexcept {
    mode_ = Mode::value;
    return *this;
}

Connection& Connection::operator<<(name_manip_t) noexcept {
    mode_ = Mode::name;
    return *this;
}

Connection& Connection::operator<<(raw_manip_t) noexcept {
    mode_ = Mode::raw;
    return *this;
}

void Connection::run() {
    std::string text;
    // Swapping the text out first empties the query even when the statement fails, so a failed
    // statement is never prefixed to the next one.
    text.swap(query_);
    mode_ = Mode::raw;
    open();
    if (mysql_real_query(handle_, text.data(), text.size()) != 0)
        throw mError(handle_, " executing query");
}

Connection& Connection::operator<<(Query::exec_t) {
    run();
    // A statement run for its effect must not leave rows pending: they would make the next
    // statement on this connection fail as out of sync.
    if (mysql_field_count(handle_) != 0)
        mysql_free_result(mysql_store_result(handle_));
    return *this;
}

Result Connection::operator<<(Query::fetch_t) {
    run();
    // mysql_store_result is also null for statements that return no rows, so fetch suits only
    // statements that yield a result set.
    MYSQL_RES* stored = mysql_store_result(handle_);
    if (stored == nullptr)
        throw mError(handle_, " fetching result");
    return Result(stored);
}

void Connection::test() {
    static const struct {
        const char* text;
        const char* expected;
    } checks[] = {
        {"plain name", "plain name"},
        {"a`b", "a``b"},
        {"a``b", "a````b"},
        {"``a`b", "````a``b"},
    };
    // Each expected value doubles every back quote, including runs of them, as in "``a`b" giving
    // "````a``b".
    for (const auto& check : checks) {
        const bool passed = escape_name(check.text) == check.expected;
        std::cerr << "cpp_mysql: escape_name(\"" << check.text << "\") == \"" << check.expected
                  << "\": " << (passed ? "passed" : "FAILED") << '\n';
    }
}

} // namespace zavik::mysql
