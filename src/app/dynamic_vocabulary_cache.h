#pragma once
// The screen vocabularies of recently used applications, built ahead of dictation
// whenever an application comes to the front (and once shortly after launch) and
// looked up by the dictation flow without waiting. At most 8 entries, most recently
// used first; an entry younger than 60 s is not built again. Main thread only.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text/dynamic_vocabulary.h"

namespace vocalet {

class Accessibility;
class BackgroundPool;
class MainQueue;
class SettingsStore;
class VocabularyWalker;
class Workspace;

class DynamicVocabularyCache {
public:
    static constexpr size_t maxVocabCacheSize = 8;
    static constexpr double vocabStaleSeconds = 60.0;

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `walker` may be null (no screen vocabulary: prefetches build nothing).
    DynamicVocabularyCache(SettingsStore& settings, std::shared_ptr<Accessibility> accessibility,
                           std::shared_ptr<Workspace> workspace, std::shared_ptr<VocabularyWalker> walker,
                           pid_t ownProcessIdentifier, MainQueue& queue, BackgroundPool& pool, Clock now = {});
    ~DynamicVocabularyCache();
    DynamicVocabularyCache(const DynamicVocabularyCache&) = delete;
    DynamicVocabularyCache& operator=(const DynamicVocabularyCache&) = delete;

    // Builds the front application's vocabulary in the background when context-aware
    // formatting is on, the desktop is readable, the application is another process
    // and its entry is missing or 60 s old.
    void prefetchDynamicVocabulary();
    // The cached vocabulary (moved to the front, whatever its age), or null.
    std::shared_ptr<const DynamicVocabulary> dynamicVocabulary(const std::string& bundleIdentifier);
    // Puts the vocabulary in front under its appBundleID, evicting the least recently used.
    void cacheDynamicVocabulary(DynamicVocabulary vocabulary);

    // Keys, most recently used first.
    std::vector<std::string> keys() const;

private:
    using Entry = std::pair<std::string, std::shared_ptr<const DynamicVocabulary>>;

    SettingsStore& settings_;
    std::shared_ptr<Accessibility> accessibility_;
    std::shared_ptr<Workspace> workspace_;
    std::shared_ptr<VocabularyWalker> walker_;
    pid_t ownPid_;
    MainQueue& queue_;
    BackgroundPool& pool_;
    Clock now_;
    std::vector<Entry> entries_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vocalet
