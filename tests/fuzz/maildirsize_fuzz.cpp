// libFuzzer target for the reader of a Maildir's "maildirsize" (get_maildirpp_usage). The input
// is the file, put into a Maildir whose only message declares 7 bytes, so that a count of the
// messages gives 7 bytes in 1 message. For any input the usage read is:
//   - for a file of at most 5120 bytes whose lines after the first (the limit line, which never
//     counts) are all usage lines, the sums of those lines, where a usage line is optional
//     white space, a byte count with an optional sign, blanks or tabs, and a message count of
//     decimal digits that is not 0; the last line may end in a line feed;
//   - otherwise (a longer file, a line of another form, a byte count or a running sum of byte
//     counts beyond the range of long long, a sum of message counts beyond unsigned long long,
//     or a negative byte total) what counting the messages gives, never a sum that wrapped.
// A violation aborts with the property that failed. UBSan sees every sum the reader makes.
#include "mail/maildirpp_quota.h"

#include "fuzz_support.h"

#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using mailvane_fuzz::require;

namespace {

constexpr std::size_t readLimit = 5120;
constexpr long long countedBytes = 7;
constexpr unsigned long long countedMessages = 1;

struct Usage {
    long long bytes;
    unsigned long long count;
    bool operator==(const Usage& o) const { return bytes == o.bytes && count == o.count; }
};

// A Maildir of this process with one message of a declared 7 bytes.
const std::string& maildir() {
    static const std::string path = [] {
        const std::string dir = mailvane_fuzz::scratchDirectory() + "/Maildir";
        for (const std::string& sub :
             {std::string(), std::string("/cur"), std::string("/new"), std::string("/tmp")}) {
            require(mkdir((dir + sub).c_str(), 0700) == 0, "the Maildir is made");
        }
        mailvane_fuzz::writeWhole(dir + "/cur/1700000000.1.host,S=7:2,S", "");
        return dir;
    }();
    return path;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits from at on as a number, capped just above the largest value of unsigned long long.
unsigned __int128 digitsValue(const std::string& line, std::size_t& at) {
    const unsigned __int128 cap = static_cast<unsigned __int128>(ULLONG_MAX) + 1;
    unsigned __int128 value = 0;
    for (; at < line.size() && isDigit(line[at]); ++at) {
        value = value * 10 + static_cast<unsigned>(line[at] - '0');
        if (value > cap) {
            value = cap;
        }
    }
    return value;
}

// One usage line as bytes and count; false when it is not one.
bool usageLine(const std::string& line, __int128& bytes, unsigned __int128& count) {
    std::size_t at = 0;
    while (at < line.size() && std::string(" \t\v\f\r").find(line[at]) != std::string::npos) {
        ++at;
    }
    bool negative = false;
    if (at < line.size() && (line[at] == '+' || line[at] == '-')) {
        negative = line[at] == '-';
        ++at;
    }
    const std::size_t bytesStart = at;
    const unsigned __int128 magnitude = digitsValue(line, at);
    if (at == bytesStart || at == line.size() || (line[at] != ' ' && line[at] != '\t')) {
        return false;
    }
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
        ++at;
    }
    const std::size_t countStart = at;
    count = digitsValue(line, at);
    if (at == countStart || at != line.size() || count == 0 || count > ULLONG_MAX) {
        return false;
    }
    bytes = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
    return bytes >= LLONG_MIN && bytes <= LLONG_MAX;
}

Usage plainUsage(const std::string& text) {
    const Usage counted{countedBytes, countedMessages};
    if (text.size() > readLimit) {
        return counted;
    }
    const std::size_t firstEnd = text.find('\n');
    if (firstEnd == std::string::npos) {
        return {0, 0};
    }
    std::vector<std::string> lines;
    std::string rest = text.substr(firstEnd + 1);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    }
    __int128 bytes = 0;
    unsigned __int128 count = 0;
    for (const std::string& line : lines) {
        __int128 lineBytes = 0;
        unsigned __int128 lineCount = 0;
        if (!usageLine(line, lineBytes, lineCount)) {
            return counted;
        }
        bytes += lineBytes;
        count += lineCount;
        if (bytes < LLONG_MIN || bytes > LLONG_MAX || count > ULLONG_MAX) {
            return counted;
        }
    }
    if (bytes < 0) {
        return counted;
    }
    return {static_cast<long long>(bytes), static_cast<unsigned long long>(count)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    mailvane_fuzz::writeWhole(maildir() + "/maildirsize", input);
    Usage read{-1, 0};
    require(get_maildirpp_usage(maildir().c_str(), &read.bytes, &read.count) == 1,
            "the usage is read");
    require(read.bytes >= 0, "the usage is never negative");
    require(read == plainUsage(input), "the usage is that of the plain reading");
    return 0;
}
