/*
 * Controls and observes the test's virtual X display through the xdotool, xwininfo and ImageMagick
 * import commands. Display starts an Xvfb and notes the windows already visible at that moment.
 * Window queries leave those windows out, so only the app's windows count. Screen grabs are raw
 * 8-bit RGB of the root window held in an Image. An Image can be cropped to a window's geometry
 * and searched for pixels near a colour.
 */
#include "desktop.hpp"


#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace e2e {

Rgb Image::at(int x, int y) const {
    // Row-major, three bytes per pixel, with no bounds check: with width 4, pixel (1, 2) starts at
    // byte (2 * 4 + 1) * 3 = 27.
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
}

Image Image::crop(const Rect& area) const {
    Image out;
    // The area is clipped to the image first: with width 100, an area at x = -10 and 30 wide gives
    // x0 = 0, x1 = 20, a crop 20 wide.
    const int x0 = std::clamp(area.x, 0, width), y0 = std::clamp(area.y, 0, height);
    const int x1 = std::clamp(area.x + area.width, 0, width), y1 = std::clamp(area.y + area.height, 0, height);
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.rgb.reserve(static_cast<std::size_t>(out.width) * out.height * 3);
    for (int y = y0; y < y1; ++y) {
        auto row = rgb.begin() + (static_cast<std::ptrdiff_t>(y) * width + x0) * 3;
        out.rgb.insert(out.rgb.end(), row, row + static_cast<std::ptrdiff_t>(out.width) * 3);
    }
    return out;
}

Image::Region Image::find(Rgb colour, int tolerance) const {
    Region region;
    // These start out of range, so the first match sets all four bounds.
    int min_x = width, min_y = height, max_x = -1, max_y = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Rgb p = at(x, y);
            // Every channel must be within `tolerance`; with tolerance 0 only the exact colour
            // counts.
            if (std::abs(p.r - colour.r) > tolerance || std::abs(p.g - colour.g) > tolerance ||
                std::abs(p.b - colour.b) > tolerance)
                continue;
            ++region.count;
            min_x = std::min(min_x, x);
            min_y = std::min(min_y, y);
            max_x = std::max(max_x, x);
            max_y = std::max(max_y, y);
        }
    }
    // With no match, bounds keep their defaults and only count tells that nothing was found.
    if (region.count) region.bounds = {min_x, min_y, max_x - min_x + 1, max_y - min_y + 1};
    return region;
}

Display::Display(const std::filesystem::path& log_dir) : xvfb_(log_dir / "xvfb.log"), name_(xvfb_.display()) {
    // Taken before the app starts, so these windows are the display's own (the root and anything
    // Xvfb shows) and are excluded from later searches.
    own_windows_ = all_visible_windows();
}

Environment Display::env() const { return {{"DISPLAY", name_}}; }

CommandResult Display::xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    return run_command(args, env(), 10s);
}

namespace {

// One decimal id per line, blank lines skipped; a line that is not a number makes stoul throw.
std::vector<WindowId> parse_ids(const std::string& text) {
    std::vector<WindowId> ids;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) ids.push_back(std::stoul(line));
    return ids;
}

}  // namespace

std::vector<WindowId> Display::find_windows(pid_t pid, const std::string& name) const {
    // --all makes a window match both the pid and the name pattern, not either one.
    return parse_ids(xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", name}).out);
}

std::vector<WindowId> Display::all_visible_windows() const {
    auto ids = parse_ids(xdotool({"search", "--onlyvisible", "--name", ".*"}).out);
    // The pattern ".*" matches every named visible window.
    std::erase_if(ids, [&](WindowId id) { return std::find(own_windows_.begin(), own_windows_.end(), id) != own_windows_.end(); });
    return ids;
}

std::optional<WindowId> Display::wait_for_window(pid_t pid, const std::string& name,
                                                 std::chrono::milliseconds timeout) const {
    std::optional<WindowId> found;
    wait_until([&] {
        auto ids = find_windows(pid, name);
        if (!ids.empty()) found = ids.front();
        return found.has_value();
    }, timeout, 200ms);
    return found;
}

Rect Display::geometry(WindowId window) const {
    auto result = xdotool({"getwindowgeometry", "--shell", std::to_string(window)});
    Rect rect;
    std::istringstream lines(result.out);
    // The --shell output is KEY=value lines; any key that does not appear leaves that field at
    // Rect's default.
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = line.substr(0, eq);
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") rect.x = value;
        else if (key == "Y") rect.y = value;
        else if (key == "WIDTH") rect.width = value;
        else if (key == "HEIGHT") rect.height = value;
    }
    return rect;
}

std::string Display::window_name(WindowId window) const {
    auto name = xdotool({"getwindowname", std::to_string(window)}).out;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

bool Display::viewable(WindowId window) const {
    auto info = run_command({"xwininfo", "-id", std::to_string(window)}, env(), 10s);
    return info.status == 0 && info.out.find("Map State: IsViewable") != std::string::npos;
}

// Minimising alone may leave the window mapped under Xvfb without a window manager, so the window
// is also unmapped. The call succeeds only once xwininfo no longer reports it viewable, within 5
// s.
bool Display::minimise(WindowId window) const {
    xdotool({"windowminimize", std::to_string(window)});
    xdotool({"windowunmap", std::to_string(window)});
    return wait_until([&] { return !viewable(window); }, 5s);
}

std::optional<WindowId> Display::focused_window() const {
    auto focus = xdotool({"getwindowfocus", "-f"});
    auto ids = focus.status == 0 ? parse_ids(focus.out) : std::vector<WindowId>{};
    // xdotool names PointerRoot 1 and the root window by its id.
    if (ids.size() != 1 || ids[0] <= 1) return std::nullopt;
    // The focus resting on a window the display already showed counts as no app focus.
    if (std::find(own_windows_.begin(), own_windows_.end(), ids[0]) != own_windows_.end()) return std::nullopt;
    return ids[0];
}

Image Display::grab() const {
    // The display is named on the command line, so no environment is passed; raw output must be
    // exactly width × height × 3 bytes, e.g. 24 bytes for a 4 × 2 screen, or the grab throws.
    auto result = run_command({"import", "-display", name_, "-window", "root", "-depth", "8", "rgb:-"}, {}, 30s);
    Image image;
    image.width = width;
    image.height = height;
    if (result.status != 0 || result.out.size() != static_cast<std::size_t>(width) * height * 3)
        throw std::runtime_error("screen grab failed: " + result.err);
    image.rgb.assign(result.out.begin(), result.out.end());
    return image;
}

// A window partly off-screen is clipped by crop to the part on the screen.
Image Display::grab(WindowId window) const { return grab().crop(geometry(window)); }

void Display::save_screenshot(const std::filesystem::path& png) const {
    std::filesystem::create_directories(png.parent_path());
    // A failed screenshot is not reported; the caller gets no sign of it.
    run_command({"import", "-display", name_, "-window", "root", png.string()}, {}, 30s);
}

void Display::click(int x, int y) const {
    // --sync waits until the pointer has reached the spot before clicking, so the click lands
    // where asked.
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

void Display::key(const std::string& keys) const { xdotool({"key", keys}); }

}  // namespace e2e
