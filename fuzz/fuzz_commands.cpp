// A sample of the commands of every family against a reader whose replies come from the fuzzer
// (fake_reader.h): well-formed ones, over-long, short, with a wrong length field or BCC, plain
// noise, and T=1 blocks inside them for the microprocessor cards.
//
// Input: byte 0 picks the command; byte 1 the channel (bit 0: parallel, bit 1: parallel in byte
// mode) and whether the reader is unplugged once its replies are used up (bit 2); the rest is the
// replies, one per request (parse_chunks).
//
// Checked: every call returns 0 or a status (a library code, -s for a reader status s); it
// writes nothing past the caller's buffers (each is allocated to its size); it ends: once the
// replies are used up every request meets silence, and a command then gives up after a few
// tries; and its time on the virtual clock stays within the limits of the exchanges it made.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "fuzz/fake_reader.h"

namespace {

using namespace zkic::fuzzing;

// Exactly n bytes, so that the sanitizers see a write past them.
struct Buffer {
    explicit Buffer(size_t n, uint8_t fill = 0x5A) : bytes(n, fill) {}
    uint8_t* get() { return bytes.data(); }
    std::vector<uint8_t> bytes;
};

struct Command {
    const char* name;
    std::function<int32_t(int32_t)> call;
    // Requests a command may make after its replies ran out (silence: every one times out).
    size_t silent_requests = 16;
    // The largest positive result (chk_card's card type numbers; psnl_4404's refusal status).
    int32_t max_positive = 0;
};

int32_t with_out(size_t n, const std::function<int32_t(uint8_t*)>& f) {
    Buffer b(n);
    return f(b.get());
}

// A T=1 block: NAD, PCB, LEN, INF, LRC.
std::vector<uint8_t> t1(std::vector<uint8_t> inf) {
    std::vector<uint8_t> b = {0x00, 0x00, static_cast<uint8_t>(inf.size())};
    b.insert(b.end(), inf.begin(), inf.end());
    uint8_t lrc = 0;
    for (uint8_t x : b)
        lrc ^= x;
    b.push_back(lrc);
    return b;
}

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        // The reader itself.
        {"get_status",
         [](int32_t d) {
             int16_t s = 0;
             return get_status(d, &s);
         }},
        {"srd_ver",
         [](int32_t d) { return with_out(18, [d](uint8_t* b) { return srd_ver(d, 18, b); }); }},
        {"srd_eeprom",
         [](int32_t d) {
             return with_out(200, [d](uint8_t* b) { return srd_eeprom(d, 0, 200, b); });
         }},
        {"swr_eeprom",
         [](int32_t d) {
             Buffer in(200, 0x11);
             return swr_eeprom(d, 10, 200, in.get());
         }},
        {"srd_snr",
         [](int32_t d) { return with_out(16, [d](uint8_t* b) { return srd_snr(d, 16, b); }); }},
        {"swr_snr",
         [](int32_t d) {
             Buffer in(16, 0x22);
             return swr_snr(d, 16, in.get());
         }},
        {"srd_dvsc",
         [](int32_t d) { return with_out(3, [d](uint8_t* b) { return srd_dvsc(d, 3, b); }); }},
        {"val_read",
         [](int32_t d) {
             int32_t v = 0;
             return val_read(d, &v);
         }},
        {"val_dec", [](int32_t d) { return val_dec(d, 5); }},
        {"dv_beep", [](int32_t d) { return dv_beep(d, 10); }},
        {"get_status_DPEx",
         [](int32_t d) {
             int16_t f = 0;
             return get_status_DPEx(d, 1, &f);
         }},
        // Memory cards.
        {"srd_4442",
         [](int32_t d) {
             return with_out(256, [d](uint8_t* b) { return srd_4442(d, 0, 256, b); });
         }},
        {"swr_4442",
         [](int32_t d) {
             Buffer in(16, 0x33);
             return swr_4442(d, 32, 16, in.get());
         }},
        {"csc_4442",
         [](int32_t d) {
             Buffer code(3, 0xFF);
             return csc_4442(d, 3, code.get());
         }},
        {"rsct_4442",
         [](int32_t d) {
             int16_t c = 0;
             return rsct_4442(d, &c);
         }},
        {"prd_4442",
         [](int32_t d) { return with_out(4, [d](uint8_t* b) { return prd_4442(d, 4, b); }); }},
        {"srd_4428",
         [](int32_t d) {
             return with_out(1024, [d](uint8_t* b) { return srd_4428(d, 0, 1024, b); });
         }},
        {"rdwpb_4428",
         [](int32_t d) {
             return with_out(64, [d](uint8_t* b) { return rdwpb_4428(d, 0, 64, b); });
         }},
        {"csc_4428",
         [](int32_t d) {
             Buffer code(2, 0xFF);
             return csc_4428(d, 2, code.get());
         }},
        {"srd_24c64",
         [](int32_t d) {
             return with_out(1000, [d](uint8_t* b) { return srd_24c64(d, 100, 1000, b); });
         }},
        {"swr_24c16",
         [](int32_t d) {
             Buffer in(100, 0x44);
             return swr_24c16(d, 7, 100, in.get());
         }},
        {"chk_24c64", [](int32_t d) { return chk_24c64(d); }},
        {"srd_93c66",
         [](int32_t d) {
             return with_out(512, [d](uint8_t* b) { return srd_93c66(d, 0, 512, b); });
         }},
        {"swr_93c46",
         [](int32_t d) {
             Buffer in(128, 0x55);
             return swr_93c46(d, 0, 128, in.get());
         }},
        {"eral_93c46a", [](int32_t d) { return eral_93c46a(d); }},
        {"srd_4404",
         [](int32_t d) { return with_out(52, [d](uint8_t* b) { return srd_4404(d, 0, 52, b); }); }},
        {"csc_4404",
         [](int32_t d) {
             Buffer code(2, 0xFF);
             return csc_4404(d, 2, code.get());
         }},
        {"srd_4406",
         [](int32_t d) { return with_out(13, [d](uint8_t* b) { return srd_4406(d, 0, 13, b); }); }},
        {"srd_102",
         [](int32_t d) {
             return with_out(70, [d](uint8_t* b) { return srd_102(d, 1, 0, 70, b); });
         }},
        {"srd_101",
         [](int32_t d) { return with_out(64, [d](uint8_t* b) { return srd_101(d, 0, 64, b); }); }},
        {"srd_1604",
         [](int32_t d) {
             return with_out(100, [d](uint8_t* b) { return srd_1604(d, 0, 0, 100, b); });
         }},
        {"swr_1604",
         [](int32_t d) {
             Buffer in(40, 0x66);
             return swr_1604(d, 1, 0, 40, in.get());
         }},
        {"srd_45d041",
         [](int32_t d) {
             return with_out(600, [d](uint8_t* b) { return srd_45d041(d, 3, 100, 600, b); });
         }},
        {"Read_45",
         [](int32_t d) {
             return with_out(264, [d](uint8_t* b) { return Read_45(d, 0, 0, 264, b); });
         }},
        {"swr_45d041",
         [](int32_t d) {
             Buffer in(300, 0x77);
             return swr_45d041(d, 1, 0, 300, in.get());
         }},
        {"rdstrg_45d041",
         [](int32_t d) {
             uint8_t s = 0;
             return rdstrg_45d041(d, &s);
         }},
        {"srd_ssf1101",
         [](int32_t d) {
             return with_out(2048, [d](uint8_t* b) { return srd_ssf1101(d, 0, 512, 2048, b); });
         }},
        {"swr_ssf1101",
         [](int32_t d) {
             Buffer in(300, 0x88);
             return swr_ssf1101(d, 2, 0, 300, in.get());
         }},
        {"chk_card", [](int32_t d) { return chk_card(d); }, 512, 62},
        {"psnl_4404", [](int32_t d) { return psnl_4404(d); }, 16, 255},
        // Crypto memory cards.
        {"srd_1608",
         [](int32_t d) {
             return with_out(300, [d](uint8_t* b) { return srd_1608(d, 0, 200, 300, b); });
         }},
        {"srdconfig_1608",
         [](int32_t d) {
             return with_out(128, [d](uint8_t* b) { return srdconfig_1608(d, 0, 128, b); });
         }},
        {"chk_1608", [](int32_t d) { return chk_1608(d); }},
        {"srd_153",
         [](int32_t d) {
             return with_out(64, [d](uint8_t* b) { return srd_153(d, 0, 0, 64, b); });
         }},
        {"rac_153",
         [](int32_t d) { return with_out(1, [d](uint8_t* b) { return rac_153(d, 1, 1, b); }); }},
        // Microprocessor cards and SAMs.
        {"cpu_reset",
         [](int32_t d) { return with_out(33, [d](uint8_t* b) { return cpu_reset(d, b); }); }},
        {"cpu_protocol",
         [](int32_t d) {
             const auto block = t1({0x00, 0x84, 0x00, 0x00, 0x08});
             Buffer out(258);
             return cpu_protocol(d, static_cast<int16_t>(block.size()), block.data(), out.get());
         }},
        {"cpu_comres",
         [](int32_t d) {
             const auto block = t1({0x00, 0xB0, 0x00, 0x00, 0x10});
             Buffer out(258);
             return cpu_comres(d, static_cast<int16_t>(block.size()), block.data(), out.get());
         }},
        {"sam_slt_reset",
         [](int32_t d) {
             int16_t n = 0;
             return with_out(33, [d, &n](uint8_t* b) { return sam_slt_reset(d, 2, &n, b); });
         }},
        {"sam_slt_protocol",
         [](int32_t d) {
             const auto block = t1({0x80, 0xCA, 0x9F, 0x7F, 0x00});
             Buffer out(258);
             int16_t n = -7;
             return sam_slt_protocol(d, 3, static_cast<int16_t>(block.size()), block.data(), &n,
                                     out.get());
         }},
        // Added later: appended, so that the corpus's command numbers keep their commands.
        {"swr_dvsc",
         [](int32_t d) {
             Buffer in(3, 0x12);
             return swr_dvsc(d, 3, in.get());
         }},
        {"val_set", [](int32_t d) { return val_set(d, 123456); }},
        {"wsc_4442",
         [](int32_t d) {
             Buffer code(3, 0x21);
             return wsc_4442(d, 3, code.get());
         }},
        {"rsct_4428",
         [](int32_t d) {
             int16_t c = 0;
             return rsct_4428(d, &c);
         }},
        {"swr_4404",
         [](int32_t d) {
             Buffer in(20, 0x0F);
             return swr_4404(d, 16, 20, in.get());
         }},
        {"swr_102",
         [](int32_t d) {
             Buffer in(30, 0x3C);
             return swr_102(d, 1, 2, 30, in.get());
         }},
        {"ser_102", [](int32_t d) { return ser_102(d, 2, 0, 40); }},
        {"csc_102",
         [](int32_t d) {
             Buffer code(2, 0xF0);
             return csc_102(d, 2, code.get());
         }},
        {"chk_45d041", [](int32_t d) { return chk_45d041(d); }, 64},
        {"eral_ssf1101", [](int32_t d) { return eral_ssf1101(d); }},
        {"chk_ssf1101", [](int32_t d) { return chk_ssf1101(d); }, 64},
        {"swr_1608",
         [](int32_t d) {
             Buffer in(200, 0x16);
             return swr_1608(d, 1, 100, 200, in.get());
         }},
        {"swr_153",
         [](int32_t d) {
             Buffer in(32, 0x15);
             return swr_153(d, 1, 0, 32, in.get());
         }},
        {"csc_1608",
         [](int32_t d) {
             Buffer code(3, 0xDD);
             return csc_1608(d, 0, 3, 0, code.get());
         }},
        {"init_auth_1608",
         [](int32_t d) {
             Buffer q(16, 0x0A);
             return init_auth_1608(d, 16, q.get());
         }},
        {"csc_153",
         [](int32_t d) {
             Buffer code(3, 0xEE);
             return csc_153(d, 0, 0, 3, code.get());
         }},
        {"sam_comres",
         [](int32_t d) {
             const auto block = t1({0x00, 0xA4, 0x04, 0x00, 0x00});
             Buffer out(258);
             return sam_comres(d, static_cast<int16_t>(block.size()), block.data(), out.get());
         }},
        {"set_baud", [](int32_t d) { return set_baud(d, 115200); }},
    };
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    FuzzClock& clock = fuzz_clock();
    const Command& command = commands()[data[0] % commands().size()];
    const bool parallel = data[1] & 0x01;
    const bool unplug = data[1] & 0x04;
    std::deque<Bytes> chunks = parse_chunks({data + 2, size - 2});
    const size_t replies = chunks.size();

    int32_t icdev = 0;
    FakeReader* reader = nullptr;
    if (!parallel) {
        static PtyReader* pty = new PtyReader;
        pty->ready();
        pty->set_chunks(std::move(chunks), unplug);
        clock.reader = pty;
        icdev = pty->handle();
        reader = pty;
    } else {
        LptStreamReader& lpt = lpt_reader();
        icdev = zkic::link::lpt_open(LptStreamReader::kBase, data[1] & 0x02 ? 1 : 0);
        lpt.ready({});
        lpt.set_chunks(std::move(chunks), unplug);
        clock.reader = nullptr;
        reader = &lpt;
    }

    const int64_t start = clock.now_ms();
    const int32_t s = command.call(icdev);
    const int64_t took = clock.now_ms() - start;
    const size_t requests = reader->requests();
    if (std::getenv("FUZZ_DEBUG"))
        std::fprintf(stderr, "%s: status %d, %zu requests, %zu replies, %lld ms\n", command.name, s,
                     requests, replies, static_cast<long long>(took));

    bool ok = (is_status(s) || (s > 0 && s <= command.max_positive)) && !clock.endless_wait;
    ok = ok && requests <= replies + command.silent_requests;
    // Each exchange: the long first-byte limit and a handshake step, and the longest pause a
    // command takes between tries or after programming a card (2550 ms).
    ok = ok && took <= static_cast<int64_t>(requests + 1) * (8000 + 800 + 2550);
    if (!ok) {
        std::fprintf(stderr, "%s: status %d, %zu requests for %zu replies, %lld ms\n", command.name,
                     s, requests, replies, static_cast<long long>(took));
        std::abort();
    }
    return 0;
}
