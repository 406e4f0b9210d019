// Accessibility on AT-SPI2 (libatspi).
//
// libatspi is not thread-safe, so one accessibility thread owns it: the library
// is set up there and its bus connection is attached to a private GMainContext
// that no other loop (Qt's among them) dispatches. Every request of every caller
// is queued to that thread and runs there in order; callers wait for their own
// request only, so a caller waits behind at most one request of another (a walk
// asks element by element). Element handles are released on that thread too.
//
// An application that answers its readers over a connection of its own (GTK's
// bridge does: libatspi asks it for that address on first contact) gets that
// connection attached by libatspi to GLib's global default context, not to the one
// it was given; whatever loop dispatches that context would then run libatspi's
// reply handlers (its cache of the application's elements) beside this thread.
// After every request and every turn of its loop, this thread moves the
// connections of applications new to it onto its own context. The process should
// still leave the default context alone (the application runs Qt without its GLib
// loop): a reply that arrives during the request that opened the connection is
// otherwise open to that loop until the request ends.
//
// libatspi's time-out is process-wide; each request sets it from the messaging
// time-out of the application element it came from, and a request that makes
// many calls (the focus search) sets the time left before each. The first
// time-out of an application element ends everything asked through it: later
// requests give none at once, so a stopped application costs one time-out.
//
// Attributes, in the names the callers use:
// - "AXFocusedUIElement" of an application: the element that last gained the
//   keyboard focus (from focus events), when it still holds it; else the first
//   focused element of a depth-first search through the showing part of the tree,
//   a page tab only when nothing else is focused (Qt marks a tab widget's current
//   tab focused beside the field with the keyboard focus).
// - "AXFocusedWindow" of an application: its child with the active state.
// - "AXTitle": the accessible name. "AXParent", "AXChildren" (visible children).
// - "AXRole": text, entry, terminal and editable elements are "AXTextArea" when
//   multi-line, else "AXTextField"; password text is "AXTextField"; heading, link,
//   scroll pane, web document and label are "AXHeading", "AXLink", "AXScrollArea",
//   "AXWebArea" and "AXStaticText"; everything else "AXGroup".
// - "AXSubrole": "AXSecureTextField" for password text, "AXTabPanel" for a page tab.
// - "AXSelected" of a page tab: its selected state.
// - "AXContents" of a scroll pane: its visible children except the scroll bars.
// - "AXValue": the text of an element with the Text interface, never of password text.
// - "AXSelectedTextRange": the first selection, or the caret with length 0, in
//   UTF-16 code units.
#include <atspi/atspi.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/accessibility.h"

namespace vocalet {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds one search for the focused element in a large tree.
constexpr int kFocusSearchBudget = 5000;
// libatspi's own default time-out.
constexpr double kDefaultTimeoutSeconds = 0.8;

// What the elements read through one application element share: its messaging
// time-out and whether a request has timed out.
struct RequestContext {
    std::atomic<double> timeoutSeconds{kDefaultTimeoutSeconds};
    std::atomic<bool> timedOut{false};
};

class AccessibilityThread;

class AtspiElement final : public AccessibilityElement {
public:
    AtspiElement(AtspiAccessible* object, std::shared_ptr<RequestContext> context, AccessibilityThread* thread)
        : object_(object), context_(std::move(context)), thread_(thread) {}  // takes the reference
    ~AtspiElement() override;
    AtspiElement(const AtspiElement&) = delete;
    AtspiElement& operator=(const AtspiElement&) = delete;
    AtspiAccessible* object() const { return object_; }
    const std::shared_ptr<RequestContext>& context() const { return context_; }

private:
    AtspiAccessible* object_;
    std::shared_ptr<RequestContext> context_;
    AccessibilityThread* thread_;
};

// The thread that owns libatspi and its private main context.
class AccessibilityThread {
public:
    AccessibilityThread() {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        available_ = started.get();
    }

    bool available() const { return available_.load(); }

