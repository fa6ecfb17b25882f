// Decoding a list of 10,000 small records through the coding layer, against parsing the same text into
// plain JSON values. The ratio printed at the end is the coding layer's cost over the parse alone.
#include "shared/json/Coding.h"

#include "bench/BenchSupport.h"


namespace muvelo {
namespace {

// Times three operations on the same records: a plain parse, a decode into Entry and an encode
// back to text. listText builds the JSON once by running sample entries through to_json, and both
// read benchmarks consume that one string, so their times divide into a fair ratio. EncodeRecords
// decodes the string first to get its input, and main's ratio leaves its time out.
enum class Kind { socks5, http, shadowsocks };
MUVELO_JSON_ENUM(Kind, {Kind::socks5, "socks5"}, {Kind::http, "http"}, {Kind::shadowsocks, "shadowsocks"})

struct Entry {
    UUID id;
    std::string name;
    Kind type = Kind::socks5;
    std::string host;
    uint16_t port = 0;
    std::optional<std::string> username;
    bool isEnabled = true;
    std::vector<std::string> alpn;
    Date createdAt;
    bool operator==(const Entry&) const = default;
};

// nlohmann finds this and from_json by argument-dependent lookup, so both stay in Entry's
// namespace; a key renamed here must be renamed there too.
void to_json(nlohmann::json& j, const Entry& v) {
    json::Writer w(j);
    w.set("id", v.id);
    w.set("name", v.name);
    w.set("type", v.type);
    w.set("host", v.host);
    w.set("port", v.port);
    w.setIfPresent("username", v.username);
    w.set("isEnabled", v.isEnabled);
    w.set("alpn", v.alpn);
    w.set("createdAt", v.createdAt);
}

void from_json(const nlohmann::json& j, Entry& v) {
    json::Reader r(j);
    v.id = r.required<UUID>("id");
    v.name = r.required<std::string>("name");
    v.type = r.required<Kind>("type");
    v.host = r.required<std::string>("host");
    v.port = r.required<uint16_t>("port");
    v.username = r.optional<std::string>("username");
    v.isEnabled = r.value("isEnabled", true);
    v.alpn = r.list<std::string>("alpn");
    v.createdAt = r.required<Date>("createdAt");
}

const std::string& listText() {
    // Built on the first call and kept: the library may call a benchmark function several times
    // while it settles the iteration count, and the ids are random, so a rebuild would change the
    // text.
    static const std::string text = [] {
        std::vector<Entry> entries(10000);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto& e = entries[i];
            e.id = UUID::random();
            e.name = "proxy " + std::to_string(i);
            // Cycles through the three kinds: entry 5 gives 5 % 3 = 2, shadowsocks.
            e.type = static_cast<Kind>(i % 3);
            e.host = "host" + std::to_string(i) + ".example.net";
            // The last entry gets 1000 + 9999 = 10999, well within 16 bits.
            e.port = static_cast<uint16_t>(1000 + i);
            // Even entries have no username, so both states of the optional are exercised.
            if (i % 2) e.username = "user" + std::to_string(i);
            e.alpn = {"h2", "http/1.1"};
            e.createdAt = Date{7.5e8 + static_cast<double>(i) + 0.25};
        }
        return json::encodeJSON(entries);
    }();
    return text;
}

void ParsePlain(benchmark::State& state) {
    const auto& text = listText();
    // The parsed value is a temporary, so its destruction is timed too, as it is in DecodeRecords.
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParsePlain)->Unit(benchmark::kMillisecond);

void DecodeRecords(benchmark::State& state) {
    const auto& text = listText();
    for (auto _ : state) benchmark::DoNotOptimize(json::decodeJSON<std::vector<Entry>>(std::string_view(text)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(DecodeRecords)->Unit(benchmark::kMillisecond);

void EncodeRecords(benchmark::State& state) {
    // Set-up stays outside the timed loop, as does the extra encode that measures the output's
    // size.
    auto entries = json::decodeJSON<std::vector<Entry>>(std::string_view(listText()));
    std::size_t size = json::encodeJSON(entries).size();
    for (auto _ : state) benchmark::DoNotOptimize(json::encodeJSON(entries));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(EncodeRecords)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    // These strings must equal the registered benchmark names; options such as a fixed iteration
    // count add a suffix to the name.
    muvelo::bench::RatioReporter reporter(muvelo::bench::RatioReporter::Ratios{{"DecodeRecords", "ParsePlain"}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
