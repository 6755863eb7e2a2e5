// The stream side of a filter run: however the dump is cut into chunks, the record filter sees
// the same whole lines and the same lines come out.
#include "postfix/DataStreamFilter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using zavik::mail::postfix::database::DataStreamFilter;

namespace {

// Records every line it is given; drops lines holding "drop", rewrites those holding "up".
struct Recorder {
    std::vector<std::string>* seen;
    bool operator()(std::string& line) const {
        seen->push_back(line);
        if (line.find("drop") != std::string::npos) {
            return false;
        }
        if (line.find("up") != std::string::npos) {
            line += " (changed)";
        }
        return true;
    }
};

struct Fed {
    std::vector<std::string> seen;
    std::string out;
};

Fed feed(const std::vector<std::string>& chunks) {
    Fed run;
    std::ostringstream out;
    DataStreamFilter<Recorder> stream(Recorder{&run.seen}, &out);
    for (const std::string& chunk : chunks) {
        stream.filterChunk(std::vector<char>(chunk.begin(), chunk.end()));
    }
    stream.finish();
    run.out = out.str();
    return run;
}

TEST(DataStreamFilter, AnyCutIntoChunksGivesTheSameLinesAsOneChunk) {
    const std::string dump = "a\t1\nup\t2\n\n\ndrop\t3\nb\t4 5\nlast\tup";
    const Fed whole = feed({dump});
    EXPECT_EQ(whole.seen,
              (std::vector<std::string>{"a\t1", "up\t2", "", "", "drop\t3", "b\t4 5", "last\tup"}));
    EXPECT_EQ(whole.out, "a\t1\nup\t2 (changed)\n\n\nb\t4 5\nlast\tup (changed)\n");

    // Every pair of cut points, empty chunks included.
    for (std::size_t i = 0; i <= dump.size(); ++i) {
        for (std::size_t j = i; j <= dump.size(); ++j) {
            const Fed cut = feed({dump.substr(0, i), dump.substr(i, j - i), dump.substr(j)});
            ASSERT_EQ(cut.seen, whole.seen) << "cut at " << i << " and " << j;
            ASSERT_EQ(cut.out, whole.out) << "cut at " << i << " and " << j;
        }
    }
    // One byte at a time.
    std::vector<std::string> bytes;
    for (const char c : dump) {
        bytes.emplace_back(1, c);
    }
    EXPECT_EQ(feed(bytes).out, whole.out);
}

TEST(DataStreamFilter, TheEndOfTheStreamCompletesOnlyAnUnfinishedLine) {
    EXPECT_EQ(feed({"a\t1\n"}).seen, std::vector<std::string>{"a\t1"});
    EXPECT_EQ(feed({"a\t1"}).seen, std::vector<std::string>{"a\t1"});
    EXPECT_TRUE(feed({}).seen.empty());
    EXPECT_TRUE(feed({"", ""}).out.empty());
}

} // namespace