    // At the process's exit: the thread stops touching libatspi before the buses it
    // talks to may go (a desktop session torn down by its own exit handlers, a bus
    // that ends with the session). libatspi then tries to reach the bus again, finds
    // no address and hands libdbus a null connection, which aborts the process. The
    // thread takes one last task that never returns; from then on every request
    // answers as without a bus. Waits at most a second for a request under way.
    void park() {
        if (!available_.exchange(false) || onThread()) return;
        auto parked = std::make_shared<std::promise<void>>();
        auto done = parked->get_future();
        post([parked] {
            parked->set_value();
            std::mutex never;
            std::unique_lock lock(never);
            std::condition_variable().wait(lock, [] { return false; });
        });
        done.wait_for(std::chrono::seconds(1));
    }
    bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Runs fn on the accessibility thread and waits for its result.
    template <typename F>
    auto call(F&& fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (onThread()) return fn();
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

    // Runs fn on the accessibility thread without waiting. The task is handed over
    // under a std::mutex, not through a GLib source: GLib's own locks are invisible
    // to ThreadSanitizer, which then takes every hand-over for a race. GLib only
    // ends the thread's wait.
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(tasksMutex_);
            tasks_.push_back(std::move(fn));
        }
        g_main_context_wakeup(context_);
    }

    // The element that last gained the focus in the application with this bus name (a new reference).
    AtspiAccessible* lastFocused(const char* busName) {
        auto it = focused_.find(busName);
        if (it == focused_.end()) return nullptr;
        return static_cast<AtspiAccessible*>(g_object_ref(it->second));
    }

private:
    void run(std::promise<bool>& ready) {
        context_ = g_main_context_new();
        spare_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        // atspi_init gives 0 when it connected (1 when already set up) and 2 when
        // there is no accessibility bus; then any further libatspi call would abort
        // the process, so none is made. It attaches the bus to the default context;
        // the private one takes over right after.
        bool available = atspi_init() <= 1;
        if (available) {
            atspi_set_main_context(context_);
            listener_ = atspi_event_listener_new(&AccessibilityThread::onFocusEvent, this, nullptr);
            for (const char* type : {"object:state-changed:focused", "focus:"}) {
                GError* error = nullptr;
                atspi_event_listener_register(listener_, type, &error);
                if (error) g_error_free(error);
            }
        }
        atspiReady_ = available;
        ready.set_value(available);
        for (;;) {  // for the life of the process
            runTasks();
            g_main_context_iteration(context_, TRUE);
            keepConnectionsHere();
        }
    }

    void runTasks() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(tasksMutex_);
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
            // Before the next request: what this one opened is ours.
            keepConnectionsHere();
        }
    }

    // Moves the connections of applications new to this thread (see the top of the
    // file) onto its own context. libatspi moves every application's connection
    // whenever its context changes, so it is changed to a spare context (which
    // nothing dispatches, and only for this moment) and back.
    void keepConnectionsHere() {
        if (!atspiReady_) return;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return;
        std::vector<Connection> current;
        if (GPtrArray* apps = desktop->children) {
            for (guint i = 0; i < apps->len; ++i) {
                auto* app = static_cast<AtspiAccessible*>(g_ptr_array_index(apps, i));
                if (app && app->parent.app) current.emplace_back(app->parent.app, app->parent.app->bus);
            }
        }
        g_object_unref(desktop);
        const bool fresh =
            std::any_of(current.begin(), current.end(), [&](const Connection& c) { return !homed_.count(c); });
        if (!fresh && current.size() == homed_.size()) return;  // the usual case: nothing changed
        homed_ = std::set<Connection>(current.begin(), current.end());
        if (!fresh) return;
        atspi_set_main_context(spare_);
        atspi_set_main_context(context_);
    }

    static void onFocusEvent(AtspiEvent* event, void* data) {
        auto* self = static_cast<AccessibilityThread*>(data);
        bool gained = event->type && (std::string_view(event->type).starts_with("focus:") || event->detail1 == 1);
        AtspiAccessible* source = event->source;
        if (source && source->parent.app && source->parent.app->bus_name) {
            std::string bus = source->parent.app->bus_name;
            auto it = self->focused_.find(bus);
            if (gained) {
                if (it != self->focused_.end()) g_object_unref(it->second);
                self->focused_[bus] = static_cast<AtspiAccessible*>(g_object_ref(source));
            } else if (it != self->focused_.end() && it->second == source) {
                g_object_unref(it->second);
                self->focused_.erase(it);
            }
        }
        g_boxed_free(atspi_event_get_type(), event);
    }

    std::mutex tasksMutex_;
    std::deque<std::function<void()>> tasks_;  // under tasksMutex_
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainContext* spare_ = nullptr;
    AtspiEventListener* listener_ = nullptr;
    bool atspiReady_ = false;  // on the thread: libatspi is set up
    // The applications, with their connections, whose connections are on context_.
    using Connection = std::pair<const void*, const void*>;
    std::set<Connection> homed_;
    std::atomic<bool> available_{false};
    std::map<std::string, AtspiAccessible*, std::less<>> focused_;  // by application bus name
};

