#include "session/discovery.h"

#include "exports/alias.h"
#include "link/serial.h"
#include "link/transport.h"
#include "reader/services.h"
#include "session/port_record.h"
#include "zkic.h"

namespace zkic::session {

// Ports, frames and pauses of the link layer below.
using namespace zkic::link;

namespace {

constexpr int32_t kUsbRate = 115200;
constexpr int32_t kScanFirst = 2;  // COM3: USB-serial readers come first
constexpr int32_t kScanLast = 29;  // COM30
constexpr int kRecordPauseMs = 100;
constexpr int kBeforeClassicPortsMs = 500;
constexpr int kRateSettleMs = 100;
constexpr int kAfterSetBaudMs = 5;
constexpr int kRateSearchPauseMs = 500;
constexpr int kParallelModePauseMs = 2000;

// The last probe status of a search; -1 while no port could be opened.
struct Search {
    int32_t last_status = -1;
    int32_t handle = 0;

    // Probes (port, rate); true with `handle` set when a reader answered.
    bool probe(int32_t port, int32_t rate) noexcept {
        const int32_t h = open_port(port, rate);
        if (h <= 0) return false;
        int16_t state = 0;
        const int16_t s = reader::get_status0(h, &state);
        last_status = s;
        if (reader::reader_answered(s)) {
            handle = h;
            return true;
        }
        close_port(h);
        return false;
    }

