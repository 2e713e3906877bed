// Compressed payloads from the air are unpacked under the receiver's own cap: a few
// hundred bytes that unpack to hundreds of MiB are delivered as the container they
// came in, as any payload that fails to open.
#include <gtest/gtest.h>

#include "../../modem/rx/back_detail.hpp"
#include "compress/bombs.hpp"
#include "squeeze.hpp"
#include "symbol_feeder.hpp"
#include "tonecodec.hpp"

namespace zelvo::tonecodec {
namespace {

using rxtest::feed_symbols;
using rxtest::received;

DecoderEvents receive_file(const Profile& p, std::string_view name, std::string_view content) {
    FileFrameOptions opt{.with_levels = p.levels() > 1, .nbits = p.bits()};
    auto f = file_frame_symbols(name, Bytes(content.begin(), content.end()), opt);
    Decoder d(p);
    return feed_symbols(d, received(f.symbols, f.levels));
}

std::string container(int kind, int method, std::string_view data) {
    std::string c{char(kind), char(method)};
    c += data;
    return c;
}

TEST(ReceivedBombs, OverTheCapStaysTheContainerItCameIn) {
    const std::size_t cap = detail::RX_MAX_UNPACKED;
    ASSERT_GE(cap, std::size_t(4) << 20);
    ASSERT_LE(cap, std::size_t(16) << 20);
    const std::string zeros_at_cap(cap, '\0'), zeros_over(cap + 1, '\0');
    struct Case {
        const char* label;
        std::string container;
        bool opens;
    };
    const Case cases[] = {
        // 194 bytes of bzip2 that stand for 255 MiB of 0xFF, as a text message.
        {"bzip2 text bomb", container(squeeze::KIND_TEXT, squeeze::BZIP2,
                                      bombs::view(bombs::BZIP2_255_MIB, sizeof bombs::BZIP2_255_MIB)),
         false},
        {"bzip2 file bomb", container(squeeze::KIND_FILE, squeeze::BZIP2,
                                      bombs::view(bombs::BZIP2_1_GIB, sizeof bombs::BZIP2_1_GIB)),
         false},
        {"deflate at the cap", container(squeeze::KIND_FILE, squeeze::DEFLATE, *squeeze::detail::encode(zeros_at_cap, squeeze::DEFLATE)), true},
        {"deflate one over", container(squeeze::KIND_FILE, squeeze::DEFLATE, *squeeze::detail::encode(zeros_over, squeeze::DEFLATE)), false},
        {"lzma one over", container(squeeze::KIND_TEXT, squeeze::LZMA, *squeeze::detail::encode(zeros_over, squeeze::LZMA)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = c.container[0] == char(squeeze::KIND_TEXT) ? std::string(squeeze::TEXT_NAME) : "z.bin.zelz";
        const DecoderEvents evs = receive_file(XXXFAST, name, c.container);
        const std::string big = c.container.size() > std::size_t(XXXFAST.warn_bytes()) ? "big_file," : "";
        if (c.opens) {
            ASSERT_EQ(kinds(evs), big + "packed,file");
            EXPECT_EQ(std::get<PackedEvent>(evs[evs.size() - 2]), (PackedEvent{c.container.size(), cap}));
            EXPECT_EQ(std::get<FileEvent>(evs.back()).data.size(), cap);
        } else {
            // What a failed decompression gives: the container, under its own name.
            ASSERT_EQ(kinds(evs), big + "file");
            const auto& f = std::get<FileEvent>(evs.back());
            EXPECT_EQ(f.name, name);
            EXPECT_TRUE(f.crc_ok);
            EXPECT_EQ(std::string(f.data.begin(), f.data.end()), c.container);
        }
    }
}

}  // namespace
}  // namespace zelvo::tonecodec
