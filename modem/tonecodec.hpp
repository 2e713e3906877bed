// tonecodec: the tone modem of ZELVO.
//
// The modem core: the speed profiles and module constants, text, path and byte symbol
// coding with their checksums, the whitening scrambler, and the frame layouts (text,
// file, server-path, direct-message, station-identification and extended frames).
// The transmission audio: tone synthesis, keying and end tones, callsign and website
// clips, WAV files, the burst layout under a radio time-out, the builders of a
// transmission and its air-time estimate. The receiver: one Decoder per speed profile,
// the multi-speed AutoDecoder and whole-recording decoding. No sound devices, windows or
// network.
//
// Namespace zelvo::tonecodec. Symbols are ints; a received symbol that may be unreadable
// is a std::optional<int> (RxSymbol). Operator-facing failures throw zelvo::InvalidValue
// with one sentence; broken internal promises throw zelvo::InternalError.
#pragma once

#include "tonecodec/constants.hpp"
#include "tonecodec/profiles.hpp"
#include "tonecodec/text.hpp"
#include "tonecodec/coding.hpp"
#include "tonecodec/frames.hpp"
#include "tonecodec/station.hpp"
#include "tonecodec/synth.hpp"
#include "tonecodec/wavio.hpp"
#include "tonecodec/clips.hpp"
#include "tonecodec/airtime.hpp"
#include "tonecodec/transmit.hpp"
#include "tonecodec/events.hpp"
#include "tonecodec/decoder.hpp"
#include "tonecodec/receiver.hpp"
