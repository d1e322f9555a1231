// SPDX-License-Identifier: MIT
#include "reports/report_plot.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "texts.h"

namespace vusbprobe {

namespace {

// Draws one SVG page with a block of two panels for each board that made at least one echo
// exchange, or a single message when none did. plotSvg picks the boards, stacks their blocks
// downwards and has percentilePanel and ratePanel turn an echo result into a Panel in data units.
// drawPanel alone maps those units to page positions, so the builders know nothing of pixels
// except each panel's left edge. roundAxis sets the scales for both, and its top must stay above
// zero because drawPanel divides by it.
constexpr double WIDTH = 960;
constexpr double BLOCK_HEIGHT = 360;
constexpr double PANEL_WIDTH = 380, PANEL_HEIGHT = 240;
// The panels span 90 to 470 and 560 to 940 of the 960 wide page. The 90 units free to the left of
// each hold its tick labels and the rotated title, which sits 55 left of the frame.
constexpr double LEFT_PANEL_X = 90, RIGHT_PANEL_X = 560, PANEL_Y = 60;
// Percentiles on a log scale of 1 / (1 - p): 0%, 90%, 99%, 99.9%, 99.99%.
constexpr double PERCENTILE_DECADES = 4;
// 50 steps per decade; both ends are sampled, so the curve has 201 points.
constexpr int PERCENTILE_POINTS = 200;

// UTF-8 text for an SVG element or attribute; device texts go through printable() first.
std::string xmlText(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // Each input character is looked at once, so the & of an entity just added is not escaped
        // again. Apostrophes pass unchanged, so attributes must be written in double quotes.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string number(double value)
{
    return format("%.2f", value);
}

// The top of an axis: the smallest round number at or above `value` (1, 2, 2.5, 4, 5, 6 or 8
// times a power of ten), and the number of ticks of a round size up to it.
struct Axis {
    double top;
    int ticks;
};

// For 37 the decade is 10; the tops 10, 20 and 25 are too small, so 40 with 4 ticks is returned,
// one tick every 10.
Axis roundAxis(double value)
{
    // The logarithm needs a positive value; an all-zero curve gets an axis from 0 to 1.
    if (value <= 0)
        return {1, 5};
    const double decade = std::pow(10, std::floor(std::log10(value)));
    const Axis tops[] = {{1, 5}, {2, 4}, {2.5, 5}, {4, 4}, {5, 5}, {6, 6}, {8, 4}, {10, 5}};
    for (const Axis& axis : tops) {
        // The tolerance keeps a value that rounding left a hair above a round number, such as
        // 5.000000001, from jumping to the next top.
        if (axis.top * decade >= value * (1 - 1e-9))
            return {axis.top * decade, axis.ticks};
    }
    return {10 * decade, 5};
}

std::string tickLabel(double value)
{
    return format("%g", value);
}

struct Point {
    double x, y;
};

// One panel: a frame, ticks on both axes, axis titles, and the curve through `points` (in the
// panel's units); the x axis from `xMin` to `xMax`, the y axis from 0 to `yTop`.
struct Panel {
    const char* kind;
    // Already a page position, unlike the limits, ticks and points below, which are in data units.
    double left;
    std::string xTitle, yTitle;
    // These must differ, because drawPanel divides by their distance.
    double xMin, xMax;
    Axis y;
    // Position and label are kept apart so that the log axis can show "99%" at position 2.
    std::vector<std::pair<double, std::string>> xTicks;
    std::vector<Point> points;
};

void drawPanel(std::ostringstream& svg, const Panel& panel, double top)
{
    const double bottom = top + PANEL_HEIGHT, right = panel.left + PANEL_WIDTH;
    const auto x = [&](double value) {
        return panel.left + (value - panel.xMin) / (panel.xMax - panel.xMin) * PANEL_WIDTH;
    };
    // SVG's y grows downwards, so values are subtracted from the bottom edge: half of the axis top
    // lands 120 above it.
    const auto y = [&](double value) { return bottom - value / panel.y.top * PANEL_HEIGHT; };
    svg << "<g class=\"panel " << panel.kind << "\">\n";
    svg << "<rect class=\"frame\" x=\"" << number(panel.left) << "\" y=\"" << number(top) << "\" width=\""
        << number(PANEL_WIDTH) << "\" height=\"" << number(PANEL_HEIGHT)
        << "\" fill=\"white\" stroke=\"black\"/>\n";
    svg << "<g class=\"x-axis\" font-size=\"11\" text-anchor=\"middle\">\n";
    // Grid lines are written before the curve, since later SVG elements paint over earlier ones.
    for (const auto& [value, label] : panel.xTicks) {
        svg << "<line x1=\"" << number(x(value)) << "\" y1=\"" << number(top) << "\" x2=\"" << number(x(value))
            << "\" y2=\"" << number(bottom + 4) << "\" stroke=\"#ccc\"/>\n";
        svg << "<text class=\"tick\" x=\"" << number(x(value)) << "\" y=\"" << number(bottom + 16) << "\">"
            << xmlText(label) << "</text>\n";
    }
    svg << "<text class=\"title\" x=\"" << number(panel.left + PANEL_WIDTH / 2) << "\" y=\"" << number(bottom + 36)
        << "\" font-size=\"13\">" << xmlText(panel.xTitle) << "</text>\n</g>\n";
    svg << "<g class=\"y-axis\" font-size=\"11\" text-anchor=\"end\">\n";
    for (int i = 0; i <= panel.y.ticks; ++i) {
        // Computed from i each time rather than by adding a step, so rounding errors do not build
        // up towards the top tick.
        const double value = panel.y.top * i / panel.y.ticks;
        svg << "<line x1=\"" << number(panel.left - 4) << "\" y1=\"" << number(y(value)) << "\" x2=\""
            << number(right) << "\" y2=\"" << number(y(value)) << "\" stroke=\"#ccc\"/>\n";
        svg << "<text class=\"tick\" x=\"" << number(panel.left - 7) << "\" y=\"" << number(y(value) + 4) << "\">"
            << tickLabel(value) << "</text>\n";
    }
    const double middle = top + PANEL_HEIGHT / 2;
    svg << "<text class=\"title\" x=\"" << number(panel.left - 55) << "\" y=\"" << number(middle)
        << "\" font-size=\"13\" text-anchor=\"middle\" transform=\"rotate(-90 " << number(panel.left - 55) << ' '
        << number(middle) << ")\">" << xmlText(panel.yTitle) << "</text>\n</g>\n";
    svg << "<polyline class=\"curve\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"2\" points=\"";
    for (const Point& point : panel.points)
        svg << number(x(point.x)) << ',' << number(y(point.y)) << ' ';
    svg << "\"/>\n";
    // Single points would not show as a line.
    if (panel.points.size() <= 60) {
        // The percentile curve has 201 points, so only a rate curve of at most 60 intervals gets
        // dots.
        for (const Point& point : panel.points)
            svg << "<circle cx=\"" << number(x(point.x)) << "\" cy=\"" << number(y(point.y))
                << "\" r=\"2.5\" fill=\"#1f5fa8\"/>\n";
    }
    svg << "</g>\n";
}

// The x value is the number of decades d in p = 1 - 10^-d, which gives the slowest 1% and the
// slowest 0.01% as much room as the first 90%.
Panel percentilePanel(const LatencyHistogram& latency)
{
    Panel panel{"percentile", LEFT_PANEL_X, "percentile (log scale)", "", 0, PERCENTILE_DECADES, {}, {}, {}};
    double highest = 0;
    for (int i = 0; i <= PERCENTILE_DECADES; ++i) {
        // One label per whole decade, 0 to 4: a change of PERCENTILE_DECADES needs a matching
        // change here, or the index runs past the end.
        static const char* const labels[] = {"0%", "90%", "99%", "99.9%", "99.99%"};
        panel.xTicks.emplace_back(i, labels[i]);
    }
    for (int i = 0; i <= PERCENTILE_POINTS; ++i) {
        // Point 100 gives 4 * 100 / 200 = 2 decades, hence quantile(0.99).
        const double decades = PERCENTILE_DECADES * i / PERCENTILE_POINTS;
        const double nanoseconds = static_cast<double>(latency.quantile(1 - std::pow(10, -decades)));
        panel.points.push_back({decades, nanoseconds});
        highest = std::max(highest, nanoseconds);
    }
    // In the unit that keeps the ticks' numbers short: a stalled transfer takes seconds.
    const struct {
        const char* title;
        double nanoseconds;
    } units[] = {{"latency (µs)", 1e3}, {"latency (ms)", 1e6}, {"latency (s)", 1e9}};
    std::size_t unit = 0;
    // Moves on once the highest value reaches 10000 of the current unit: 9 ms stays 9000 µs, while
    // 10 ms is shown in ms. The last unit has no limit.
    while (unit + 1 < std::size(units) && highest >= 1e4 * units[unit].nanoseconds)
        ++unit;
    panel.yTitle = units[unit].title;
    for (Point& point : panel.points)
        point.y /= units[unit].nanoseconds;
    panel.y = roundAxis(highest / units[unit].nanoseconds);
    return panel;
}

Panel ratePanel(const EchoResult& echo)
{
    // A run of a --duration overshoots it by the last exchange: not worth a longer axis, unless
    // the last interval is so short that its middle lies past the run's 99 %.
    const double lastMiddle = echo.intervals.empty()
                                  ? 0
                                  : echo.intervals.back().startSeconds + echo.intervals.back().seconds / 2;
    // A 10 s run that ended at 10.05 s gives 9.95 and an axis to 10, where 10.05 itself would give
    // 20. The 0.99e-3 keeps the axis at 1 ms or more, so a run of no length does not cause a
    // division by zero.
    const Axis time = roundAxis(std::max({echo.seconds * 0.99, 0.99e-3, lastMiddle}));
    Panel panel{"rate", RIGHT_PANEL_X, "time (s)", "rate (exchanges/s)", 0, time.top, {}, {}, {}};
    for (int i = 0; i <= time.ticks; ++i)
        panel.xTicks.emplace_back(time.top * i / time.ticks, tickLabel(time.top * i / time.ticks));
    // Each interval's rate at its middle.
    double highest = 0;
    for (const EchoInterval& interval : echo.intervals) {
        // An interval from 2 s to 3 s is drawn at 2.5 s.
        panel.points.push_back({interval.startSeconds + interval.seconds / 2, interval.ratePerSecond()});
        highest = std::max(highest, interval.ratePerSecond());
    }
    panel.y = roundAxis(highest);
    return panel;
}

} // namespace

std::string plotSvg(const RunResult& run, const std::string& command)
{
    // Pointers into run.devices, valid while the caller's run is unchanged.
    std::vector<const DeviceResult*> boards;
    for (const DeviceResult& device : run.devices) {
        if (device.echo && device.echo->exchanges > 0)
            boards.push_back(&device);
    }
    // At least one block high, to leave room for the message when there are no boards.
    const double height = BLOCK_HEIGHT * static_cast<double>(std::max<std::size_t>(boards.size(), 1));
    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << number(WIDTH) << "\" height=\""
        << number(height) << "\" viewBox=\"0 0 " << number(WIDTH) << ' ' << number(height)
        << "\" font-family=\"sans-serif\">\n";
    svg << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    if (boards.empty())
        svg << "<text x=\"" << number(WIDTH / 2) << "\" y=\"" << number(BLOCK_HEIGHT / 2)
            << "\" text-anchor=\"middle\" font-size=\"16\">no echo exchanges to plot</text>\n";
    double top = 0;
    for (const DeviceResult* device : boards) {
        const EchoResult& echo = *device->echo;
        // printable() comes first and xmlText() last, at each place of output, so that the markup
        // characters are escaped exactly once.
        const std::string port = printable(device->device.port), node = printable(device->device.node);
        svg << "<g class=\"board\" data-port=\"" << xmlText(port) << "\" data-node=\"" << xmlText(node) << "\">\n";
        svg << "<text class=\"board-title\" x=\"" << number(WIDTH / 2) << "\" y=\"" << number(top + 30)
            << "\" text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\">"
            << xmlText("vusbprobe " + command + ", " + (port.empty() ? "unknown port" : "port " + port) + " (" + node +
                       "): " +
                       std::to_string(echo.exchanges) + " exchanges, seed " + std::to_string(device->seed))
            << "</text>\n";
        drawPanel(svg, percentilePanel(echo.latency), top + PANEL_Y);
        drawPanel(svg, ratePanel(echo), top + PANEL_Y);
        svg << "</g>\n";
        // The next board's block starts below this one; the page height above counts on the same
        // step.
        top += BLOCK_HEIGHT;
    }
    svg << "</svg>\n";
    return svg.str();
}

} // namespace vusbprobe
