// A file path as the operating system takes it.
#pragma once

#include <string>
#include <utility>

namespace quorvel {

// A path to a file of ours (a journal, a collector store). `native` holds
// the bytes the C library gets: for a path given from Python, those of
// `os.fsencode` (so under a Latin-1 locale "ö" is one byte, the name
// Python's own `open` and `sqlite3` use for the same str). `shown` is the
// path as UTF-8 text for messages and log lines. A path made in C++ is the
// same text in both.
struct FsPath {
    std::string native;
    std::string shown;

    FsPath() = default;
    FsPath(std::string path) : native(path), shown(std::move(path)) {}
    FsPath(const char* path) : FsPath(std::string(path)) {}
    FsPath(std::string native_bytes, std::string shown_text)
        : native(std::move(native_bytes)), shown(std::move(shown_text)) {}
};

}  // namespace quorvel
