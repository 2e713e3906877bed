// Decoding a WAV recording on a thread of its own.
//
// The worker reads the recording a second at a time and feeds it to a receiver of its
// own; after every second it posts the events and how far it got. The poll hands the
// events to handle_events on the window thread, in order, and holds back only what must
// wait so that the log ends up exactly as if the whole recording had been decoded in one
// go: nothing is shown before the first message, file or loss is found (the "No message
// found" line would have to come first), and notes that belong to the next frame wait for
// it (a frame for another station hides its notes).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>

#include "stationdesk.hpp"
#include "wavfile.hpp"

#include "tonecodec/wavio.hpp"

namespace zelvo::desk {

namespace {

// Samples fed to the recording's receiver at a time (one second).
constexpr std::size_t PIECE = std::size_t(tonecodec::FS);
// Silence after the recording, so that a frame ending right at its end is completed.
constexpr std::size_t TAIL = std::size_t(0.3 * tonecodec::FS);

bool is_note(const DecoderEvent& e) {
    auto k = kind_of(e);
    return k == "fec" || k == "big_file" || k == "packed";
}

bool is_finding(const DecoderEvent& e) {
    auto k = kind_of(e);
    return k == "message" || k == "file" || k == "lost";
}

// The first 12 bytes of a file (fewer when it is shorter); empty when it cannot be read.
std::string file_start(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(12, '\0');
    in.read(head.data(), std::streamsize(head.size()));
    head.resize(std::size_t(std::max<std::streamsize>(in.gcount(), 0)));
    return head;
}

// What the operator reads when a recording cannot be decoded: a sentence about the file,
// then the reader's own text.
std::string wav_problem_text(const std::filesystem::path& path, const std::exception& e) {
    const std::string name = "\u201c" + path.filename().string() + "\u201d";
    std::string situation;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (dynamic_cast<const std::system_error*>(&e)) {
        situation = "The recording " + name + " could not be opened or read.";
    } else if (!ec && size == 0) {
        situation = "The file " + name + " is empty (0 bytes): there is no recording in it to decode.";
    } else if (const std::string head = file_start(path);
               head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0) {
        situation = "The file " + name + " is not a WAV file, so it cannot be decoded. Choose a WAV recording.";
    } else if (dynamic_cast<const InvalidValue*>(&e) ||
               std::string_view(e.what()).find("PCM") != std::string_view::npos) {
        situation = "The WAV file " + name +
                    " stores its sound in a sample format that is not supported. Save it as 8-, 16- or "
                    "32-bit integer PCM and decode it again.";
    } else {
        situation = "The WAV file " + name + " is damaged or too large, so it cannot be decoded.";
    }
    return situation + "\n\n" + e.what();
}

}  // namespace

class FileDecode {
public:
    // One report of the worker: the events of one piece and the share done, or the end.
    struct Step {
        Events events{};
        double done = 0.0;
        bool finished = false;
        std::optional<std::string> read_error{};    // the recording could not be read
        std::optional<std::string> decode_error{};  // the receiver failed
    };

    FileDecode(std::filesystem::path path, std::unique_ptr<Receiver> rx)
        : path_(std::move(path)), base(path_.filename().string()), rx_(std::move(rx)) {
        thread_ = std::thread([this] { run(); });
    }
    ~FileDecode() {
        cancel_ = true;
        if (thread_.joinable()) thread_.join();
    }
    FileDecode(const FileDecode&) = delete;
    FileDecode& operator=(const FileDecode&) = delete;

    Queue<Step> steps;
    const std::filesystem::path path_;
    const std::string base;
    // Window thread only.
    Events held;          // events not handed to the window yet
    bool found = false;   // a message, file or loss was found
    double done = 0.0;
    std::string live;     // the live status the progress stands in front of

private:
    void run() {
        // The recording is read a second at a time while it is decoded, so memory stays
        // flat whatever its length; the pieces are those of reading it whole.
        std::unique_ptr<tonecodec::WavStream> wav;
        try {
            wav = std::make_unique<tonecodec::WavStream>(path_);
        } catch (const std::exception& e) {
            steps.put({.read_error = wav_problem_text(path_, e)});
            return;
        }
        // The recording and its silent tail, fed a second at a time.
        const std::size_t total = wav->size() + TAIL;
        for (std::size_t at = 0; at < total; at += PIECE) {
            if (cancel_) return;
            const std::size_t n = std::min(PIECE, total - at);
            std::vector<float> piece;
            try {
                piece = wav->read(n);
            } catch (const std::exception& e) {
                steps.put({.read_error = wav_problem_text(path_, e)});
                return;
            }
            piece.resize(n, 0.0f);
            try {
                steps.put({.events = rx_->feed(piece), .done = double(at + n) / double(total)});
            } catch (const std::exception& e) {
                steps.put({.decode_error = describe_exception(e)});
                return;
            }
        }
        try {
            // The recording has ended: a frame search still waiting for audio decides now.
            steps.put({.events = rx_->finish(), .done = 1.0});
        } catch (const std::exception& e) {
            steps.put({.decode_error = describe_exception(e)});
            return;
        }
        steps.put({.done = 1.0, .finished = true});
    }

