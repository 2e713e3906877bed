// Segments: byte form, callsigns, stream paths, sequence comparison and frames.
#include "helpers.hpp"

#include <zelvocommon.hpp>

namespace zelvo::stream {
namespace {

using testing::hex;
using testing::seg;

// The vector shows the layout: a 12-byte head of flags, connection and port (one byte each),
// sequence and acknowledgement (four bytes each, most significant first) and the source length,
// then the source bytes and any payload.
TEST(SegmentBytes, SynVectorBothWays) {
    Segment s = seg(SYN, 7, 80, 1, 0, "QXQX");
    Bytes raw = hex("01 07 50 00 00 00 01 00 00 00 00 04 51 58 51 58");
    EXPECT_EQ(s.to_bytes(), raw);
    EXPECT_EQ(Segment::from_bytes(raw), s);
}

// Each field is reduced to its width on writing: 0x12 keeps its low four bits (2), 300 becomes 44,
// -1 becomes 255 as a port and 4294967295 as a sequence number, MOD + 5 becomes 5, and the source
// is normalised to "QXQX".
TEST(SegmentBytes, OutOfRangeFieldsAreReduced) {
    Segment s = seg(0x12, 300, -1, -1, MOD + 5, " qx qx ", "hi");
    Bytes raw = hex("02 2c ff ff ff ff ff 00 00 00 05 04 51 58 51 58 68 69");
    EXPECT_EQ(s.to_bytes(), raw);
    EXPECT_EQ(Segment::from_bytes(raw), seg(2, 44, 255, 4294967295LL, 5, "QXQX", "hi"));
}

TEST(SegmentBytes, SourceIsCutAndMadeAscii) {
    // From offset 11 come the length byte and the source: each non-ASCII character becomes one
    // '?', and the letters are upper-cased.
    EXPECT_EQ(seg(ACK, 1, 1, 0, 0, "Zé€x").to_bytes().substr(11), hex("04") + "Z??X");
    Segment long_src = seg(ACK, 1, 1, 0, 0, "ABCDEFGHIJKLMNOPQRS");
    auto back = Segment::from_bytes(long_src.to_bytes());
    ASSERT_TRUE(back);
    // The 19-letter source is cut to its first 15 letters.
    EXPECT_EQ(back->src, "ABCDEFGHIJKLMNO");
    // A source that normalises to nothing is written with length 0, which no reader takes.
    Bytes empty = seg(ACK, 1, 1, 0, 0, " \t").to_bytes();
    EXPECT_EQ(empty.size(), HEAD);
    EXPECT_EQ(empty[11], 0);
    EXPECT_FALSE(Segment::from_bytes(empty));
}

TEST(SegmentBytes, ReaderRefusesWhatIsNoSegment) {
    Bytes good = hex("01 07 50 00 00 00 01 00 00 00 00 04 51 58 51 58");
    // Copies the good vector and replaces one byte, so each refused case differs from an accepted
    // one in a single place.
    auto with = [&](std::size_t at, unsigned char v) {
        Bytes b = good;
        b[at] = static_cast<char>(v);
        return b;
    };
    const Bytes refused[] = {
        good.substr(0, 11),                       // shorter than the head
        hex("02 00 00 00 00 00 00 00 00 00 00 00"),  // source length 0
        with(0, 16),                              // flags above 15
        with(0, 0xff),
        with(11, 16) + "ABCDEFGHIJKL",            // source length 16
        good.substr(0, 15),                       // 4 announced, 3 present
        with(13, 0x80),                           // non-ASCII source byte
    };
    for (const Bytes& b : refused) EXPECT_FALSE(Segment::from_bytes(b)) << b.size();
    // A segment that ends exactly after its source has empty data.
    auto exact = Segment::from_bytes(good);
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->data.empty());
    // The reader keeps a lower-case source as written; only the writer normalises.
    auto lower = Segment::from_bytes(hex("02 00 00 00 00 00 00 00 00 00 00 04") + "qxqx");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->src, "qxqx");
    // All 16 flag values up to 15 are accepted.
    for (int flags = 0; flags <= 15; ++flags) EXPECT_TRUE(Segment::from_bytes(with(0, flags)));
}

