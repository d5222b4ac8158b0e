// Local mode's window: opens the GTK shell on the start URL and runs the
// event loop until the window closes, a signal arrives or the server stops.
#pragma once
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

namespace mirvel::desktop::gtk {

struct WindowRun {
    std::string url;
    std::string title;
    std::function<bool()> keep_running;  // polled every 200 ms
    std::filesystem::path backup_dir;    // the backup folder in use
    std::vector<std::string> arguments;  // to restart with after an update
};

// gtk_init_check: false without a usable display.
bool display_available();
// Returns 0 on every end, so that the caller tears down in order.
int run_window(const WindowRun& run);
// Runs `task` on the GTK main thread, later (the updater's poster).
void post_main(std::function<void()> task);

} // namespace mirvel::desktop::gtk
