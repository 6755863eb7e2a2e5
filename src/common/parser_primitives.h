// zavik::parser: the reusable pieces of the line-oriented configuration grammars, written with
// Spirit classic and used without a skip parser, so that every blank a grammar accepts is one
// it names: the single characters, comments, lines of blanks, and the field separator that may
// carry a field over to a continuation line (a following line that starts with a blank, with
// comment lines and blank lines allowed in between). A comment may stand after a field only when
// a continuation line follows; the grammar that uses the separator decides what else may follow.
//
// The actions collect what matched: WordAppender appends the matched text to a list of words,
// ConstAssigner stores a fixed value when its parser matched. Neither throws except for memory.
// Nothing here reads past the end of its input: every repetition consumes at least one
// character per round.
#ifndef MAILVANE_COMMON_PARSER_PRIMITIVES_H
#define MAILVANE_COMMON_PARSER_PRIMITIVES_H

#include <boost/spirit/include/classic_chset.hpp>
#include <boost/spirit/include/classic_core.hpp>

#include <string>
#include <vector>

namespace zavik {
namespace parser {

namespace classic = boost::spirit::classic;

// The named characters and the blanks a field separator is made of (carriage returns count as
// blanks, so files with CR LF line ends read like any other).
inline const classic::chlit<char> lf_p('\n');
inline const classic::chlit<char> cr_p('\r');
inline const classic::chlit<char> sp_p(' ');
inline const classic::chlit<char> tab_p('\t');
inline const classic::chset<char> swsp_p("\t \r");

// A run of blanks, possibly empty: a blank line, or the blanks before a comment.
inline const auto empty_line_p = *swsp_p;
// "#" and everything up to, not including, the end of the line.
inline const auto comments_p = classic::ch_p('#') >> *(classic::anychar_p - lf_p);
// A line that holds only a comment, possibly indented.
inline const auto comments_line_p = empty_line_p >> comments_p;
// Between two fields: blanks, an optional comment, and optionally the end of the line followed by
// comment and blank lines and the leading blanks of a continuation line. May match nothing.
inline const auto continuous_spaces_p =
    empty_line_p >> !comments_p >> !(lf_p >> *(empty_line_p >> !comments_p >> lf_p) >> +swsp_p);

// Appends the matched text to a list of words.
class WordAppender {
public:
    explicit WordAppender(std::vector<std::string>& words) noexcept : words_(&words) {}

    template <class Iterator> void operator()(Iterator first, Iterator last) const {
        words_->emplace_back(first, last);
    }

private:
    std::vector<std::string>* words_;
};

// Assigns a fixed value to a variable when its parser matched, whatever the parser's attribute.
template <class Variable, class Value> class ConstAssigner {
public:
    ConstAssigner(Variable& variable, Value value) : variable_(&variable), value_(value) {}

    template <class... Matched> void operator()(const Matched&... /*matched*/) const {
        *variable_ = value_;
    }

private:
    Variable* variable_;
    Value value_;
};

} // namespace parser
} // namespace zavik

#endif
