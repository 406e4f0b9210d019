#pragma once
// The system word list (one word a line, /usr/share/dict/words from wamerican),
// held as a set of lower-cased lines for telling dictionary words from names.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vocalet {

class WordList {
public:
    static constexpr const char* defaultPath = "/usr/share/dict/words";

    WordList() = default;
    // Reads the file whole as UTF-8 and splits it at line breaks. A file that cannot
    // be read or is not UTF-8 gives an empty list; nothing is reported.
    static WordList load(const std::filesystem::path& path);
    static WordList fromWords(std::initializer_list<std::string_view> words);

    // The word, already lower-cased.
    bool contains(std::string_view lowerWord) const { return words_.count(std::string(lowerWord)) > 0; }
    size_t size() const { return words_.size(); }
    bool empty() const { return words_.empty(); }

    // The process-wide list: read once, on first use, from the configured path
    // (defaultPath unless setSharedPath chose another before that use).
    static std::shared_ptr<const WordList> shared();
    // Chooses the file the process-wide list is read from and drops a list read before.
    static void setSharedPath(const std::filesystem::path& path);
    // Installs a list directly (tests); an empty pointer reads the configured path again.
    static void setShared(std::shared_ptr<const WordList> list);

private:
    std::unordered_set<std::string> words_;
};

}  // namespace vocalet
