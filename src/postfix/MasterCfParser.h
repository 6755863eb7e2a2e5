// The master.cf grammar. A file is lines separated by newlines; a line is a service entry, a
// comment line or a line of blanks (blanks are tab, space and carriage return). An entry is the
// service name (a-z, 0-9, "-", "_", ":", "."), the type (inet, unix-dgram, unix, fifo, pass),
// the private, unpriv and chroot flags (y, n, -), the wakeup time (-, or a number with an
// optional "?"), maxproc (-, or a number) and at least one command word (printable ASCII but
// "#"), separated by blanks and continued on following lines that start with a blank; comment
// and blank lines between an entry and its continuation belong to the entry. A comment after
// the last field of an entry, an unknown type, a number that does not fit 32 bits, or a line
// that starts with blanks and holds anything but a comment makes the file unparseable.
//
// The parser fills a content with each entry's fields and text and with the other lines as
// they are; the newline between two lines belongs to neither, so a file that ends with a newline
// ends with an empty line. It reports only whether the whole input matched: a failed or partial
// parse leaves the content partly filled, and the caller discards it. It works on any forward
// iterator over the characters and keeps no copy of them (master.cf is read from its memory
// mapping), and its time grows with the length of the input.
#ifndef MAILVANE_POSTFIX_MASTERCFPARSER_H
#define MAILVANE_POSTFIX_MASTERCFPARSER_H

#include "common/parser_primitives.h"
#include "postfix/MasterCfContent.h"

#include <boost/spirit/include/classic_assign_actor.hpp>
#include <boost/spirit/include/classic_core.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace zavik {
namespace mail {
namespace postfix {

// Adds a matched service entry to the content: the fields collected in the working entry (moved
// out: the next entry starts from the unset fields anyway), and the text from the first
// character of the name to the end of the entry's trailing blanks.
template <class Content = MasterCfContent> class MasterCfModuleAppender {
public:
    MasterCfModuleAppender(Content& content, ModuleInfo& module) noexcept
        : content_(&content), module_(&module) {}

    template <class Iterator> void operator()(Iterator first, Iterator last) const {
        content_->addModule(std::move(*module_), std::string(first, last));
    }

private:
    Content* content_;
    ModuleInfo* module_;
};

// Appends a matched comment line or blank line to the content as it is.
template <class Content = MasterCfContent> class MasterCfRawAppender {
public:
    explicit MasterCfRawAppender(Content& content) noexcept : content_(&content) {}

    template <class Iterator> void operator()(Iterator first, Iterator last) const {
        content_->appendLine(std::string(first, last));
    }

private:
    Content* content_;
};

// Content is MasterCfContent or anything else with its addModule(info, text) and
// appendLine(text).
template <class Iterator, class Content = MasterCfContent>
class MasterCfParser : public boost::spirit::classic::grammar<MasterCfParser<Iterator, Content>> {
public:
    explicit MasterCfParser(Content& content) noexcept : content_(&content) {}

    Content& content() const noexcept { return *content_; }

    template <class Scanner> struct definition {
        explicit definition(const MasterCfParser& self);

        const boost::spirit::classic::rule<Scanner>& start() const { return file; }

        ModuleInfo module; // the entry being read
        boost::spirit::classic::rule<Scanner> file, line, service, name, type, priv, unpriv, chroot,
            wakeup, maxproc, command, word;
    };

private:
    Content* content_;
};

template <class Iterator, class Content>
template <class Scanner>
MasterCfParser<Iterator, Content>::definition<Scanner>::definition(const MasterCfParser& self) {
    namespace classic = boost::spirit::classic;
    using parser::ConstAssigner;
    using parser::continuous_spaces_p;
    using parser::lf_p;
    using parser::swsp_p;
    using Flag = ConstAssigner<boost::tribool, bool>;
    using Type = ConstAssigner<ModuleType, ModuleType>;
    const classic::uint_parser<std::int32_t, 10, 1, -1> number_p;
    const auto& sep = continuous_spaces_p;

    file = line >> *(lf_p >> line) >> !lf_p;
    line = service[MasterCfModuleAppender<Content>(self.content(), module)] |
           parser::comments_line_p[MasterCfRawAppender<Content>(self.content())] |
           parser::empty_line_p[MasterCfRawAppender<Content>(self.content())];
    // Each entry starts from the unset fields; "-" leaves a field unset.
    service = classic::eps_p[ConstAssigner<ModuleInfo, ModuleInfo>(module, ModuleInfo())] >> name >>
              sep >> type >> sep >> priv >> sep >> unpriv >> sep >> chroot >> sep >> wakeup >>
              sep >> maxproc >> sep >> command >> *swsp_p;
    name = (+(classic::range_p('a', 'z') | classic::range_p('0', '9') |
              classic::chset<char>("-_:.")))[classic::assign_a(module.name)];
    // The longer "unix-dgram" first, or "unix" would take its beginning.
    type = classic::str_p("inet")[Type(module.type, ModuleType::inet)] |
           classic::str_p("unix-dgram")[Type(module.type, ModuleType::unix_dgram)] |
           classic::str_p("unix")[Type(module.type, ModuleType::unix)] |
           classic::str_p("fifo")[Type(module.type, ModuleType::fifo)] |
           classic::str_p("pass")[Type(module.type, ModuleType::pass)];
    priv = classic::ch_p('y')[Flag(module.priv, true)] |
           classic::ch_p('n')[Flag(module.priv, false)] | classic::ch_p('-');
    unpriv = classic::ch_p('y')[Flag(module.unpriv, true)] |
             classic::ch_p('n')[Flag(module.unpriv, false)] | classic::ch_p('-');
    chroot = classic::ch_p('y')[Flag(module.chroot, true)] |
             classic::ch_p('n')[Flag(module.chroot, false)] | classic::ch_p('-');
    wakeup = classic::ch_p('-') |
             (number_p[classic::assign_a(module.wakeup)] >>
              !classic::ch_p('?')[ConstAssigner<bool, bool>(module.wakeupIfUsed, true)]);
    maxproc = classic::ch_p('-') | number_p[classic::assign_a(module.maxproc)];
    command = word[parser::WordAppender(module.command)] >>
              *(sep >> word[parser::WordAppender(module.command)]);
    word = +(classic::range_p('!', '~') - classic::ch_p('#'));
}

// Parses [first, last) into content; true when the whole input matched.
template <class Iterator, class Content>
bool parseMasterCf(Iterator first, Iterator last, Content& content) {
    const MasterCfParser<Iterator, Content> grammar(content);
    return boost::spirit::classic::parse(first, last, grammar).full;
}

} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