AtspiElement::~AtspiElement() {
    AtspiAccessible* object = object_;
    if (thread_->onThread())
        g_object_unref(object);
    else
        thread_->post([object] { g_object_unref(object); });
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

// One request against an application's elements: its deadline, and the
// context's time-out flag, which the first failure past the deadline sets.
class Request {
public:
    explicit Request(const std::shared_ptr<RequestContext>& context)
        : context_(context),
          deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(context->timeoutSeconds.load()))) {}

    // Whether another call may be made; sets libatspi's time-out to the time left.
    bool begin() {
        if (context_->timedOut) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) {
            context_->timedOut = true;
            return false;
        }
        atspi_set_timeout(static_cast<int>(left), -1);
        return true;
    }
    // After a call: whether its answer counts. A call that came back at the deadline
    // timed out, whatever it reported: libatspi answers a property read that timed
    // out (a name, a count, an offset) as one that succeeded with nothing, and a
    // state query with the set of a defunct element.
    bool answered(bool failed = false) {
        if (Clock::now() + std::chrono::milliseconds(5) >= deadline_) {
            context_->timedOut = true;
            return false;
        }
        return !failed;
    }
    bool timedOut() const { return context_->timedOut; }

private:
    std::shared_ptr<RequestContext> context_;
    Clock::time_point deadline_;
};

// The whole text of a Text interface and the character count it reported.
struct TextContent {
    std::string utf8;
    long long count = 0;
};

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

// The states of an element; none when they cannot be read.
struct States {
    AtspiStateSet* set = nullptr;
    States() = default;
    States(States&& other) noexcept : set(std::exchange(other.set, nullptr)) {}
    States& operator=(States&&) = delete;
    ~States() {
        if (set) g_object_unref(set);
    }
    bool has(AtspiStateType state) const { return set && atspi_state_set_contains(set, state); }
};

class AtspiAccessibility final : public Accessibility {
public:
    AtspiAccessibility() : thread_(std::make_unique<AccessibilityThread>()) {}

    void parkAtExit() { thread_->park(); }

    bool isTrusted() override {
        if (!thread_->available()) return false;
        return thread_->call([] {
            atspi_set_timeout(static_cast<int>(kDefaultTimeoutSeconds * 1000), -1);
            AtspiAccessible* desktop = atspi_get_desktop(0);
            if (!desktop) return false;
            ErrorSink error;
            atspi_accessible_get_child_count(desktop, &error);
            g_object_unref(desktop);
            return !error.failed();
        });
    }

    ElementRef applicationElement(pid_t pid) override {
        if (!thread_->available()) return nullptr;
        return thread_->call([this, pid]() -> ElementRef {
            atspi_set_timeout(static_cast<int>(kDefaultTimeoutSeconds * 1000), -1);
            AtspiAccessible* desktop = atspi_get_desktop(0);
            if (!desktop) return nullptr;
            ElementRef found;
            ErrorSink error;
            gint count = atspi_accessible_get_child_count(desktop, &error);
            auto context = std::make_shared<RequestContext>();
            for (gint i = 0; !error.failed() && i < count && !found; ++i) {
                ErrorSink childError;
                AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &childError);
                if (!app) continue;
                ErrorSink pidError;
                guint appPid = atspi_accessible_get_process_id(app, &pidError);
                if (!pidError.failed() && static_cast<pid_t>(appPid) == pid)
                    found = wrap(app, context);
                else
                    g_object_unref(app);
            }
            g_object_unref(desktop);
            return found;
        });
    }

    std::optional<AccessibilityValue> attributeValue(const ElementRef& element, std::string_view attribute) override {
        auto* atspi = dynamic_cast<AtspiElement*>(element.get());
        if (!thread_->available() || !atspi) return std::nullopt;
        if (atspi->context()->timedOut) return std::nullopt;
        std::string name(attribute);
        return thread_->call([this, atspi, name]() -> std::optional<AccessibilityValue> {
            Request request(atspi->context());
            return read(request, atspi, name);
        });
    }

    std::optional<std::vector<ElementRef>> children(const ElementRef& element, size_t limit) override {
        auto* atspi = dynamic_cast<AtspiElement*>(element.get());
        if (!thread_->available() || !atspi) return std::nullopt;
        if (atspi->context()->timedOut) return std::nullopt;
        return thread_->call([this, atspi, limit]() {
            Request request(atspi->context());
            return visibleChildren(request, atspi->object(), atspi->context(), limit, false);
        });
    }

    bool hasTimedOut(const ElementRef& element) override {
        auto* atspi = dynamic_cast<AtspiElement*>(element.get());
        return atspi && atspi->context()->timedOut;
    }

    // No toolkit here takes a switch for its tree: the tree is always there.
    bool setAttributeValue(const ElementRef&, std::string_view, const AccessibilityValue&) override { return false; }

    void setMessagingTimeout(const ElementRef& element, double seconds) override {
        auto* atspi = dynamic_cast<AtspiElement*>(element.get());
        if (!atspi || !(seconds > 0)) return;
        atspi->context()->timeoutSeconds = seconds;
    }


