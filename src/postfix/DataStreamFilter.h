// Turns the byte stream of a table dump into whole record lines for a record filter, and writes
// the lines the filter keeps to an output stream. A line may arrive split across any number of
// chunks; the filter always sees it whole, without its line feed. Only the line being assembled
// is held in memory.
//
// Nothing here reports a failure: a write error is left in the output stream's state for the
// owner to examine once the stream is closed.
#ifndef MAILVANE_POSTFIX_DATASTREAMFILTER_H
#define MAILVANE_POSTFIX_DATASTREAMFILTER_H

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace zavik {
namespace mail {
namespace postfix {
namespace database {

template <class F> class DataStreamFilter {
public:
    DataStreamFilter(const F& filter, std::ostream* out) : filter_(filter), out_(out) {}

    // The standard-output receiver of a dump run.
    void filterChunk(const std::vector<char>& chunk) {
        const char* next = chunk.data();
        const char* const end = next + chunk.size();
        while (next != end) {
            const void* found = std::memchr(next, '\n', static_cast<std::size_t>(end - next));
            if (found == nullptr) {
                pending_.append(next, end);
                return;
            }
            const char* lineEnd = static_cast<const char*>(found);
            pending_.append(next, lineEnd);
            emitPending();
            next = lineEnd + 1;
        }
    }

    // Gives a last line that had no line feed to the filter, once the stream has ended.
    void finish() {
        if (!pending_.empty()) {
            emitPending();
        }
    }

private:
    void emitPending() {
        if (filter_(pending_)) {
            // The file is read only after it has been closed and checked, so flushing each line
            // would buy nothing but a system call per record.
            out_->write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
            out_->put('\n');
        }
        pending_.clear();
    }

    F filter_;
    std::ostream* out_;
    std::string pending_;
};

} // namespace database
} // namespace postfix
} // namespace mail
} // namespace zavik

#endif
