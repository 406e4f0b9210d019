// Accessibility on AT-SPI2 (libatspi). Applications are found on the
// accessibility bus by process identifier. Attributes answered so far:
// - "AXFocusedUIElement" of an application: the element with the focused
//   state, found depth first through the showing part of the tree;
// - "AXValue": the text of an element with the Text interface;
// - "AXSelectedTextRange": the first selection, or the caret with length 0,
//   in UTF-16 code units;
// - "AXTitle" (the accessible name), "AXParent" and "AXChildren".
#include <atspi/atspi.h>
#include <unicode/unistr.h>

#include <cmath>

#include "platform/accessibility.h"

namespace vocalet {

namespace {

// Bounds one search for the focused element in a large tree.
constexpr int kFocusSearchBudget = 5000;

class AtspiElement final : public AccessibilityElement {
public:
    explicit AtspiElement(AtspiAccessible* object) : object_(object) {}  // takes the reference
    ~AtspiElement() override { g_object_unref(object_); }
    AtspiElement(const AtspiElement&) = delete;
    AtspiElement& operator=(const AtspiElement&) = delete;
    AtspiAccessible* object() const { return object_; }

private:
    AtspiAccessible* object_;
};

ElementRef wrap(AtspiAccessible* object) {
    if (!object) return nullptr;
    return std::make_shared<AtspiElement>(object);
}

// Calls that report through a GError: the error is dropped and the call counts as failed.
struct ErrorSink {
    GError* error = nullptr;
    ~ErrorSink() {
        if (error) g_error_free(error);
    }
    GError** operator&() { return &error; }
    bool failed() const { return error != nullptr; }
};

// The whole text of a Text interface and the character count it reported.
struct TextContent {
    std::string utf8;
    long long count = 0;
};

std::optional<TextContent> textOf(AtspiText* text) {
    ErrorSink error;
    gint count = atspi_text_get_character_count(text, &error);
    if (error.failed() || count < 0) return std::nullopt;
    ErrorSink error2;
    gchar* chars = atspi_text_get_text(text, 0, count, &error2);
    if (error2.failed() || !chars) {
        g_free(chars);
        return std::nullopt;
    }
    TextContent result{chars, count};
    g_free(chars);
    return result;
}

// Turns a toolkit's text offset into UTF-16 code units. AT-SPI counts
// characters (code points), and GTK does; Qt counts UTF-16 code units and
// reports its character count in them too, which tells the two apart.
long long utf16Offset(const TextContent& content, long long offset) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(content.utf8);
    if (content.count == text.length()) return offset;
    int32_t codePoints = text.countChar32();
    if (offset >= codePoints) return text.length() + (offset - codePoints);
    return text.moveIndex32(0, static_cast<int32_t>(offset));
}

class AtspiAccessibility final : public Accessibility {
public:
    explicit AtspiAccessibility(bool available) : available_(available) {}

    bool isTrusted() override {
        if (!available_) return false;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return false;
        ErrorSink error;
        atspi_accessible_get_child_count(desktop, &error);
        g_object_unref(desktop);
        return !error.failed();
    }

    ElementRef applicationElement(pid_t pid) override {
        if (!available_) return nullptr;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return nullptr;
        ElementRef found;
        ErrorSink error;
        gint count = atspi_accessible_get_child_count(desktop, &error);
        for (gint i = 0; !error.failed() && i < count && !found; ++i) {
            ErrorSink childError;
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &childError);
            if (!app) continue;
            ErrorSink pidError;
            guint appPid = atspi_accessible_get_process_id(app, &pidError);
            if (!pidError.failed() && static_cast<pid_t>(appPid) == pid)
                found = wrap(app);
            else
                g_object_unref(app);
        }
        g_object_unref(desktop);
        return found;
    }

