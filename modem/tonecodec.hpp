// tonecodec: the tone modem of ZELVO.
//
// The modem core: the speed profiles and module constants, text, path and byte symbol
// coding with their checksums, the whitening scrambler, and the frame layouts (text,
// file, server-path, direct-message, station-identification and extended frames), and
// the receiver (Decoder) that turns audio back into events. Nothing here touches sound
// devices, windows or the network.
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
#include "tonecodec/events.hpp"
#include "tonecodec/decoder.hpp"
#include "tonecodec/receiver.hpp"