// A xorshift generator with a fixed seed makes every run repeatable; about a third of the bytes
// are drawn below 20, so plausible flag and length bytes turn up often.
TEST(SegmentBytes, ReaderNeverThrowsOnRandomBytes) {
    std::uint64_t x = 88172645463325252ULL;
    for (int round = 0; round < 20000; ++round) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        Bytes b(x % 40, '\0');
        for (auto& ch : b) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            ch = static_cast<char>(x % 3 == 0 ? x % 20 : x);
        }
        auto s = Segment::from_bytes(b);
        if (!s) continue;
        // Any accepted result must account for every input byte: head, then source, then data as
        // the whole tail.
        ASSERT_EQ(HEAD + s->src.size() + s->data.size(), b.size());
        ASSERT_EQ(b.substr(HEAD + s->src.size()), s->data);
    }
}

// The span is the sequence space that a segment takes: payload length plus one for SYN and one for
// FIN, so ACK|FIN with 5 bytes gives 6; RST adds nothing.
TEST(SegmentSpan, CountsPayloadSynAndFin) {
    EXPECT_EQ(seg(ACK, 0, 0, 0, 0, "A").span(), 0);
    EXPECT_EQ(seg(SYN, 0, 0, 0, 0, "A").span(), 1);
    EXPECT_EQ(seg(SYN | ACK, 0, 0, 0, 0, "A").span(), 1);
    EXPECT_EQ(seg(FIN, 0, 0, 0, 0, "A").span(), 1);
    EXPECT_EQ(seg(ACK, 0, 0, 0, 0, "A", "12345").span(), 5);
    EXPECT_EQ(seg(ACK | FIN, 0, 0, 0, 0, "A", "12345").span(), 6);
    EXPECT_EQ(seg(RST | ACK, 0, 0, 0, 0, "A").span(), 0);
}

TEST(SegmentDescribe, LogTexts) {
    struct Case {
        Segment s;
        const char* text;
    } cases[] = {
        {seg(SYN, 0, 0, 1, 0, "A"), "S seq=1 ack=0 len=0"},
        {seg(SYN | ACK, 0, 0, 70, 2, "A"), "SA seq=70 ack=2 len=0"},
        {seg(ACK, 0, 0, 2, 71, "A", Bytes(200, 'x')), "A seq=2 ack=71 len=200"},
        {seg(ACK | FIN, 0, 0, 202, 71, "A"), "AF seq=202 ack=71 len=0"},
        {seg(0, 0, 0, 5, 0, "A", "abc"), "- seq=5 ack=0 len=3"},
        {seg(RST | ACK, 0, 0, 5, 6, "A"), "AR seq=5 ack=6 len=0"},
        {seg(0, 0, 0, -1, MOD + 1, "A"), "- seq=-1 ack=4294967297 len=0"},
    };
    // Flags print as letters or "-" when there are none, and seq and ack print as stored,
    // unreduced (-1 and MOD + 1 stay as given).
    for (const auto& c : cases) EXPECT_EQ(c.s.describe(), c.text);
}

TEST(Norm, UpperCasesAndDropsWhiteSpace) {
    // The ideographic and no-break spaces count as white space, and upper-casing turns ß into SS.
    EXPECT_EQ(_norm(" qx qx "), "QXQX");
    EXPECT_EQ(_norm(""), "");
    EXPECT_EQ(_norm("\t \u3000"), "");
    EXPECT_EQ(_norm("straße\u00a0a"), "STRASSEA");
}