    std::optional<AccessibilityValue> attributeValue(const ElementRef& element, std::string_view attribute) override {
        auto* atspi = dynamic_cast<AtspiElement*>(element.get());
        if (!available_ || !atspi) return std::nullopt;
        AtspiAccessible* object = atspi->object();
        if (attribute == ax::focusedUIElement) {
            int budget = kFocusSearchBudget;
            if (auto focused = findFocused(object, budget, true)) return AccessibilityValue(focused);
            return std::nullopt;
        }
        if (attribute == ax::value) {
            AtspiText* text = atspi_accessible_get_text_iface(object);
            if (!text) return std::nullopt;
            auto value = textOf(text);
            g_object_unref(text);
            if (!value) return std::nullopt;
            return AccessibilityValue(value->utf8);
        }
        if (attribute == ax::selectedTextRange) return selectedRange(object);
        if (attribute == ax::title) {
            ErrorSink error;
            gchar* name = atspi_accessible_get_name(object, &error);
            if (error.failed() || !name) {
                g_free(name);
                return std::nullopt;
            }
            std::string result(name);
            g_free(name);
            return AccessibilityValue(result);
        }
        if (attribute == ax::parent) {
            ErrorSink error;
            AtspiAccessible* parent = atspi_accessible_get_parent(object, &error);
            if (error.failed() || !parent) {
                if (parent) g_object_unref(parent);
                return std::nullopt;
            }
            return AccessibilityValue(wrap(parent));
        }
        if (attribute == ax::children) {
            ErrorSink error;
            gint count = atspi_accessible_get_child_count(object, &error);
            if (error.failed()) return std::nullopt;
            std::vector<ElementRef> children;
            for (gint i = 0; i < count; ++i) {
                ErrorSink childError;
                if (auto child = wrap(atspi_accessible_get_child_at_index(object, i, &childError)))
                    children.push_back(child);
            }
            return AccessibilityValue(children);
        }
        return std::nullopt;
    }

    bool setAttributeValue(const ElementRef&, std::string_view, const AccessibilityValue&) override { return false; }

    void setMessagingTimeout(const ElementRef&, double seconds) override {
        if (!available_ || !(seconds > 0)) return;
        // libatspi has one time-out for every request of the process.
        int milliseconds = static_cast<int>(std::lround(seconds * 1000));
        atspi_set_timeout(milliseconds, -1);
    }

private:
    ElementRef findFocused(AtspiAccessible* object, int& budget, bool isRoot) {
        if (--budget < 0) return nullptr;
        if (!isRoot) {
            AtspiStateSet* states = atspi_accessible_get_state_set(object);
            if (!states) return nullptr;
            bool focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
            bool showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
            bool managesDescendants = atspi_state_set_contains(states, ATSPI_STATE_MANAGES_DESCENDANTS);
            g_object_unref(states);
            if (focused) return wrap(static_cast<AtspiAccessible*>(g_object_ref(object)));
            if (!showing || managesDescendants) return nullptr;
        }
        // A failed request (most often a time-out of an application that does
        // not answer) ends the whole search rather than waiting once per element.
        ErrorSink error;
        gint count = atspi_accessible_get_child_count(object, &error);
        if (error.failed()) {
            budget = -1;
            return nullptr;
        }
        for (gint i = 0; i < count && budget >= 0; ++i) {
            ErrorSink childError;
            AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &childError);
            if (childError.failed()) {
                if (child) g_object_unref(child);
                budget = -1;
                return nullptr;
            }
            if (!child) continue;
            ElementRef found = findFocused(child, budget, false);
            g_object_unref(child);
            if (found) return found;
        }
        return nullptr;
    }

    std::optional<AccessibilityValue> selectedRange(AtspiAccessible* object) {
        AtspiText* text = atspi_accessible_get_text_iface(object);
        if (!text) return std::nullopt;
        std::optional<AccessibilityValue> result;
        long long start = -1, end = -1;
        ErrorSink countError;
        gint selections = atspi_text_get_n_selections(text, &countError);
        if (!countError.failed() && selections > 0) {
            ErrorSink error;
            AtspiRange* range = atspi_text_get_selection(text, 0, &error);
            if (!error.failed() && range) {
                start = std::min(range->start_offset, range->end_offset);
                end = std::max(range->start_offset, range->end_offset);
            }
            g_free(range);
        }
        if (start < 0) {
            ErrorSink error;
            gint caret = atspi_text_get_caret_offset(text, &error);
            if (!error.failed() && caret >= 0) start = end = caret;
        }
        if (start >= 0) {
            auto content = textOf(text).value_or(TextContent{});
            long long location = utf16Offset(content, start);
            long long length = utf16Offset(content, end) - location;
            result = AccessibilityValue(TextRange{location, length});
        }
        g_object_unref(text);
        return result;
    }

    bool available_ = false;
};

}  // namespace

std::shared_ptr<Accessibility> makeSystemAccessibility() {
    // libatspi keeps one connection per process, set up once. atspi_init gives
    // 0 when it connected (1 when already set up) and 2 when there is no accessibility
    // bus; then any further libatspi call would abort the process, so none is made.
    static const bool available = atspi_init() <= 1;
    return std::make_shared<AtspiAccessibility>(available);
}

}  // namespace vocalet
