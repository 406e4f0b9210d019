/*
 * Keeps a short list of application vocabularies, ordered by last use, and fills it in the
 * background. A prefetch checks the front application on the main thread, builds on the pool, then
 * posts the result back to the main queue, where it enters the list. Only the main thread touches
 * entries_, so the list needs no lock. The lifetime_ token lets a posted result notice that the
 * cache has gone.
 */
#include "app/dynamic_vocabulary_cache.h"

#include <algorithm>

#include "app/neighbour_services.h"
#include "app/settings_store.h"
#include "base/background_pool.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "platform/accessibility.h"
#include "platform/workspace.h"

namespace vocalet {

DynamicVocabularyCache::DynamicVocabularyCache(SettingsStore& settings, std::shared_ptr<Accessibility> accessibility,
                                               std::shared_ptr<Workspace> workspace,
                                               std::shared_ptr<VocabularyWalker> walker, pid_t ownProcessIdentifier,
                                               MainQueue& queue, BackgroundPool& pool, Clock now)
    : settings_(settings),
      accessibility_(std::move(accessibility)),
      workspace_(std::move(workspace)),
      walker_(std::move(walker)),
      ownPid_(ownProcessIdentifier),
      queue_(queue),
      pool_(pool),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

DynamicVocabularyCache::~DynamicVocabularyCache() = default;

void DynamicVocabularyCache::prefetchDynamicVocabulary() {
    if (!settings_.contextAwareFormatting()) return;
    if (!accessibility_) return;
    if (!workspace_) return;
    auto front = workspace_->frontmostApplication();
    if (!front || front->bundleIdentifier.empty()) return;
    // On Linux an application's "bundle identifier" is its executable's path, which
    // another copy of a program shares; the process identifier tells this one apart.
    if (front->processIdentifier == ownPid_) return;

    const std::string key = front->bundleIdentifier;
    // A linear search is enough for a list this short, and the vector's order doubles as the
    // record of last use.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it != entries_.end()) {
        double age = std::chrono::duration<double>(now_() - it->second->timestamp).count();
        // An entry aged 59.9 s is kept and one aged exactly 60 s is built again. The lookup here
        // does not move the entry, so a prefetch alone does not count as use.
        if (age < vocabStaleSeconds) return;
    }
    if (!walker_) return;

    // The job holds shared ownership of the walker and the accessibility object but only a weak
    // token for the cache, so a running build does not keep the cache alive. The queue is a plain
    // pointer and must outlive the jobs.
    std::weak_ptr<int> alive = lifetime_;
    auto walker = walker_;
    MainQueue* queue = &queue_;
    const pid_t pid = front->processIdentifier;
    auto accessibility = accessibility_;
    // The registry is asked off the main thread: a slow answer must not hold up a key press.
    pool_.submit([this, alive, walker, accessibility, queue, pid, key] {
        if (!accessibility->isTrusted()) return;
        auto vocabulary = walker->buildDynamicVocabulary(pid, key);
        if (!vocabulary) return;
        // The worker never touches the cache's members; the vocabulary is moved into a main-queue
        // task, and that task checks the token before using `this`.
        queue->post([this, alive, vocabulary = std::move(*vocabulary)]() mutable {
            if (alive.expired()) return;
            cacheDynamicVocabulary(std::move(vocabulary));
        });
    });
}

void DynamicVocabularyCache::cacheDynamicVocabulary(DynamicVocabulary vocabulary) {
    // Copied before the vocabulary is moved from below.
    std::string key = vocabulary.appBundleID;
    // Removing an older entry with this key first keeps keys unique, so a rebuild does not push
    // out another application.
    std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
    entries_.insert(entries_.begin(), Entry{key, std::make_shared<const DynamicVocabulary>(std::move(vocabulary))});
    // One entry is added per call, so one removal is enough: a ninth entry drops the last, and
    // eight remain.
    if (entries_.size() > maxVocabCacheSize) {
        std::string evicted = entries_.back().first;
        entries_.pop_back();
        logRaw("DynVocab cache: evicted " + evicted + " (cache full at " + std::to_string(maxVocabCacheSize) + ")");
    }
}

std::shared_ptr<const DynamicVocabulary> DynamicVocabularyCache::dynamicVocabulary(const std::string& bundleIdentifier) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.first == bundleIdentifier; });
    if (it == entries_.end()) return nullptr;
    // Copied out because the erase below invalidates the iterator. The shared pointer also keeps
    // the vocabulary valid for the caller if the entry is evicted later.
    Entry found = *it;
    std::erase_if(entries_, [&](const Entry& e) { return e.first == bundleIdentifier; });
    entries_.insert(entries_.begin(), found);
    return found.second;
}

std::vector<std::string> DynamicVocabularyCache::keys() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

}  // namespace vocalet
