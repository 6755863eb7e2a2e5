// A small object layer over the panel database connection: query text is built by stream
// insertion, where a value inserted after asValue is escaped for the connection and a name
// inserted after asName has its back quotes doubled, so outside input cannot change what a
// statement does. Every failure throws mError (allocation failure: std::bad_alloc); the
// connection and the result set are released by their owners' destructors.
#ifndef MAILVANE_MYSQL_CPP_MYSQL_H
#define MAILVANE_MYSQL_CPP_MYSQL_H

#include "mysql/dbconnect.h"

#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mysql.h>
#include <string>
#include <string_view>
#include <type_traits>

namespace zavik::mysql {

class mError : public std::exception {
public:
    explicit mError(std::string message);
    // "Mysql error N: text\ncontext", or "Unknown error\ncontext" when the handle reports none.
    mError(MYSQL* handle, const std::string& context);
    const char* what() const noexcept override;

private:
    std::string message_;
};

// One column value of a fetched row; a SQL NULL has empty text and isNull() set. The numeric
// conversions are lexical and throw boost::bad_lexical_cast on text that is not such a number.
class Field {
public:
    Field() = default; // NULL
    Field(std::string text, bool isNull);

    const std::string& str() const noexcept { return text_; }
    bool isNull() const noexcept { return null_; }

    operator std::string() const { return text_; }
    operator short() const;
    operator int() const;
    operator unsigned int() const;
    operator long() const;

private:
    std::string text_;
    bool null_ = true;
};

class Result {
public:
    // The columns of one row by name, in name order.
    class row_t {
    public:
        using map_type = std::map<std::string, Field>;
        using const_iterator = map_type::const_iterator;

        // Throws mError "No field named <name> in result set".
        const Field& operator[](const std::string& name) const;
        bool has(const std::string& name) const { return fields_.count(name) != 0; }
        std::size_t size() const noexcept { return fields_.size(); }
        bool empty() const noexcept { return fields_.empty(); }
        const_iterator begin() const noexcept { return fields_.begin(); }
        const_iterator end() const noexcept { return fields_.end(); }

    private:
        friend class Result;
        map_type fields_;
    };

    explicit Result(MYSQL_RES* stored); // takes ownership; stored must not be null
    Result(Result&&) noexcept = default;
    Result& operator=(Result&&) noexcept = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() = default;

    // The next row into row; false when there are no more. Throws mError "duplicated field
    // <name> in query" when two columns share a name.
    bool fetch(row_t& row);

private:
    struct Free {
        void operator()(MYSQL_RES* res) const noexcept { mysql_free_result(res); }
    };
    std::unique_ptr<MYSQL_RES, Free> result_;
    MYSQL_FIELD* fields_ = nullptr;
    unsigned int fieldCount_ = 0;
};

namespace Query {
struct exec_t {};  // runs the query built so far
struct fetch_t {}; // runs it and yields its Result
inline constexpr exec_t exec{};
inline constexpr fetch_t fetch{};
} // namespace Query

// Manipulators choosing how the next insertion is written into the query text.
struct value_manip_t {};
struct name_manip_t {};
struct raw_manip_t {};
inline constexpr value_manip_t asValue{}; // escaped content of a quoted SQL string
inline constexpr name_manip_t asName{};   // back quotes doubled, for inside `...`
inline constexpr raw_manip_t asRaw{};     // unchanged (the default after every insertion)

// text escaped by the client library for use inside a quoted SQL string on this connection.
std::string escapeString(MYSQL* handle, std::string_view text);

class Connection {
public:
    explicit Connection(bool openNow = false);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() = default;

    // Takes the process's panel connection (panelConnection(), opened with db_connect() on
    // first use) unless already done; throws mError "connection failed". The connection is
    // shared, so destroying this object leaves it open for the command's other queries.
    void open();
    bool isOpen() const noexcept { return handle_ != nullptr; }
    MYSQL* handle() const noexcept { return handle_; }
    // The query text built so far.
    const std::string& text() const noexcept { return query_; }

    // A length of 0 means that text runs to its terminating NUL. escape opens the
    // connection when it is not open yet.
    std::string escape(const char* text, std::size_t length = 0);
    static std::string escape_name(const char* text, std::size_t length = 0);

    Connection& operator<<(const char* text);
    Connection& operator<<(const std::string& text);
    Connection& operator<<(double number);
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               !std::is_same_v<T, char>,
                                           int> = 0>
    Connection& operator<<(T number) {
        return insert(std::to_string(number));
    }
    Connection& operator<<(value_manip_t) noexcept;
    Connection& operator<<(name_manip_t) noexcept;
    Connection& operator<<(raw_manip_t) noexcept;
    // Both run the query text (opening the connection when needed), empty it and return to raw
    // mode; a failure throws mError "... executing query" or "... fetching result".
    Connection& operator<<(Query::exec_t);
    Result operator<<(Query::fetch_t);

    // Development self-check of escape_name; prints one line per check on standard error.
    static void test();

private:
    enum class Mode { raw, value, name };
    Connection& insert(std::string_view text);
    void run();

    MYSQL* handle_ = nullptr;
    std::string query_;
    Mode mode_ = Mode::raw;
};

} // namespace zavik::mysql

#endif
