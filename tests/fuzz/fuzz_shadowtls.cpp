// Feeds ShadowTLS server bytes to the client. The first input byte picks what the rest is:
//  0, 1: the server's answer to the cover ClientHello, through the layer in a layer stack (version 2
//        or 3), cut into chunks at the sizes the next byte gives, then a write and the muddling wake-up;
//  2:    records for the version 3 handshake filter and then for the data reader with a leftover chain.
// Besides staying in bounds, a stack that failed must record its failure.
#include "shared/protocols/crypto/PortableMLKEM768.h"
#include "shared/protocols/tls/ShadowTLS.h"
#include "shared/protocols/tls/ShadowTLSError.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ShadowTLSLayer.h"

#include <cstdlib>

namespace {

using namespace muvelo;

class FuzzFramerInstance final : public platform::net::FramerInstance {
public:
    explicit FuzzFramerInstance(std::shared_ptr<const platform::net::FramerOptions> options) : options_(std::move(options)) {}
    const platform::net::FramerOptions& options() const override { return *options_; }
    bool parseInput(std::size_t minimum, std::size_t maximum, const Parse& parse) override {
        if (input.empty() || input.size() < minimum) {
            parse(nullptr, 0, false);
            return false;
        }
        const std::size_t used = parse(input.data(), std::min(maximum, input.size()), false);
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }
    bool parseOutput(std::size_t, std::size_t maximum, const Parse& parse) override {
        const std::size_t used = parse(output.data(), std::min(maximum, output.size()), true);
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }
    void deliverInput(Bytes, const platform::net::FramerMessage&, bool) override {}
    void writeOutput(Bytes) override {}
    void markReady() override {}
    void markFailed(std::optional<platform::net::NWError> error) override { failed = failed || error.has_value(); }
    void scheduleWakeup(uint64_t) override {}
    platform::net::FramerMessage makeMessage() override { return {++serial_}; }

    Bytes input;
    Bytes output;
    bool failed = false;

private:
    std::shared_ptr<const platform::net::FramerOptions> options_;
    uint64_t serial_ = 0;
};

ProxyCodecEnvironment fixedEnvironment() {
    ProxyCodecEnvironment environment = ProxyCodecEnvironment::system();
    environment.randomBytes = [](int64_t count) { return Bytes(static_cast<std::size_t>(count), 0x2b); };
    return environment;
}

void runLayer(ShadowTLSVersion version, const uint8_t* data, std::size_t size) {
    static const bool registered = [] {
        platform::crypto::registerMLKEM768(portableMLKEM768());
        return true;
    }();
    (void)registered;
    if (size == 0) return;
    const std::size_t chunk = std::size_t(data[0]) * 64 + 1;
    ++data;
    --size;
    auto record = std::make_shared<ProxyLayerRecord>();
    auto settings = std::make_shared<ShadowTLSLayerSettings>();
    settings->options = ShadowTLSOptions{version, "cover.example", "password"};
    settings->environment = fixedEnvironment();
    settings->record = record;
    FuzzFramerInstance instance(ProxyConnectionLayers::writeFramerOptions({ProxyLayerSpec::ShadowTLS{settings}}, record, 0));
    uint64_t clock = 0;
    ProxyLayerStack stack(instance, [&clock] { return clock; });
    stack.start(instance);
    for (std::size_t at = 0; at < size && !stack.isFinished(); at += chunk) {
        instance.input.assign(data + at, data + std::min(size, at + chunk));
        stack.handleInput(instance);
    }
    instance.output = Bytes(100, 0x61);
    stack.handleOutput(instance, {}, instance.output.size(), true);
    clock += 10'000'000'000ULL;
    stack.wakeup(instance);
    if (instance.failed != (record->storedFailure() != nullptr)) std::abort();
}

void runReaders(const uint8_t* data, std::size_t size) {
    const TLSBytes password = {'p', 'w'};
    const TLSBytes random(32, 0x11);
    ShadowTLSV3HandshakeReader handshake;
    handshake.password = password;
    handshake.chain.emplace(password);
    handshake.chain->update(random);
    handshake.key = TLSBytes(32, 0x5c);
    ShadowTLSHMAC server(password);
    server.update(random);
    ShadowTLSV3DataReader reader{*handshake.chain, server, false};
    ShadowTLSRecordReader records;
    records.append(TLSByteView(data, size));
    bool handshakePhase = true;
    while (std::optional<TLSBytes> record = records.next()) {
        if (handshakePhase && (*record)[0] == ShadowTLSWire::applicationData) {
            const TLSBytes filtered = handshake.filter(*record);
            if (filtered.size() > record->size()) std::abort();
            handshakePhase = handshake.serverProved;
            continue;
        }
        handshakePhase = false;
        try {
            const TLSBytes out = reader.read(*record);
            if (out.size() + 9 > record->size() && !out.empty()) std::abort();
        } catch (const ShadowTLSError&) {
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 3) {
    case 0: runLayer(ShadowTLSVersion::v2, data + 1, size - 1); break;
    case 1: runLayer(ShadowTLSVersion::v3, data + 1, size - 1); break;
    default: runReaders(data + 1, size - 1); break;
    }
    return 0;
}