// _between(lo, x, hi) holds when x lies in the half-open range after lo up to hi on the 2^32
// circle; lo == hi leaves the range empty.
TEST(Between, SequenceSpace) {
    struct Case {
        std::int64_t lo, x, hi;
        bool expected;
    } cases[] = {
        {1, 1, 5, false},  {1, 2, 5, true},     {1, 5, 5, true},  {1, 6, 5, false},
        {7, 7, 7, false},  {7, 8, 7, false},    {7, 6, 7, false},
        {MOD - 6, 3, 5, true},  {MOD - 6, MOD - 6, 5, false},  {MOD - 6, MOD - 1, 5, true},
        {MOD - 6, 6, 5, false}, {-6, 3, 5, true},  {-1, 0, MOD, true},
        // Any integers, the extremes included, are taken modulo 2^32.
        {INT64_MIN, INT64_MAX, -1, true}, {INT64_MAX, INT64_MIN, 0, true},
        {INT64_MAX, INT64_MAX, INT64_MIN, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_between(c.lo, c.x, c.hi), c.expected) << c.lo << " " << c.x << " " << c.hi;
}

TEST(StreamPath, ExampleCallsignAndRecognition) {
    EXPECT_EQ(tcp_path("QXQX"), "tcwc4qv4");
    EXPECT_EQ(tcp_path(" qx qx"), "tcwc4qv4");
    EXPECT_THROW(
        {
            try {
                // A callsign that normalises to nothing is refused; the catch checks the message
                // and rethrows so EXPECT_THROW still sees the type.
                tcp_path("  ");
            } catch (const InvalidValue& e) {
                EXPECT_STREQ(e.what(), "Enter the callsign the direct message is for.");
                throw;
            }
        },
        InvalidValue);

    // Recognition wants the lower-case "tc" prefix and six more characters; upper case, other
    // lengths, another prefix, a space or a dash are refused in the cases below.
    EXPECT_TRUE(is_tcp_path("tcwc4qv4"));
    EXPECT_TRUE(is_tcp_path(std::string("tc000000")));
    for (std::optional<std::string_view> p :
         {std::optional<std::string_view>{}, {"dmwc4qv4"}, {"tcWc4qv4"}, {"tcwc4qv4x"},
          {"tcwc4qv"}, {"tcwc 4qv"}, {""}, {"tcwc4q-4"}})
        EXPECT_FALSE(is_tcp_path(p)) << p.value_or("(none)");
}

TEST(StreamPath, AddressedToWhom) {
    // The result is nullopt when the path is absent or not a stream path, and otherwise says
    // whether the path matches the normalised callsign; an empty or white-space callsign gives
    // false rather than an exception.
    EXPECT_EQ(tcp_for("dmwc4qv4", "QXQX"), std::nullopt);
    EXPECT_EQ(tcp_for(std::nullopt, "QXQX"), std::nullopt);
    EXPECT_EQ(tcp_for("tcwc4qv4", "qxqx"), true);
    EXPECT_EQ(tcp_for(tcp_path("N0CALL"), "QXQX"), false);
    EXPECT_EQ(tcp_for("tcwc4qv4", ""), false);
    EXPECT_EQ(tcp_for("tcwc4qv4", " \t "), false);
}

TEST(Frames, BuildAndParse) {
    Segment s = seg(ACK, 9, 80, 1000, 2000, "N0CALL", "payload");
    SegmentFrame f = frame_for(s, "qxqx");
    // A frame is named "t", carries the segment's bytes and takes its path from the destination
    // callsign.
    EXPECT_EQ(f, (SegmentFrame{"t", s.to_bytes(), "tcwc4qv4"}));
    EXPECT_EQ(parse_frame(f.name, f.content, true, f.path), s);
    EXPECT_THROW(frame_for(s, " "), InvalidValue);

    EXPECT_FALSE(parse_frame(f.name, f.content, false, f.path));  // checksum failed
    // Parsing needs the exact lower-case name, a passed checksum, a stream path and content that
    // reads as a whole segment.
    EXPECT_FALSE(parse_frame("T", f.content, true, f.path));
    EXPECT_FALSE(parse_frame("u", f.content, true, f.path));
    EXPECT_FALSE(parse_frame(f.name, f.content, true, std::nullopt));
    EXPECT_FALSE(parse_frame(f.name, f.content, true, "dmwc4qv4"));
    EXPECT_FALSE(parse_frame(f.name, f.content.substr(0, 5), true, f.path));
    // Whose address the path carries is for the caller to judge.
    EXPECT_EQ(parse_frame(f.name, f.content, true, tcp_path("OTHER")), s);
}

}  // namespace
}  // namespace zelvo::stream