    bool scan_usb_ports() noexcept {
        for (int32_t i = kScanFirst; i <= kScanLast; ++i)
            if (probe(i, kUsbRate)) return true;
        return false;
    }
};

bool answers(int32_t icdev) noexcept {
    int16_t state = 0;
    return reader::reader_answered(reader::get_status0(icdev, &state));
}

int32_t found(PortRecord& record, int32_t port, int32_t handle) noexcept {
    record.record_port(port);
    return handle;
}

// The common search of ic_init and auto_init, up to the classic ports; `record_pauses` says
// whether the two 100 ms pauses around the record probe are kept. Returns true with
// `found_port` when a reader answered.
bool search(Search& s, const PortRecord& record, int32_t port, int32_t baud, bool record_pauses,
            int32_t& found_port) noexcept {
    if (record.existed_before()) {
        if (port >= kScanFirst && port <= kScanLast && baud == kUsbRate && s.probe(port, kUsbRate))
            return found_port = port, true;
        if (record_pauses) delay_ms(kRecordPauseMs);
        const int32_t p = record.recorded_port();
        if (p < kNoRecordedPort && s.probe(p, kUsbRate)) return found_port = p, true;
        if (record_pauses) delay_ms(kRecordPauseMs);
    }
    for (int32_t i = kScanFirst; i <= kScanLast; ++i)
        if (s.probe(i, kUsbRate)) return found_port = i, true;
    delay_ms(kBeforeClassicPortsMs);
    // COM1 and COM2 last; the caller's rate is used for them only.
    if ((port == 0 || port == 1) && s.probe(port, baud)) return found_port = port, true;
    for (int32_t i : {0, 1})
        if (s.probe(i, kUsbRate)) return found_port = i, true;
    return false;
}

}  // namespace

int32_t ic_init(int32_t port, int32_t baud) noexcept {
    PortRecord record = PortRecord::open();
    Search s;
    int32_t at = 0;
    if (search(s, record, port, baud, true, at)) return found(record, at, s.handle);
    return s.last_status;
}

int32_t auto_init(int32_t port, int32_t baud) noexcept {
    PortRecord record = PortRecord::open();
    Search s;
    int32_t at = 0;
    if (search(s, record, port, baud, false, at)) return found(record, at, s.handle);
    const int32_t h = change_reader_rate(port, baud);
    if (h > 0) return found(record, port, h);
    return s.last_status;
}

int32_t change_reader_rate(int32_t port, int32_t baud) noexcept {
    const int32_t h = open_port_quick(port, baud);
    if (h < 0) return h;
    delay_ms(kRateSettleMs);
    if (answers(h)) return h;

    bool reached = false;
    for (int32_t rate : {9600, 115200, 19200, 38400, 57600}) {
        if (!set_host_rate(h, rate)) {
            close_port(h);
            return IC_ERR_PORT;
        }
        delay_ms(kRateSettleMs);
        if (answers(h)) {
            reached = true;
            break;
        }
    }
    if (!reached) {
        close_port(h);
        return IC_ERR_NO_READER;
    }
    reader::set_baud(h, baud);  // its result is judged by the probe at the new rate
    delay_ms(kAfterSetBaudMs);
    // The reader took an unknown rate as 9600; the host side follows it there.
    if (!set_host_rate(h, is_supported_rate(baud) ? baud : 9600)) {
        close_port(h);
        return IC_ERR_PORT;
    }
    delay_ms(kRateSettleMs);
    int16_t state = 0;
    const int16_t s = reader::get_status0(h, &state);
    if (reader::reader_answered(s)) return h;
    close_port(h);
    return s;
}

int32_t usb_ic_init() noexcept {
    PortRecord record = PortRecord::open();
    Search s;
    if (record.existed_before()) {
        const int32_t p = record.recorded_port();
        if (p < kNoRecordedPort && s.probe(p, kUsbRate)) return found(record, p, s.handle);
        delay_ms(kRecordPauseMs);
    }
    for (int32_t i = kScanFirst; i <= kScanLast; ++i)
        if (s.probe(i, kUsbRate)) return found(record, i, s.handle);
    delay_ms(kRecordPauseMs);
    for (int32_t i : {0, 1})
        if (s.probe(i, kUsbRate)) return found(record, i, s.handle);
    return s.last_status;
}

int32_t usb_select_reader(int32_t id) noexcept {
    const uint8_t id_byte = static_cast<uint8_t>(id);
    if (id_byte < kFirstReaderId || id_byte > kLastReaderId) return IC_ERR_PORT;
    const int32_t index = id_byte - kFirstReaderId;  // 30 opens COM1
    PortRecord record = PortRecord::open();
    const int32_t h = open_port(index, kUsbRate);
    if (h <= 0) return h;
    int16_t state = 0;
    const int16_t s = reader::get_status0(h, &state);
    if (reader::reader_answered(s)) return found(record, index, h);
    close_port(h);
    return s;
}

int16_t usb_get_reader_list(uint8_t* list, uint8_t* count) noexcept {
    if (!list || !count) return 0;
    *count = 0;
    auto try_port = [&](int32_t i) {
        const int32_t h = open_port(i, kUsbRate);
        if (h <= 0) return;
        if (answers(h)) list[(*count)++] = static_cast<uint8_t>(i + kFirstReaderId);
        close_port(h);
    };
    for (int32_t i = kScanFirst; i <= kScanLast; ++i)
        try_port(i);
    try_port(0);
    try_port(1);
    return 0;
}

int32_t chk_baud(int32_t port) noexcept {
    if (port >= 100) {
        // A parallel address: nibble mode first, then byte mode. (Port 100 itself opens COM1;
        // its handles are closed like every other.)
        for (int32_t mode : {0, 1}) {
            if (mode == 1) delay_ms(kParallelModePauseMs);
            const int32_t h = open_port_quick(port, mode);
            const bool ok = h > 0 && answers(h);
            if (h > 0) close_port(h);
            if (ok) return mode;
        }
        return IC_ERR_NO_READER;
    }
    int32_t h = open_port_quick(port, 9600);
    if (h < 0) return h;
    int16_t state = 0;
    int16_t s = reader::get_status0(h, &state);
    close_port(h);
    if (s == 0) return 9600;
    if (s == IC_ERR_STATUS_83) return s;
    for (int32_t rate : {115200, 38400, 57600, 19200, 28800, 4800, 2400, 1200}) {
        h = open_port(port, rate);
        if (h < 0) return h;
        s = reader::get_status0(h, &state);
        if (s == 0) {
            close_port(h);
            return rate;
        }
        delay_ms(kRateSearchPauseMs);
        close_port(h);
        if (s == IC_ERR_STATUS_83) return s;
    }
    return IC_ERR_NO_READER;
}

}  // namespace zkic::session

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int32_t ic_init(int32_t port, int32_t baud) {
    return zkic::session::ic_init(port, baud);
}

int32_t auto_init(int32_t port, int32_t baud) {
    return zkic::session::auto_init(port, baud);
}

int32_t usb_ic_init(void) {
    return zkic::session::usb_ic_init();
}
ZKIC_ALIAS(usb_auto_init, usb_ic_init);

int32_t usb_select_reader(int32_t id) {
    return zkic::session::usb_select_reader(id);
}

int16_t usb_get_reader_list(uint8_t* list, uint8_t* count) {
    return zkic::session::usb_get_reader_list(list, count);
}

int32_t chk_baud(int32_t port) {
    return zkic::session::chk_baud(port);
}

int32_t zkic_discovery_report(char* buf, int32_t size) {
    if (buf && size > 0) buf[0] = '\0';
    return 0;
}

}  // extern "C"
