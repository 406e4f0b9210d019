// The screen vocabulary compiler on hostile window texts: each line of the input is
// the text of one element of a window (file list, status bar, member list, editor),
// the walk compiles the window into a matcher, and the vocabulary pass applies it to
// a dictation made of the same words.
#include <sys/types.h>

#include "context/ax_tree_walker.h"
#include "fuzz_support.h"
#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_spell_checker.h"
#include "text/text_processor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    static const TextProcessor base = [] {
        (void)fuzz::scratch();  // quiet logging
        return TextProcessor(std::filesystem::path(VOCALET_SOURCE_DIR) / "resources/DefaultConfig");
    }();
    static const FakeSpellChecker checker{std::set<std::string>{"the", "open", "file", "send", "to", "and", "main"}};

    const std::string_view input = fuzz::text(data, size);
    FakeAccessibility ax;
    constexpr pid_t pid = 7;
    auto app = ax.addApplication(pid);
    auto window = app->addChild();
    window->set(ax::role, std::string("AXWindow"));
    app->set(ax::focusedWindow, ElementRef(window));
    auto group = [&](const char* title) {
        auto g = window->addChild();
        g->set(ax::role, std::string("AXGroup"));
        g->set(ax::title, std::string(title));
        return g;
    };
    const std::shared_ptr<FakeAccessibilityElement> parents[] = {group("Explorer"), group("Status bar"),
                                                                 group("Members"), window};
    const char* roles[] = {"AXStaticText", "AXTextArea", "AXButton", "AXTextField", "AXLink"};
    std::string dictation;
    size_t start = 0;
    for (size_t line = 0; start <= input.size(); ++line) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string text(input.substr(start, end - start));
        start = end + 1;
        if (line == 0) {
            window->set(ax::title, text);
            continue;
        }
        auto element = parents[line % std::size(parents)]->addChild();
        element->set(ax::role, std::string(roles[line % std::size(roles)]));
        element->set(line % 2 ? ax::title : ax::value, text);
        if (dictation.size() < 4096) dictation += text + " ";
    }

    auto vocabulary = AXTreeWalker::buildDynamicVocabulary(ax, pid, "com.example.editor", checker);
    if (!vocabulary) return 0;
    TextProcessor p = base;
    p.setDynamicVocab(vocabulary);
    p.setCompiledDynamicVocab(vocabulary->compiled);
    p.phoneticMatcher().addNames({vocabulary->people.begin(), vocabulary->people.end()});
    for (auto context : {TranscriptionContext::code, TranscriptionContext::prose})
        (void)p.applyVocabulary(p.process(dictation, context), context);
    return 0;
}
