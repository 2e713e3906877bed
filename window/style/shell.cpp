// Desktop-shell integration: splash picture, window icons, browser pages. The Windows
// console, taskbar identity and DPI calls have no counterpart here.
#include "deskstyle.hpp"

#include "sitelink.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <system_error>


namespace zelvo::desk {

using tk::Value;

std::filesystem::path module_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&module_dir), &info) && info.dli_fname) {
        std::error_code ec;
        std::filesystem::path lib = std::filesystem::canonical(info.dli_fname, ec);
        if (!ec) return lib.parent_path();
    }
    return std::filesystem::current_path();
}

void hide_console() {}

void set_app_id() {}

void show_splash(tk::Interp& tk, double seconds, const std::filesystem::path& folder) {
    const std::filesystem::path picture = folder / SPLASH_PNG;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(picture, ec)) return;
    tk::Widget splash;
    try {
        tk::Image image = tk.photo_from_file(picture.string());
        if (image.width() < 400) image = tk.photo_zoomed(image, 2);
        splash = tk.make("toplevel", tk.root(), {}, "splash");
        splash.tcl({"wm", "overrideredirect", splash, 1});
        splash.tcl({"wm", "attributes", splash, "-topmost", 1});
        tk::Widget frame = splash.make("frame", {"-background", "#202020", "-padx", 2, "-pady", 2});
        frame.pack();
        tk::Widget label = frame.make("label", {"-image", image, "-borderwidth", 0, "-background", "#ffffff"});
        label.pack();
        tk.update_idletasks();
        const int w = splash.winfo_int("reqwidth"), h = splash.winfo_int("reqheight");
        const long long x = floor_div(splash.winfo_int("screenwidth") - w, 2);
        const long long y = floor_div(splash.winfo_int("screenheight") - h, 2);
        // Tk wants "+-51" for a negative offset from the left or top edge.
        splash.tcl({"wm", "geometry", splash,
                    std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                        std::to_string(y)});
        tk.update();
        const int ms = static_cast<int>(trunc_int(seconds * 1000.0));
        tk.after(ms, [splash] {
            try {
                if (splash.exists()) splash.destroy();
            } catch (const tk::TclError&) {
            }
        });
        // The picture stays alive with this frame until the splash is gone.
        tk.wait_window(splash);
    } catch (const tk::TclError&) {
        try {
            if (splash.valid() && splash.exists()) splash.destroy();
        } catch (const tk::TclError&) {
        }
    }
}

void set_app_icon(tk::Interp& tk, const std::filesystem::path& folder) {
    try {
        tk.call({"wm", "iconbitmap", ".", "-default", (folder / ICON_ICO).string()});
        return;  // the toolkit took the icon file
    } catch (const tk::TclError&) {
    }
    try {
        // The picture belongs to the interpreter from here on: windows keep showing it.
        std::string name = tk.unique_name("icon");
        tk.call({"image", "create", "photo", name, "-file", (folder / ICON_PNG).string()});
        tk.call({"wm", "iconphoto", ".", "-default", name});
    } catch (const tk::TclError&) {
        // No icon file the toolkit reads: the default icon stays.
    }
}

bool open_browser(const std::string& url) { return sitelink::open_in_browser(url); }

}  // namespace zelvo::desk
