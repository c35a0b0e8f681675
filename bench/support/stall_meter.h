#pragma once

// The longest gap between two turns of this thread's event loop while it
// runs: a 1 ms timer notes when it fires, and a turn that comes late shows
// how long the loop was busy. Seen from inside; window_ping.h sees the same
// from outside, as a window manager does.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace nuv::bench {

class StallMeter : public QObject {
public:
    StallMeter()
    {
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (last_ > 0 && now - last_ > longest_) {
                longest_ = now - last_;
                longestEnd_ = now;
            }
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    double longestMs() const { return double(longest_) / 1e6; }
    // When the longest stall began, in ms since the meter started.
    double longestAtMs() const { return double(longestEnd_ - longest_) / 1e6; }
    double nowMs() const { return double(clock_.nsecsElapsed()) / 1e6; }
    void restart()
    {
        longest_ = 0;
        last_ = clock_.nsecsElapsed();
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    qint64 longestEnd_ = 0;
};

} // namespace nuv::bench
