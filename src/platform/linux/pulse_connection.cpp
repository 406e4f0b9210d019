/*
 * Runs a PulseAudio context on a loop thread of its own and turns the library's callback-style
 * requests into blocking calls. The constructor starts the loop and sleeps until the context is
 * ready, has failed or has taken too long. After that, a caller takes a Lock, issues a request
 * whose callback calls signal(), and passes the operation to wait(), which gives up the lock while
 * it sleeps. News from the server travels the other way, from the static callbacks to onFailure
 * and onEvent on the loop thread. Two helpers convert between volumes and scalars.
 */
#include "platform/linux/pulse_connection.h"

#include <fmt/format.h>

#include <cmath>

#include "base/error.h"

namespace vocalet::pulse {

namespace {
constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;

struct ConnectWait {
    const Connection* connection;
    bool timedOut = false;
};

// Runs on the loop thread. The flag is set before the signal, so the constructor finds it when it
// wakes.
void connectTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* wait = static_cast<ConnectWait*>(userdata);
    wait->timedOut = true;
    wait->connection->signal();
}
}  // namespace

Connection::Connection(const std::string& clientName) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw Error("Cannot reach the PulseAudio sound server: out of memory");
    pa_threaded_mainloop_set_name(loop_, "vocalet-pulse");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Vocalet");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.vocalet.app");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), clientName.c_str(), props);
    pa_proplist_free(props);
    if (!context_) {
        pa_threaded_mainloop_free(loop_);
        throw Error("Cannot reach the PulseAudio sound server: out of memory");
    }
    pa_context_set_state_callback(context_, &Connection::stateCallback, this);
    pa_context_set_subscribe_callback(context_, &Connection::eventCallback, this);

    std::string failure;
    // The loop thread doesn't run yet, so no lock is needed up to here. PA_CONTEXT_NOAUTOSPAWN
    // makes the attempt fail, rather than launch a server, when none is running.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        failure = pa_strerror(pa_context_errno(context_));
    } else if (pa_threaded_mainloop_start(loop_) < 0) {
        failure = "its event loop did not start";
    } else {
        pa_threaded_mainloop_lock(loop_);
        ConnectWait wait{this};
        pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeout, connectTimeout, &wait);
        // Readiness is tested before the timeout, so a server that answers just as the timer fires
        // still counts as connected.
        for (;;) {
            pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                failure = pa_strerror(pa_context_errno(context_));
                break;
            }
            if (wait.timedOut) {
                failure = "the server did not answer";
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        // Freed while the lock is held, since the timer points at the local wait and must not fire
        // once that is gone.
        if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        // Set only now, so that a failure during the connection attempt reaches the caller as the
        // exception and not through onFailure.
        connected_ = failure.empty();
        pa_threaded_mainloop_unlock(loop_);
    }
    // The destructor doesn't run for a constructor that throws, so everything is released by hand.
    // The loop is stopped first, without the lock, because stopping joins its thread, which needs
    // that lock to finish.
    if (!failure.empty()) {
        pa_threaded_mainloop_stop(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
        throw Error("Cannot reach the PulseAudio sound server: " + failure);
    }
}

void Connection::close() {
    Lock lock(*this);
    // Owners close early and the destructor closes again; the second call does nothing.
    if (closed_) return;
    closed_ = true;
    onFailure = nullptr;
    onEvent = nullptr;
    // Removed before the disconnect, so that a deliberate end isn't reported as a failure.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    // Pending operations are cancelled with it, so their callbacks never run.
    pa_context_disconnect(context_);
}

Connection::~Connection() {
    close();
    // close() has given up its Lock by now, as joining the loop thread requires.
    pa_threaded_mainloop_stop(loop_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
}

bool Connection::ready() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string Connection::lastError() const {
    return pa_strerror(pa_context_errno(context_));
}

int Connection::lastErrno() const {
    return pa_context_errno(context_);
}

Connection::Lock::Lock(const Connection& c)
    : loop_(c.loop_), locked_(!pa_threaded_mainloop_in_thread(c.loop_)) {
    if (locked_) pa_threaded_mainloop_lock(loop_);
}

Connection::Lock::~Lock() {
    if (locked_) pa_threaded_mainloop_unlock(loop_);
}

// Must not be called on the loop thread, which has to stay free to finish the operation. The state
// is tested again after each wakeup, because one signal wakes waiters for unrelated operations
// too. A cancelled operation gives false.
bool Connection::wait(pa_operation* operation) const {
    if (!operation) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

void Connection::signal() const {
    pa_threaded_mainloop_signal(loop_, 0);
}

void Connection::subscribe(pa_subscription_mask_t mask) {
    // Nobody waits for the answer; dropping the reference doesn't cancel the request.
    pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr);
    if (op) pa_operation_unref(op);
}

void Connection::stateCallback(pa_context* context, void* self) {
    auto* connection = static_cast<Connection*>(self);
    // Signals on each state change, which also wakes a wait() whose operation is cancelled by a
    // lost connection.
    connection->signal();
    pa_context_state_t state = pa_context_get_state(context);
    if (connection->connected_ && !PA_CONTEXT_IS_GOOD(state) && connection->onFailure) connection->onFailure();
}

void Connection::eventCallback(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
    auto* connection = static_cast<Connection*>(self);
    if (connection->onEvent) connection->onEvent(type, index);
}

// A plain ratio on PulseAudio's own volume scale, not decibels: PA_VOLUME_NORM is 65536, so 32768
// gives 0.5.
float toScalar(pa_volume_t volume) {
    return static_cast<float>(double(volume) / double(PA_VOLUME_NORM));
}

pa_volume_t fromScalar(float scalar) {
    // NaN and both infinities mute, as do zero and negative scalars.
    if (!std::isfinite(scalar) || scalar <= 0) return PA_VOLUME_MUTED;
    double v = std::round(double(scalar) * double(PA_VOLUME_NORM));
    // Clamped before the cast, since converting a double too large for the integer type is
    // undefined. A scalar of 1.5 gives 98304, well within the range.
    return v >= double(PA_VOLUME_MAX) ? PA_VOLUME_MAX : static_cast<pa_volume_t>(v);
}

Connection::Defaults Connection::serverDefaults() const {
    struct Ctx {
        const Connection* c;
        Defaults defaults;
    } ctx{this, {}};
    wait(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* i, void* userdata) {
            auto* ctx = static_cast<Ctx*>(userdata);
            if (i && i->default_sink_name) ctx->defaults.sink = i->default_sink_name;
            if (i && i->default_source_name) ctx->defaults.source = i->default_source_name;
            ctx->c->signal();
        },
        &ctx));
    return ctx.defaults;
}

}  // namespace vocalet::pulse
