// The resumable unpacker against the one-shot unpack(): same result for every budget.
#include "squeeze.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace zelvo::squeeze;

namespace {

std::string packed(int kind, int method, std::string_view raw) {
    std::string c{char(kind), char(method)};
    c += *detail::encode(raw, method);
    return c;
}

// Text of words with some noise, which every method shrinks.
std::string sample(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"the ", "radio ", "modem ", "signal ", "\xC3\xA9t\xC3\xA9 ", "73 "};
    std::string s;
    while (s.size() < n) {
        s += words[rng() % 6];
        if (rng() % 7 == 0) s.push_back(char(rng()));
    }
    s.resize(n);
    return s;
}

struct Stepped {
    std::optional<Unpacked> out;
    std::size_t steps = 0;
};

Stepped stepped(std::string_view payload, std::size_t budget, std::size_t cap) {
    Unpacker u(payload, cap);
    Stepped r;
    Unpacker::Status st;
    do {
        st = u.step(budget);
        ++r.steps;
    } while (st == Unpacker::Status::running);
    EXPECT_EQ(st, u.status());
    r.out = std::move(u).result();
    return r;
}

}  // namespace

TEST(Unpacker, EveryBudgetGivesTheOneShotResult) {
    // Repeats make the output more than four times the stream: it spills the first
    // buffer and takes the second pass.
    std::string big;
    const std::string piece = sample(20000, 1);
    for (int i = 0; i < 50; ++i) big += piece + char('a' + i);
    const std::string small = sample(5000, 2);
    std::string damaged = packed(KIND_FILE, BZIP2, small);
    damaged[damaged.size() / 2] ^= 0x55;
    std::string cut = packed(KIND_TEXT, LZMA, small);
    cut.resize(cut.size() * 2 / 3);
    std::string trailing = packed(KIND_FILE, DEFLATE, small) + "after the stream";
    struct Case {
        const char* what;
        std::string payload;
        std::size_t cap;
    };
    std::vector<Case> cases = {
        {"stored", packed(KIND_FILE, STORED, small), MAX_UNPACKED},
        {"stored over the cap", packed(KIND_FILE, STORED, small), 4999},
        {"deflate", packed(KIND_FILE, DEFLATE, big), MAX_UNPACKED},
        {"deflate with dictionary", packed(KIND_TEXT, DEFLATE_DICT, small), MAX_UNPACKED},
        {"bzip2", packed(KIND_FILE, BZIP2, big), MAX_UNPACKED},
        {"lzma", packed(KIND_TEXT, LZMA, big), MAX_UNPACKED},
        {"exactly the cap", packed(KIND_FILE, LZMA, big), big.size()},
        {"one byte over the cap", packed(KIND_FILE, BZIP2, big), big.size() - 1},
        {"damaged", damaged, MAX_UNPACKED},
        {"cut short", cut, MAX_UNPACKED},
        {"followed by other bytes", trailing, MAX_UNPACKED},
        {"unknown method", std::string{char(KIND_FILE), char(9), 'x'}, MAX_UNPACKED},
        {"unknown kind", std::string{char(7), char(STORED), 'x'}, MAX_UNPACKED},
        {"too short", std::string(1, char(KIND_FILE)), MAX_UNPACKED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto once = unpack(c.payload, c.cap);
        for (std::size_t budget : {std::size_t(5), std::size_t(777), std::size_t(65536), SIZE_MAX}) {
            SCOPED_TRACE(budget);
            Stepped r = stepped(c.payload, budget, c.cap);
            ASSERT_EQ(r.out.has_value(), once.has_value());
            if (!once) continue;
            EXPECT_EQ(r.out->kind, once->kind);
            EXPECT_TRUE(r.out->data == once->data);
        }
    }
}

TEST(Unpacker, BudgetBoundsEachStepAndABombFailsUnderTheCap) {
    // A large output takes many steps at a small budget, and a step's output stays near it.
    const std::string raw = sample(1 << 20, 3);
    const std::string payload = packed(KIND_FILE, LZMA, raw);
    EXPECT_GE(stepped(payload, 65536, MAX_UNPACKED).steps, raw.size() / 65536);

    // 16 MiB of zeros from a few kB, refused at an 8 MiB cap after a bounded number of steps.
    std::string bomb{char(KIND_FILE), char(BZIP2)};
    bomb += *detail::encode(std::string(std::size_t(16) << 20, '\0'), BZIP2);
    Stepped r = stepped(bomb, 262144, std::size_t(8) << 20);
    EXPECT_FALSE(r.out);
    EXPECT_LE(r.steps, (std::size_t(8) << 20) / 262144 + 2);
}

TEST(Unpacker, DestroyedHalfWayOrMovedKeepsWorking) {
    const std::string raw = sample(1 << 20, 4);
    for (int method : {DEFLATE, BZIP2, LZMA}) {
        const std::string payload = packed(KIND_FILE, method, raw);
        {
            Unpacker dropped(payload);
            EXPECT_EQ(dropped.step(4096), Unpacker::Status::running);
        }  // the library state is freed here (the sanitizer build checks)
        Unpacker a(payload);
        a.step(4096);
        Unpacker b(std::move(a));
        while (b.step(100000) == Unpacker::Status::running) {
        }
        auto out = std::move(b).result();
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->data == raw);
    }
}
