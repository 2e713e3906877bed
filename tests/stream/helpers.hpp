// Helpers shared by the stream protocol tests.
#pragma once

#include "streamlink.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace zelvo::stream::testing {

// A random source that hands out scripted ids and sequence numbers: shuffled() puts the
// scripted ids first (in order), below() returns the scripted values in turn.
class ScriptedRandom : public RandomSource {
public:
    // Ids feed shuffled() and values feed below(), each used once and in the order given, so a
    // test can script the endpoint's choices in advance.
    ScriptedRandom(std::deque<int> ids, std::deque<std::uint64_t> values)
        : ids_(std::move(ids)), values_(std::move(values)) {}
    // The next scripted id goes first, then the input follows in its own order, minus later copies
    // of that first element: ids {9} with input {1, 9, 3} gives {9, 1, 3}. With no id left, the
    // input comes back unchanged except for repeats of its first value.
    std::vector<int> shuffled(std::vector<int> values) override {
        std::vector<int> out;
        if (!ids_.empty()) {
            out.push_back(ids_.front());
            ids_.pop_front();
        }
        for (int v : values)
            if (out.empty() || v != out.front()) out.push_back(v);
        return out;
    }
    // Each call takes the next scripted value, or 0 once they run out, and reduces it by the
    // bound: value 100 with bound 64 gives 36.
    std::uint64_t below(std::uint64_t bound) override {
        std::uint64_t v = values_.empty() ? 0 : values_.front();
        if (!values_.empty()) values_.pop_front();
        return v % bound;
    }

private:
    std::deque<int> ids_;
    std::deque<std::uint64_t> values_;
};

inline std::unique_ptr<RandomSource> scripted(std::deque<int> ids, std::deque<std::uint64_t> values) {
    return std::make_unique<ScriptedRandom>(std::move(ids), std::move(values));
}

// Fields are passed as given, so a test can build segments whose values lie outside the ranges
// that the byte form keeps.
inline Segment seg(std::int64_t flags, std::int64_t conn, std::int64_t port, std::int64_t seq,
                   std::int64_t ack, std::string src, Bytes data = {}) {
    return Segment{flags, conn, port, seq, ack, std::move(src), std::move(data)};
}

// Reduces events to their kind names in order, so a whole sequence can be compared with one
// EXPECT_EQ.
inline std::vector<std::string> kinds(const std::vector<StreamEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(event_kind(e));
    return out;
}

// Spaces are dropped and each pair of digits is read in base 16, so "01 07" gives the bytes 0x01
// and 0x07; an odd last digit is ignored.
inline Bytes hex(std::string_view h) {
    Bytes out;
    std::string digits;
    for (char c : h)
        if (c != ' ') digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace zelvo::stream::testing