private:
    ElementRef wrap(AtspiAccessible* object, const std::shared_ptr<RequestContext>& context) {
        if (!object) return nullptr;
        return std::make_shared<AtspiElement>(object, context, thread_.get());
    }

    std::optional<States> statesOf(Request& request, AtspiAccessible* object) {
        if (!request.begin()) return std::nullopt;
        States states;
        states.set = atspi_accessible_get_state_set(object);
        if (!request.answered(!states.set)) return std::nullopt;
        return states;
    }

    // The element's Text interface (a new reference), none for an element without
    // one. Asking takes a call while its interfaces are not known yet.
    AtspiText* textInterface(Request& request, AtspiAccessible* object) {
        if (!request.begin()) return nullptr;
        AtspiText* text = atspi_accessible_get_text_iface(object);
        if (!request.answered() && text) {
            g_object_unref(text);
            return nullptr;
        }
        return text;
    }

    std::optional<AtspiRole> roleOf(Request& request, AtspiAccessible* object) {
        if (!request.begin()) return std::nullopt;
        ErrorSink error;
        AtspiRole role = atspi_accessible_get_role(object, &error);
        if (!request.answered(error.failed())) return std::nullopt;
        return role;
    }

    std::optional<std::string> textOf(Request& request, AtspiAccessible* object, long long* count = nullptr) {
        AtspiText* text = textInterface(request, object);
        if (!text) return std::nullopt;
        std::optional<std::string> result;
        if (request.begin()) {
            ErrorSink error;
            gint n = atspi_text_get_character_count(text, &error);
            if (request.answered(error.failed() || n < 0) && request.begin()) {
                ErrorSink error2;
                gchar* chars = atspi_text_get_text(text, 0, n, &error2);
                if (request.answered(error2.failed() || !chars)) result = std::string(chars);
                g_free(chars);
                if (count) *count = n;
            }
        }
        g_object_unref(text);
        return result;
    }

    std::optional<AccessibilityValue> read(Request& request, AtspiElement* element, const std::string& attribute) {
        AtspiAccessible* object = element->object();
        const auto& context = element->context();
        if (attribute == ax::focusedUIElement) return focusedElement(request, element);
        if (attribute == ax::focusedWindow) {
            auto windows = visibleChildren(request, object, context, SIZE_MAX, false);
            if (!windows) return std::nullopt;
            for (const auto& window : *windows) {
                auto states = statesOf(request, static_cast<AtspiElement*>(window.get())->object());
                if (!states) return std::nullopt;
                if (states->has(ATSPI_STATE_ACTIVE)) return AccessibilityValue(window);
            }
            return std::nullopt;
        }
        if (attribute == ax::value) {
            auto role = roleOf(request, object);
            if (!role || *role == ATSPI_ROLE_PASSWORD_TEXT) return std::nullopt;
            auto text = textOf(request, object);
            if (!text) return std::nullopt;
            return AccessibilityValue(*text);
        }
        if (attribute == ax::selectedTextRange) {
            auto role = roleOf(request, object);
            if (!role || *role == ATSPI_ROLE_PASSWORD_TEXT) return std::nullopt;
            return selectedRange(request, object);
        }
        if (attribute == ax::title) {
            if (!request.begin()) return std::nullopt;
            ErrorSink error;
            gchar* name = atspi_accessible_get_name(object, &error);
            if (!request.answered(error.failed() || !name)) {
                g_free(name);
                return std::nullopt;
            }
            std::string result(name);
            g_free(name);
            return AccessibilityValue(result);
        }
        if (attribute == ax::role) {
            auto role = roleOf(request, object);
            if (!role) return std::nullopt;
            if (*role == ATSPI_ROLE_PASSWORD_TEXT) return AccessibilityValue(std::string(axrole::textField));
            auto states = statesOf(request, object);
            if (!states) return std::nullopt;
            if (*role == ATSPI_ROLE_TEXT || *role == ATSPI_ROLE_ENTRY || *role == ATSPI_ROLE_TERMINAL ||
                states->has(ATSPI_STATE_EDITABLE))
                return AccessibilityValue(
                    std::string(states->has(ATSPI_STATE_MULTI_LINE) ? axrole::textArea : axrole::textField));
            switch (*role) {
                case ATSPI_ROLE_HEADING: return AccessibilityValue(std::string(axrole::heading));
                case ATSPI_ROLE_LINK: return AccessibilityValue(std::string(axrole::link));
                case ATSPI_ROLE_SCROLL_PANE: return AccessibilityValue(std::string(axrole::scrollArea));
                case ATSPI_ROLE_DOCUMENT_WEB: return AccessibilityValue(std::string(axrole::webArea));
                case ATSPI_ROLE_LABEL: return AccessibilityValue(std::string(axrole::staticText));
                default: return AccessibilityValue(std::string(axrole::group));
            }
        }
        if (attribute == ax::subrole) {
            auto role = roleOf(request, object);
            if (role == ATSPI_ROLE_PASSWORD_TEXT) return AccessibilityValue(std::string(axrole::secureTextField));
            if (role == ATSPI_ROLE_PAGE_TAB) return AccessibilityValue(std::string(axrole::tabPanel));
            return std::nullopt;
        }
        if (attribute == ax::selected) {
            auto role = roleOf(request, object);
            if (role != ATSPI_ROLE_PAGE_TAB) return std::nullopt;
            auto states = statesOf(request, object);
            if (!states) return std::nullopt;
            return AccessibilityValue(states->has(ATSPI_STATE_SELECTED));
        }
        if (attribute == ax::contents) {
            auto role = roleOf(request, object);
            if (role != ATSPI_ROLE_SCROLL_PANE) return std::nullopt;
            auto list = visibleChildren(request, object, context, SIZE_MAX, true);
            if (!list) return std::nullopt;
            return AccessibilityValue(*list);
        }
        if (attribute == ax::parent) {
            if (!request.begin()) return std::nullopt;
            ErrorSink error;
            AtspiAccessible* parent = atspi_accessible_get_parent(object, &error);
            if (!request.answered(error.failed()) || !parent) {
                if (parent) g_object_unref(parent);
                return std::nullopt;
            }
            return AccessibilityValue(wrap(parent, context));
        }
        if (attribute == ax::children) {
            auto list = visibleChildren(request, object, context, SIZE_MAX, false);
            if (!list) return std::nullopt;
            return AccessibilityValue(*list);
        }
        return std::nullopt;
    }

    // The first `limit` children with the visible state (scroll bars left out when asked).
    std::optional<std::vector<ElementRef>> visibleChildren(Request& request, AtspiAccessible* object,
                                                           const std::shared_ptr<RequestContext>& context,
                                                           size_t limit, bool withoutScrollBars) {
        if (!request.begin()) return std::nullopt;
        ErrorSink error;
        gint count = atspi_accessible_get_child_count(object, &error);
        if (!request.answered(error.failed())) return std::nullopt;
        std::vector<ElementRef> children;
        for (gint i = 0; i < count && children.size() < limit; ++i) {
            if (!request.begin()) return std::nullopt;
            ErrorSink childError;
            AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &childError);
            if (!request.answered(childError.failed())) {
                if (child) g_object_unref(child);
                return std::nullopt;
            }
            if (!child) continue;
            ElementRef wrapped = wrap(child, context);
            auto states = statesOf(request, child);
            if (!states) return std::nullopt;
            if (!states->has(ATSPI_STATE_VISIBLE)) continue;
            if (withoutScrollBars && roleOf(request, child) == ATSPI_ROLE_SCROLL_BAR) continue;
            if (request.timedOut()) return std::nullopt;
            children.push_back(std::move(wrapped));
        }
        return children;
    }

    std::optional<AccessibilityValue> focusedElement(Request& request, AtspiElement* app) {
        AtspiAccessible* root = app->object();
        // The element that last gained the keyboard focus, while it keeps it.
        if (root->parent.app && root->parent.app->bus_name) {
            if (AtspiAccessible* last = thread_->lastFocused(root->parent.app->bus_name)) {
                ElementRef wrapped = wrap(last, app->context());
                auto states = statesOf(request, last);
                if (!states) return std::nullopt;
                if (states->has(ATSPI_STATE_FOCUSED)) return AccessibilityValue(wrapped);
            }
        }
        int budget = kFocusSearchBudget;
        AtspiAccessible* pageTab = nullptr;
        AtspiAccessible* found = findFocused(request, root, budget, true, pageTab);
        if (!found) found = pageTab;
        else if (pageTab) g_object_unref(pageTab);
        if (!found) return std::nullopt;
        return AccessibilityValue(wrap(found, app->context()));
    }

    // A new reference to the first focused element other than a page tab; the
    // first focused page tab goes to `pageTab`.
    AtspiAccessible* findFocused(Request& request, AtspiAccessible* object, int& budget, bool isRoot,
                                 AtspiAccessible*& pageTab) {
        if (--budget < 0) return nullptr;
        if (!isRoot) {
            auto states = statesOf(request, object);
            if (!states) return nullptr;
            if (states->has(ATSPI_STATE_FOCUSED)) {
                if (roleOf(request, object) != ATSPI_ROLE_PAGE_TAB)
                    return static_cast<AtspiAccessible*>(g_object_ref(object));
                if (!pageTab) pageTab = static_cast<AtspiAccessible*>(g_object_ref(object));
            }
            if (!states->has(ATSPI_STATE_SHOWING) || states->has(ATSPI_STATE_MANAGES_DESCENDANTS)) return nullptr;
        }
        if (!request.begin()) return nullptr;
        ErrorSink error;
        gint count = atspi_accessible_get_child_count(object, &error);
        if (!request.answered(error.failed())) {
            budget = -1;
            return nullptr;
        }
        for (gint i = 0; i < count && budget >= 0; ++i) {
            if (!request.begin()) return nullptr;
            ErrorSink childError;
            AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &childError);
            if (!request.answered(childError.failed())) {
                if (child) g_object_unref(child);
                budget = -1;
                return nullptr;
            }
            if (!child) continue;
            AtspiAccessible* found = findFocused(request, child, budget, false, pageTab);
            g_object_unref(child);
            if (found) return found;
            if (request.timedOut()) return nullptr;
        }
        return nullptr;
    }

    std::optional<AccessibilityValue> selectedRange(Request& request, AtspiAccessible* object) {
        AtspiText* text = textInterface(request, object);
        if (!text) return std::nullopt;
        std::optional<AccessibilityValue> result;
        long long start = -1, end = -1;
        if (request.begin()) {
            ErrorSink countError;
            gint selections = atspi_text_get_n_selections(text, &countError);
            if (request.answered(countError.failed()) && selections > 0 && request.begin()) {
                ErrorSink error;
                AtspiRange* range = atspi_text_get_selection(text, 0, &error);
                if (request.answered(error.failed()) && range) {
                    start = std::min(range->start_offset, range->end_offset);
                    end = std::max(range->start_offset, range->end_offset);
                }
                g_free(range);
            }
        }
        if (start < 0 && request.begin()) {
            ErrorSink error;
            gint caret = atspi_text_get_caret_offset(text, &error);
            if (request.answered(error.failed()) && caret >= 0) start = end = caret;
        }
        if (start >= 0 && !request.timedOut()) {
            long long count = 0;
            auto chars = textOf(request, object, &count);
            TextContent content{chars.value_or(std::string()), count};
            long long location = utf16Offset(content, start);
            long long length = utf16Offset(content, end) - location;
            if (!request.timedOut()) result = AccessibilityValue(TextRange{location, length});
        }
        g_object_unref(text);
        return result;
    }

    std::unique_ptr<AccessibilityThread> thread_;
};

}  // namespace

std::shared_ptr<Accessibility> makeSystemAccessibility() {
    // One accessibility thread for the life of the process, never torn down
    // (libatspi keeps process-wide state of its own); parked at the exit, before
    // what was made earlier (a test's desktop and its buses) ends.
    static auto* const accessibility = new AtspiAccessibility();
    static const std::shared_ptr<Accessibility> shared(accessibility, [](Accessibility*) {});
    static const struct ParkedAtExit {
        ~ParkedAtExit() { accessibility->parkAtExit(); }
    } parked;
    return shared;
}

}  // namespace vocalet
