// Temporary output files.
//
// zavik::TmpFile is an output stream into a new file named prefix + six random characters,
// created by mkstemp (exclusive, mode 0600), so a name planted beside it is never opened. With
// autoclean the file is removed when the object goes; a writer that keeps the file turns
// autoclean off, closes, and renames it into place. Construction throws SystemError when the
// file cannot be created; the destructor never throws.
//
// zavik::AutocleanOFStream is an output file stream that removes its file when the stream object
// goes; a writer that keeps the file renames it before that, and the removal then finds nothing.
//
// Which one to use. TmpFile for C++ code that streams into a fresh file and takes a failure to
// create it as an exception: the name is new, so nothing planted is ever opened, but the file is
// not put in place for the caller; a writer that keeps it turns autoclean off, calls close()
// (which syncs) and renames it itself. AutocleanOFStream only for a fixed name in a directory no
// other user can write (a scratch file, or one renamed into place once written): it opens the
// name as it stands, following a link and truncating what is there, and says nothing when the
// removal fails. SiblingTempFile (SiblingTempFile.h) to replace an existing file, above all in a
// directory the mail user can write, and in the plain functions that report through their
// result: it works on a descriptor, lies beside the target so that commit() renames it over the
// target in one step, never throws, and removes itself unless committed.
#ifndef MAILVANE_COMMON_TMPFILE_H
#define MAILVANE_COMMON_TMPFILE_H

#include <ext/stdio_filebuf.h>

#include <fstream>
#include <ostream>
#include <string>

namespace zavik {

class TmpFileBase {
protected:
    explicit TmpFileBase(const std::string& prefix);
    ~TmpFileBase() = default;
    TmpFileBase(const TmpFileBase&) = delete;
    TmpFileBase& operator=(const TmpFileBase&) = delete;

    std::string name_;
    __gnu_cxx::stdio_filebuf<char> buf_; // write-only, 2048 bytes, owns the descriptor
};

class TmpFile : private TmpFileBase, public std::ostream {
public:
    explicit TmpFile(const std::string& prefix, bool autoclean = true);
    ~TmpFile() override;

    const std::string& getFileName() const noexcept { return name_; }
    bool getAutoclean() const noexcept { return autoclean_; }
    void setAutoclean(bool autoclean) noexcept { autoclean_ = autoclean; }
    // The open descriptor (for fchmod and the like), -1 once closed.
    int fd() noexcept { return buf_.fd(); }
    // Writes out the buffer, makes the content durable and closes the file. A failure sets
    // failbit (which throws when the caller asked for exceptions).
    void close();

private:
    bool autoclean_;
};

class AutocleanOFStream : public std::ofstream {
public:
    explicit AutocleanOFStream(const std::string& fileName,
                               std::ios_base::openmode mode = std::ios_base::out |
                                                              std::ios_base::trunc);
    ~AutocleanOFStream() override;

    const std::string& getFileName() const noexcept { return fileName_; }

private:
    std::string fileName_;
};

} // namespace zavik

#endif
