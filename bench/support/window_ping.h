#pragma once

// How long a window's main thread takes to answer, seen from outside the way
// a window manager sees it: a thread of its own, on a connection of its own
// to the X server, sends the window _NET_WM_PING about every 2 ms and waits
// for the answer, which Qt sends from the main thread once its event loop
// gets to it. One round trip at a time; the next ping leaves 2 ms after the
// answer. Needs the xcb platform (QT_QPA_PLATFORM=xcb, an X server such as
// Xvfb); elsewhere it measures nothing and says so.
//
//   bench::WindowPingMeter meter(window->winId());
//   ... the work ...
//   const bench::PingFigures f = meter.stop();   // f.maxMs, f.over50, ...
//
// The window may be another program's (its X window id); times of the
// rounds are then best counted from that program's start, given as the
// origin.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#ifdef NUV_BENCH_XCB_PING
#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

namespace nuv::bench {

// One ping and its answer.
struct PingRound {
    double sentMs = 0; // since the meter's origin
    double roundTripMs = 0;
};

struct PingFigures {
    bool measured = false; // false: no X connection, or no answer at all
    int pings = 0;
    double maxMs = 0;
    double p99Ms = 0;
    double p50Ms = 0;
    int over50 = 0;                // round trips over 50 ms
    double firstAnswerMs = -1;     // since the meter's origin; -1: no answer
    std::vector<PingRound> rounds; // in the order they were sent
};

class WindowPingMeter {
public:
    static constexpr auto kInterval = std::chrono::milliseconds(2);
    static constexpr double kStallMs = 50;

    using Clock = std::chrono::steady_clock;

    // Starts pinging the window at once; the rounds' times are counted from
    // `origin`.
    explicit WindowPingMeter(std::uintptr_t window, Clock::time_point origin = Clock::now())
        : origin_(origin)
    {
#ifdef NUV_BENCH_XCB_PING
        thread_ = std::thread([this, window] { run(std::uint32_t(window)); });
#else
        (void)window;
#endif
    }
    ~WindowPingMeter()
    {
        stop();
    }
    WindowPingMeter(const WindowPingMeter &) = delete;
    WindowPingMeter &operator=(const WindowPingMeter &) = delete;

    // Ends the measurement and sums it up. A ping under way is waited for up
    // to `finishWithin` and counted when its answer comes meanwhile (a stall
    // at the very end is then measured too); by default it is left
    // unanswered and not counted.
    PingFigures stop(std::chrono::milliseconds finishWithin = std::chrono::milliseconds(0))
    {
        if (!stopping_) {
            finishBy_ = Clock::now() + finishWithin;
            stopping_ = true;
        }
        if (thread_.joinable())
            thread_.join();
        std::lock_guard lock(mutex_);
        PingFigures figures;
        figures.rounds = rounds_;
        std::vector<double> sorted;
        sorted.reserve(rounds_.size());
        for (const PingRound &round : rounds_)
            sorted.push_back(round.roundTripMs);
        std::sort(sorted.begin(), sorted.end());
        figures.pings = int(sorted.size());
        figures.measured = !sorted.empty();
        if (sorted.empty())
            return figures;
        figures.firstAnswerMs = firstAnswerMs_;
        figures.maxMs = sorted.back();
        figures.p99Ms = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
        figures.p50Ms = sorted[sorted.size() / 2];
        figures.over50 =
            int(std::count_if(sorted.begin(), sorted.end(), [](double ms) { return ms > kStallMs; }));
        return figures;
    }

private:
#ifdef NUV_BENCH_XCB_PING
    static xcb_atom_t atom(xcb_connection_t *connection, const char *name)
    {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    }

    double sinceOrigin(Clock::time_point at) const
    {
        return std::chrono::duration<double, std::milli>(at - origin_).count();
    }

    // Whether the wait for the ping under way is over: stopped, and past the
    // time given to finish it.
    bool finishing() const
    {
        return stopping_ && Clock::now() >= finishBy_;
    }

    void run(std::uint32_t window)
    {
        xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
        if (!connection || xcb_connection_has_error(connection)) {
            if (connection)
                xcb_disconnect(connection);
            return;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        // Qt answers on the root window, to the clients that listen for
        // its structure (a window manager listens for its substructure).
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        const xcb_atom_t protocols = atom(connection, "WM_PROTOCOLS");
        const xcb_atom_t ping = atom(connection, "_NET_WM_PING");
        const int fd = xcb_get_file_descriptor(connection);
        std::uint32_t sequence = 0;
        while (!stopping_) {
            ++sequence;
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window;
            event.type = protocols;
            event.data.data32[0] = ping;
            event.data.data32[1] = sequence;
            event.data.data32[2] = window;
            const Clock::time_point sent = Clock::now();
            xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char *>(&event));
            xcb_flush(connection);
            bool answered = false;
            while (!answered && !finishing()) {
                while (xcb_generic_event_t *reply = xcb_poll_for_event(connection)) {
                    if ((reply->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                        const auto *message = reinterpret_cast<xcb_client_message_event_t *>(reply);
                        answered |= message->data.data32[0] == ping && message->data.data32[1] == sequence;
                    }
                    std::free(reply);
                }
                if (!answered) {
                    pollfd wait{fd, POLLIN, 0};
                    ::poll(&wait, 1, 5);
                }
            }
            if (!answered)
                break; // stopped, the ping under way unanswered in time: not counted
            const Clock::time_point answeredAt = Clock::now();
            {
                std::lock_guard lock(mutex_);
                rounds_.push_back({sinceOrigin(sent),
                                   std::chrono::duration<double, std::milli>(answeredAt - sent).count()});
                if (firstAnswerMs_ < 0)
                    firstAnswerMs_ = sinceOrigin(answeredAt);
            }
            std::this_thread::sleep_for(kInterval);
        }
        xcb_disconnect(connection);
    }
#endif

    const Clock::time_point origin_;
    Clock::time_point finishBy_; // written before stopping_ is set
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<PingRound> rounds_;
    double firstAnswerMs_ = -1;
};

} // namespace nuv::bench
