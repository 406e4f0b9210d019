#pragma once
// A connection to the PulseAudio server on a threaded main loop, shared by the
// capture and output-volume backends. Only src/platform/linux sees this header.
#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>

namespace vocalet::pulse {

class Connection {
public:
    // Connects as `clientName`; throws vocalet::Error when the server cannot be reached
    // within a few seconds.
    explicit Connection(const std::string& clientName);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Ends the connection: no callback of any kind runs after it returns. Called by
    // owners before their own members go away; the destructor calls it too.
    void close();

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool ready() const;
    // The text of the context's last error.
    std::string lastError() const;
    int lastErrno() const;

    // Holds the loop's lock (a no-op on the loop's own thread, which already holds it).
    class Lock {
    public:
        explicit Lock(const Connection& c);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
        bool locked_;
    };

    // With the lock held: waits until the operation has finished (or was cancelled
    // because the connection failed) and releases it. False for a null operation.
    bool wait(pa_operation* operation) const;
    // With the lock held: wakes waiters (for use in callbacks).
    void signal() const;

    // Called on the loop thread, with the lock held, when the connection fails or
    // ends, and for every subscribed event.
    std::function<void()> onFailure;
    std::function<void(pa_subscription_event_type_t, uint32_t)> onEvent;
    // With the lock held.
    void subscribe(pa_subscription_mask_t mask);

    // With the lock held: the server's default sink and source names (empty when unknown).
    struct Defaults {
        std::string sink;
        std::string source;
    };
    Defaults serverDefaults() const;

private:
    static void stateCallback(pa_context* context, void* self);
    static void eventCallback(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool connected_ = false;
    bool closed_ = false;
};

// The volume scalar of a PulseAudio volume (100 % = 1.0) and back.
float toScalar(pa_volume_t volume);
pa_volume_t fromScalar(float scalar);

}  // namespace vocalet::pulse
