// What the libFuzzer targets share: the property check that aborts with the property's name, a
// reader that takes a target's structured parameters from the first bytes of the input, and a
// scratch directory of the process's own.
#ifndef MAILVANE_FUZZ_FUZZ_SUPPORT_H
#define MAILVANE_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace mailvane_fuzz {

inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "fuzz: violated: %s\n", property);
        std::abort();
    }
}

// Parameters first, the rest of the input after them. Reading past the end gives zero bytes, so
// every input has parameters.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool flag() { return (byte() & 1) != 0; }

    // 1 to maxLength bytes of alphabet, the length and each byte chosen by one input byte. A
    // byte of the alphabet stands for itself, so that a seed can spell its names.
    std::string word(const std::string& alphabet, std::size_t maxLength) {
        const std::size_t length = 1 + byte() % maxLength;
        std::string out;
        for (std::size_t i = 0; i < length; ++i) {
            const char c = static_cast<char>(byte());
            out += alphabet.find(c) != std::string::npos
                       ? c
                       : alphabet[static_cast<unsigned char>(c) % alphabet.size()];
        }
        return out;
    }

    // What is left of the input.
    std::string rest() {
        const std::string out(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_);
        pos_ = size_;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// text split at its line feeds, each line without its own; a last line without a line feed is a
// line too, and an input that ends in a line feed has no empty line after it.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    for (const char c : text) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        lines.push_back(current);
    }
    return lines;
}

// A directory of this process below /tmp, made on first use and removed when it exits normally
// (a run that found something leaves it for a look).
inline const std::string& scratchDirectory() {
    static const std::string path = [] {
        std::string name = "/tmp/mailvane-fuzz-XXXXXX";
        require(mkdtemp(&name[0]) != nullptr, "the scratch directory is made");
        return name;
    }();
    static const bool cleanup = [] {
        return std::atexit([] {
                   std::error_code ignored;
                   std::filesystem::remove_all(scratchDirectory(), ignored);
               }) == 0;
    }();
    (void)cleanup;
    return path;
}

// Replaces the file at path by text.
inline void writeWhole(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    require(file != nullptr, "the input file is opened");
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    require(std::fclose(file) == 0 && written, "the input file is written");
}

// The content of the file at path; absent is false.
inline bool readWhole(const std::string& path, std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    text.clear();
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    require(ok, "the file reads");
    return true;
}

} // namespace mailvane_fuzz

#endif
