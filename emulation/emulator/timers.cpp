// SPDX-License-Identifier: MIT
#include "timers.h"

#include <sys/timerfd.h>
#include <unistd.h>

namespace testdevice {

namespace {

struct TimerSource {
    GSource source;
    int timer;
};


gboolean runChange(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void freeChange(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

GSource* timerSource(gint64 readyTime)
{
    static GSourceFuncs funcs = {
        nullptr, nullptr, [](GSource*, GSourceFunc callback, gpointer data) { return callback(data); },
        [](GSource* source) { close(reinterpret_cast<TimerSource*>(source)->timer); }, nullptr, nullptr};
    GSource* source = g_source_new(&funcs, sizeof(TimerSource));
    auto* timer = reinterpret_cast<TimerSource*>(source);
    timer->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer->timer >= 0) {
        const itimerspec at{{0, 0}, {readyTime / G_USEC_PER_SEC, readyTime % G_USEC_PER_SEC * 1000}};
        timerfd_settime(timer->timer, TFD_TIMER_ABSTIME, &at, nullptr);
        g_source_add_unix_fd(source, timer->timer, G_IO_IN);
    }
    // Without a timerfd the ready time alone still fires it, only later.
    g_source_set_ready_time(source, readyTime);
    return source;
}

void runLater(GMainContext* context, std::chrono::milliseconds delay, std::function<void()> change)
{
    GSource* timeout = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(timeout, runChange, new std::function<void()>(std::move(change)), freeChange);
    g_source_attach(timeout, context);
    g_source_unref(timeout);
}

} // namespace testdevice
