// A status line of one text line and a fixed height.
#include "deskstyle.hpp"

namespace zelvo::desk {

using tk::Value;

StatusLine::StatusLine(tk::Interp& tk, const tk::Widget& parent, const tk::Var& text, std::string_view style)
    : tk_(tk), text_(text) {
    frame_ = parent.make("ttk::frame", {}, "status");
    label_ = frame_.make("ttk::label", {"-style", std::string(style), "-anchor", "w"}, "text");
    font_ = tk.call({"ttk::style", "lookup", std::string(style), "-font"}).str();
    if (font_.empty()) font_ = "TkDefaultFont";
    const int line = int(tk.call({"font", "metrics", font_, "-linespace"}).to_int());
    // The frame asks for one line of height and no width of its own: the text never
    // changes the size of what holds it.
    frame_.configure({"-height", line + 2, "-width", 1});
    frame_.tcl({"pack", "propagate", frame_, 0});
    label_.pack({"-fill", "both", "-expand", 1});
    trace_ = text_.on_write([this] { refresh(); });
    resized_ = tk.bind(frame_.path(), "<Configure>", [this](const tk::Event&) { refresh(); });
    refresh();
}

void StatusLine::refresh() {
    try {
        std::u32string text = utf8_decode(text_.str());
        for (char32_t& c : text)
            if (c == U'\n' || c == U'\r' || c == U'\t') c = U' ';
        const int width = frame_.winfo_int("width");
        auto fits = [&](const std::u32string& s) {
            return tk_.call({"font", "measure", font_, utf8_encode(s)}).to_int() <= width;
        };
        if (width > 1 && !fits(text)) {
            // The longest start of the text that fits with "…" after it.
            std::size_t lo = 0, hi = text.size();
            while (lo < hi) {
                std::size_t mid = (lo + hi + 1) / 2;
                if (fits(text.substr(0, mid) + U"\u2026")) lo = mid;
                else hi = mid - 1;
            }
            text = text.substr(0, lo) + U"\u2026";
        }
        label_.configure({"-text", utf8_encode(text)});
    } catch (const tk::TclError&) {
        // The line is being destroyed.
    }
}

std::string StatusLine::shown() const { return label_.cget("-text").str(); }

}  // namespace zelvo::desk
