/*
 * Loads a word file into a set of lower-cased lines and keeps one list for the whole process. That
 * list and its path share a mutex: the first request loads the file, later ones get the same list,
 * and a new path makes the next request load again. Lists go out as shared pointers to const, so a
 * holder keeps its list after a change.
 */
#include "platform/word_list.h"

#include <mutex>

#include "base/file_util.h"
#include "base/unicode.h"

namespace vocalet {
namespace {

// The lead byte gives the length (0xE3 >> 4 is 14, so 3 bytes); the bytes after it must start with
// the bits 10.
bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += len;
    }
    return true;
}

struct Shared {
    std::mutex mutex;
    std::filesystem::path path = WordList::defaultPath;
    std::shared_ptr<const WordList> list;
};

Shared& shared() {
    static Shared s;
    return s;
}

}  // namespace

WordList WordList::load(const std::filesystem::path& path) {
    WordList list;
    auto bytes = readFile(path);
    if (!bytes || !isValidUtf8(*bytes)) return list;
    const std::string& text = *bytes;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        // Takes in a last line without a break; `start` then passes the size and ends the loop.
        if (end == std::string::npos) end = text.size();
        list.words_.insert(toLower(std::string_view(text).substr(start, end - start)));
        start = end + 1;
    }
    return list;
}

WordList WordList::fromWords(std::initializer_list<std::string_view> words) {
    WordList list;
    for (auto w : words) list.words_.insert(toLower(w));
    return list;
}

std::shared_ptr<const WordList> WordList::shared() {
    auto& s = vocalet::shared();
    std::lock_guard lock(s.mutex);
    // Loading under the lock keeps two first callers from both reading the file.
    if (!s.list) s.list = std::make_shared<const WordList>(load(s.path));
    return s.list;
}

void WordList::setSharedPath(const std::filesystem::path& path) {
    auto& s = vocalet::shared();
    std::lock_guard lock(s.mutex);
    s.path = path;
    s.list.reset();
}

void WordList::setShared(std::shared_ptr<const WordList> list) {
    auto& s = vocalet::shared();
    std::lock_guard lock(s.mutex);
    s.list = std::move(list);
}

}  // namespace vocalet