    std::unique_ptr<Receiver> rx_;  // the worker's alone once it runs
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

void App::decode_file() {
    if (_file_decode) {
        log_line("Wait until " + _file_decode->base + " is decoded before decoding another recording.", "note");
        return;
    }
    auto path = dialogs.open_file({.types = {{"WAV audio", {"*.wav"}}, {"All files", {"*.*"}}}});
    if (!path || path->empty()) return;
    // The recording gets a receiver of its own with its default thresholds; the live
    // receiver goes on undisturbed.
    std::unique_ptr<Receiver> rx = opts_.make_receiver ? opts_.make_receiver() : make_auto_receiver();
    auto job = std::make_shared<FileDecode>(std::filesystem::path(*path), std::move(rx));
    job->live = rx_status.str();
    _file_decode = std::move(job);
    if (decode_btn.valid()) decode_btn.configure({"-state", "disabled"});
    _show_rx_status(_file_decode->live);
}

void App::_show_rx_status(const std::string& live) {
    if (!_file_decode) {
        rx_status.set(live);
        return;
    }
    _file_decode->live = live;
    // Whole percent, rounded down and held at 99 until the end is reported: the last
    // piece and the closing search still take time after the audio has all been read.
    const int percent = std::min(99, static_cast<int>(std::floor(_file_decode->done * 100.0)));
    const std::string progress = "Decoding " + _file_decode->base + ": " + std::to_string(percent) + " %";
    // While listening the live status stays in view behind the progress.
    rx_status.set(stream ? progress + "   |   " + live : progress);
}

void App::_decode_collect() {
    if (!_file_decode) return;
    std::shared_ptr<FileDecode> job = _file_decode;
    const std::string source = "   \u2190 " + job->base;
    bool finished = false;
    std::optional<std::string> read_error, decode_error;
    while (auto step = job->steps.try_get()) {
        for (DecoderEvent& e : step->events) {
            job->found = job->found || is_finding(e);
            job->held.push_back(std::move(e));
        }
        job->done = std::max(job->done, step->done);
        read_error = std::move(step->read_error);
        decode_error = std::move(step->decode_error);
        finished = step->finished || read_error || decode_error;
        if (finished) break;
    }
    auto end = [&] {
        _file_decode.reset();  // joins the worker, which has posted its last step
        if (decode_btn.valid()) decode_btn.configure({"-state", "normal"});
        _show_rx_status(job->live);
    };
    if (read_error) {
        // A recording that could not be read to its end: what it gave so far is shown.
        Events rest = std::move(job->held);
        job->held.clear();
        end();
        if (!rest.empty()) handle_events(rest, source);
        dialogs.show_error({.title = "Cannot read file", .text = *read_error});
        return;
    }
    if (finished || decode_error) {
        if (!job->found && !decode_error) log_line("No message found in " + job->base, "note");
        Events rest = std::move(job->held);
        job->held.clear();
        end();
        handle_events(rest, source);
        if (decode_error) log_line("Decoder problem in " + job->base + ": " + *decode_error, "bad");
        return;
    }
    if (job->found) {
        // Everything up to the last event that is not a note; the notes wait for their frame.
        auto cut = job->held.end();
        while (cut != job->held.begin() && is_note(*(cut - 1))) --cut;
        if (cut != job->held.begin()) {
            Events ready(std::make_move_iterator(job->held.begin()), std::make_move_iterator(cut));
            job->held.erase(job->held.begin(), cut);
            handle_events(ready, source);
        }
    }
    _show_rx_status(job->live);
}

}  // namespace zelvo::desk
