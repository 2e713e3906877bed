// The page-text helpers on ordinary and hostile pages of the largest size the relay reads
// (200,000 bytes). Every hostile case must finish in a fraction of a second.
#include <benchmark/benchmark.h>

#include <string>

#include "relayhouse.hpp"

namespace {

using namespace zelvo::relayhouse;

// Appends whole copies of piece while the next one still fits in size, never cutting a copy short:
// a 3-byte piece with size 10 gives 3 copies, 9 bytes; a piece longer than size gives an empty
// string.
std::string fill(const std::string& piece, std::size_t size = GOOGLE_MAX_FETCH_BYTES) {
    std::string s;
    while (s.size() + piece.size() <= size) s += piece;
    return s;
}

// A single result block repeated to fill the page: a redirect link carrying an escaped target
// address, a title with inline markup, and a snippet anchor.
std::string results_page() {
    return fill("<div class=\"result\"><a rel=\"nofollow\" class=\"result__a\" href=\"//duckduckgo.com/l/?uddg="
                "https%3A%2F%2Fexample.com%2Fpage&amp;rut=abc\">Example <b>title</b> here</a>"
                "<a class=\"result__snippet\">Some snippet text, lorem ipsum dolor sit amet.</a></div>\n");
}

// The rate is based on the page bytes parsed in each iteration.
void report(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ResultsPage(benchmark::State& state) {
    const std::string page = results_page();
    std::size_t found = 0;
    // 10000 is passed as the second argument, while the hostile cases use the default; the result
    // count reported comes from the last pass.
    for (auto _ : state) found = _parse_ddg_results(page, 10000).size();
    state.counters["results"] = static_cast<double>(found);
    report(state, page.size());
}

void BM_ResultsUnclosedAnchors(benchmark::State& state) {
    // Anchors with the result class that open but never close, repeated up to the page size.
    const std::string page = fill("<a class=\"result__a\" href=\"https://x.example/\">title ");
    for (auto _ : state) benchmark::DoNotOptimize(_parse_ddg_results(page));
    report(state, page.size());
}

void BM_ResultsAnchorsWithoutEnd(benchmark::State& state) {
    // Only "<a " openers, with no ">" anywhere on the page.
    const std::string page = fill("<a ");
    for (auto _ : state) benchmark::DoNotOptimize(_parse_ddg_results(page));
    report(state, page.size());
}

void BM_TextOrdinaryPage(benchmark::State& state) {
    // An ordinary page with markup, named entities and a script whose body holds a "<" that is not
    // a tag.
    const std::string page = fill("<p>Some <b>bold</b> text &amp; an&nbsp;entity.</p>\n<script>var a = 1 < 2;</script>\n");
    for (auto _ : state) benchmark::DoNotOptimize(_html_to_text(page));
    report(state, page.size());
}

void BM_TextUnclosedScript(benchmark::State& state) {
    // One script opener with no closing tag, followed by script text containing quoted tags for
    // the rest of the page.
    const std::string page = "<script>" + fill("var x = '<b>' + y; ");
    for (auto _ : state) benchmark::DoNotOptimize(_html_to_text(page));
    report(state, page.size());
}

void BM_TextScriptOpenersOnly(benchmark::State& state) {
    // Script openers repeated with no closing tag anywhere.
    const std::string page = fill("<script>");
    for (auto _ : state) benchmark::DoNotOptimize(_html_to_text(page));
    report(state, page.size());
}

void BM_TextTagsWithoutEnd(benchmark::State& state) {
    // Nothing but "<" characters.
    const std::string page = fill("<");
    for (auto _ : state) benchmark::DoNotOptimize(_html_to_text(page));
    report(state, page.size());
}

void BM_TextReferences(benchmark::State& state) {
    // Character references: a long unknown name, a hex reference at the top of the Unicode range,
    // a decimal reference too large for 32 bits, and "&amp" with no semicolon.
    const std::string page = fill("&CounterClockwiseContourIntegra&#x10FFFF;&#9999999999&amp");
    for (auto _ : state) benchmark::DoNotOptimize(_html_to_text(page));
    report(state, page.size());
}

BENCHMARK(BM_ResultsPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultsUnclosedAnchors)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultsAnchorsWithoutEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextOrdinaryPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextUnclosedScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextScriptOpenersOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextTagsWithoutEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextReferences)->Unit(benchmark::kMillisecond);

}  // namespace
