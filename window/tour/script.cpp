// The tour's script: what each step shows and says.
#include "walkthrough.hpp"

namespace zelvo::walkthrough {

// Builds the default script on the first call, as a function-local static, and returns that same
// object on every later call; Tour uses it when given an empty script. Each entry holds a title, a
// notebook tab given by position, an optional target, a body and a tip. A tab of nullopt keeps
// whatever tab the previous step selected, and an empty tip shows no tip line. "labelframe" and
// "button" targets match a control whose caption starts with the given text, ignoring case and
// outer spaces.
const std::vector<TourStep>& steps() {
    static const std::vector<TourStep> script = {
        {"Welcome to ZELVO", 0, std::nullopt,
         "ZELVO sends text and files over an ordinary voice radio as audio tones, and receives them again. This "
         "tour takes about three minutes: it will switch tabs for you and circle each thing it explains. Nothing "
         "is sent or played while it runs.\n\nUse Next and Back (or the arrow keys). Esc leaves the tour. You can "
         "replay it any time with the Tutorial button at the bottom of the window.",
         "Everything is explained once here; after that the program stays out of your way."},
        {"Your callsign", 0, TourTarget{"labelframe", "Station"},
         "Type your callsign here. It is sent with every transmission and on its own with the Send callsign "
         "button. \"Send in Morse code\" changes how a callsign is sent when it is voice or Morse instead of data.",
         "Leave it blank to send no callsign; the window will tell you when a transmission has none."},
        {"What to send", 0, TourTarget{"labelframe", "Message"},
         "Choose Text or File. Text is typed in the box; capitals and symbols cost an extra tone each, so plain "
         "lower case is fastest. For a File, press Browse and pick one. Below the box you see the time it will "
         "take on air.\n\n\"Direct message to\" addresses the message to one callsign: other ZELVO programs hide "
         "it and say that it was for somebody else. It is a label, not encryption.",
         "Long files take a long time. The time estimate updates as you change speed, error correction and "
         "compression."},
        {"Transmit", 0, TourTarget{"button", "Transmit"},
         "Plays the tones through your sound output (into your radio's microphone or data input). A VOX radio "
         "needs the keying tone at the start; PTT is not controlled by the program. Stop cancels. Save WAV\u2026 "
         "writes the audio to a file instead, which is handy for testing without a radio.",
         "Test first: Save WAV\u2026, then on the Receive tab press Decode WAV file\u2026 and open it."},
        {"Receiving", 1, TourTarget{"labelframe", "Input"},
         "Pick your sound input (the radio's speaker or data output), press Start listening, and the program "
         "decodes every speed at once; you never choose one here. The bar shows the input level: keep it moving "
         "but not CLIPPING.\n\nSensitivity decides how readily it starts on a signal. Too high and it can start "
         "on voice or noise; lower it if you see false starts.",
         "The line under the log shows how close the best speed came to a start signal."},
        {"The log", 1, TourTarget{"attr", "log"},
         "Messages and files appear here as they arrive. A good message is shown as text; a file asks where to "
         "save it. \"X is sending you a message\" names who is transmitting when they send their callsign as "
         "data. \"Error correction repaired\" tells you the signal had damage that was fixed.",
         "Decode WAV file\u2026 reads a recording; Clear empties this log."},
        {"Servers", 2, TourTarget{"labelframe", "To the server"},
         "A server is a program on another computer listening on a frequency. Type a path (for example ping), "
         "send text or a file, and it answers: \"ping\" gets \"pong\". This tab keeps listening after it sends "
         "so the reply is heard.",
         "answerbox is a starting point if you want to run your own."},
        {"Server 2.0: a connection", 3, TourTarget{"labelframe", "Connection"},
         "Server 2.0 is a TCP-style connection between two ZELVO stations: a handshake, numbered bytes, "
         "acknowledgements, automatic repeats of anything lost, and a closing handshake. Type a callsign and a "
         "port and press Connect, or tick \"Accept connections\" to be the server. What you type in the Stream "
         "box arrives complete and in order, and \"Echo back\" makes your station repeat what it receives.\n\n"
         "Each piece (a segment) is one short transmission, so a conversation is slow by design.",
         "Not tested over the air yet (simulation only). Both stations need this version. Nothing is sent until "
         "you press Connect, send something, or accept a connection."},
        {"Map", 4, TourTarget{"attr", "map_view"},
         "Red dot: you (set your location on the Settings tab). Blue dots: stations that sent their location "
         "with their callsign, with a line to each. Click a dot for its callsign and when it was heard; a pale "
         "dot is an earlier position. Drag to pan, wheel to zoom.",
         std::string("\"Show map tiles\" downloads street maps from ") + TILE_DOMAIN +
             " only while this tab is open. Untick it for a plain grid."},
        {"Notifications", 5, TourTarget{"scope"},
         "Messages from the site owner (new versions, notes). The program asks the site for them at start and "
         "now and then; nothing about you is sent with that request. Settings has a switch for the automatic "
         "check.",
         ""},
        {"Feedback: a chat with the author", 6, TourTarget{"scope"},
         "Press New feedback\u2026 to write a bug report or idea. When the author answers, the answer shows up "
         "here and you can reply, like a small chat. The program checks only when you open this tab or press "
         "Check for replies, never in the background, and only for feedback you sent from this program.",
         "Leave a contact address or just check back here later: replies can only reach you through this tab or "
         "the contact address you typed."},
        {"Settings: radio and sound", 7, TourTarget{"labelframe", "Radio and sound"},
         "Output device and level: the level should drive your radio's input without distortion. The lead-in "
         "waits a moment before the tones; the keying tone wakes a VOX radio before the data starts.",
         "Set the output level so the radio's own deviation is not overdriven; a clean medium level beats a loud "
         "one."},
        {"Speed, error correction, compression", 7, TourTarget{"labelframe", "Speed and reliability"},
         "Speed: Fast is the default; Extra fast and faster need a cleaner path; Normal is steadier; Slow, Super "
         "slow and Slowest (1/2, 1/4, 1/8 of Normal) are for rough conditions.\n\nError correction adds repair "
         "data so damaged tones can be fixed (Low costs 7 % time, Maximum doubles it).\n\nCompression makes the "
         "transmission shorter: Lossless is exact and used only if it helps; Lossy simplifies text, images and "
         "audio first.\n\nGap and Radio time-out must match your radio (many stop transmitting after 180 s).",
         "Weak or noisy? Try a slow speed with Low or Medium error correction. Clean path and a big file? Fast or "
         "Extra fast with Lossless."},
        {"Station ID", 7, TourTarget{"labelframe", "Station ID"},
         "\"New\" sends your callsign as data at the start and end of every transmission (other programs show it "
         "as \"is sending you a message\"). \"Legacy\" speaks it or sends Morse with a ten-minute timer. You "
         "decide when and how often you identify.",
         ""},
        {"Location", 7, TourTarget{"labelframe", "Location"},
         "A location is required to transmit. Your neighbourhood (a grid square, also called a Maidenhead "
         "locator) is sent next to your callsign over the radio so others can see you on their map; choose how "
         "coarse it is with Precision. It is never sent to the website.",
         "Choose a coarser precision (district or region) if you prefer."},
        {"Updates and privacy", 7, TourTarget{"labelframe", "Updates and privacy"},
         "Check for updates, switch the automatic check off, read the privacy policy or the protocol "
         "description. Updates always ask before installing.",
         ""},
        {"The callsign bar", std::nullopt, TourTarget{"button", "Send callsign"},
         "Under every tab: Send callsign transmits just your callsign. The timer shows the time since your last "
         "one and flashes from 9:30 so you can identify in time; Auto callsign sends it by itself when the "
         "channel is clear.",
         "Closing the window can send your callsign first once the channel is quiet."},
        {"Replay the tour", std::nullopt, TourTarget{"button", "Tutorial"},
         "This button starts the tour again whenever you like. Feedback next to it sends a note to the "
         "developer, only when you press Send.",
         ""},
        {"Tips and tricks", 0, std::nullopt,
         "- Test without a radio: Save WAV\u2026 then Decode WAV file\u2026.\n- Both ends need the same version or "
         "newer; older programs do not hear Slow modes or read compressed files.\n- Short messages are usually "
         "sent as typed; compression pays on long text and files.\n- \"Save what I hear\" (Receive) records "
         "everything for debugging.\n- If a receiver misses the start, raise Sensitivity or the output level; if "
         "it hears voice as data, lower Sensitivity.\n- A lossy mode changes what the other side receives; use "
         "Lossless when it must be exact.",
         "That is everything. Press Finish, then try a short message at Fast with no options changed."},
    };
    // An "attr" target asks the host for a named control, "scope" stands for the whole current
    // tab, and a step with no target gets a centred card and no hole. Tour::show ignores a tab
    // position past the last tab.
    return script;
}

}  // namespace zelvo::walkthrough
